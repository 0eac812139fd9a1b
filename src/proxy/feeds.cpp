// The feed manager: subscriptions, their stream tasks and connections.
#include "proxy/feeds.h"

#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/rest.h"
#include "base/strings.h"
#include "base/subscription.h"
#include "spawn/session.h"

namespace vostrel::proxy {

using namespace std::chrono_literals;

std::chrono::milliseconds feedReadDeadline = kFeedReadDeadline;
std::chrono::milliseconds feedReconnectDelay = 5s;
std::chrono::milliseconds feedRejoinTimeout = 15s;
std::chrono::milliseconds ambientFlushTimeout = 2s;

namespace {

// A channel reaches URL paths and log lines: only channel names are taken.
bool acceptChannel(const base::Logger& log, const std::string& channel) {
  if (spawn::ValidChannelName(channel)) return true;
  log.Printf("feed refused: {} — not a channel name", base::LogValue(channel));
  return false;
}

std::string feedURL(const std::string& base, const std::string& channel) {
  return base + "/feed/" + base::PathEscape(channel) + "/sse";
}

}  // namespace

feedManager::feedManager(std::string base, tokenFn getToken, feedNotify notify, options opts)
    : base_(std::move(base)),
      getToken_(std::move(getToken)),
      notify_(std::move(notify)),
      life_(opts.root.WithCancel()),
      tasks_(life_, log_) {}

// Cancelling life_ ends every stream context derived from it before any member is destroyed, so
// tasks_, the last member and thus the first one destroyed, joins tasks that have already been
// told to stop.
feedManager::~feedManager() { life_.Cancel(); }

void feedManager::bindSelfHandle(std::string handle) {
  std::lock_guard g(mu_);
  selfHandle_ = std::move(handle);
}

std::string feedManager::selfHandle() const {
  std::lock_guard g(mu_);
  return selfHandle_;
}

void feedManager::subscribe(const std::string& channel) {
  // An empty name returns without a log line; any other refused name gets one from acceptChannel.
  if (channel.empty() || !acceptChannel(log_, channel)) return;
  // The stream's context derives from life_, so either unsubscribe or the destructor can end it.
  auto s = std::make_shared<feedStream>(channel, life_.WithCancel());
  {
    std::lock_guard g(mu_);
    // try_emplace keeps the stream already running, so a second subscribe drops the new one and
    // neither logs nor spawns.
    if (!streams_.try_emplace(channel, s).second) return;
  }
  log_.Printf("subscribed to feed: {}", channel);
  // The task holds s by value, so the stream outlives its map entry after unsubscribe.
  tasks_.Spawn(
      "feed " + channel, [this, s](const base::Context&) { run(s); },
      [this, s](std::exception_ptr ex) {
        // The exception is rethrown only so its message can reach the log.
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          log_.Printf("feed {}: stopped: {}", s->channel, base::LogValue(e.what()));
        } catch (...) {
          log_.Printf("feed {}: stopped", s->channel);
        }
      });
}

void feedManager::unsubscribe(const std::string& channel) {
  if (channel.empty()) return;
  streamPtr s;
  {
    std::lock_guard g(mu_);
    auto it = streams_.find(channel);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  // Cancelling happens outside mu_. A later subscribe builds a fresh feedStream whose lastSeq is 0
  // and whose seen set is empty.
  s->ctx.Cancel();
  log_.Printf("unsubscribed from feed: {}", channel);
}

bool feedManager::isSubscribed(const std::string& channel) const {
  std::lock_guard g(mu_);
  return streams_.contains(channel);
}

bool feedManager::current(const streamPtr& s) const {
  std::lock_guard g(mu_);
  auto it = streams_.find(s->channel);
  // Identity, not name: after a leave and a rejoin, the old task's s differs from the map's entry,
  // so the old task stops.
  return it != streams_.end() && it->second == s;
}

std::vector<std::string> feedManager::joinedChannels() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  out.reserve(streams_.size());
  for (const auto& [name, s] : streams_) out.push_back(name);
  return out;
}

std::int64_t feedManager::lastSeq(const std::string& channel) const {
  std::lock_guard g(mu_);
  auto it = streams_.find(channel);
  // An unknown channel reads 0, the same as a subscription that has handled nothing.
  return it == streams_.end() ? 0 : it->second->lastSeq;
}

void feedManager::rejoin(const base::Context& ctx, const std::string& channel) {
  std::string bearer = getToken_();
  // The name is checked again because rejoin is public and callable without subscribe. With no
  // bearer, no request is sent.
  if (bearer.empty() || channel.empty() || !spawn::ValidChannelName(channel)) return;
  base::HttpRequest req = base::RestRequest(
      "POST", base_ + "/api/channels/" + base::PathEscape(channel) + "/join", bearer);
  // 64 << 10 caps the reply body at 65536 bytes.
  base::CapBody(req, 64 << 10);
  // A service that takes the request and never answers must not hold the
  // stream task until the channel is left. The outcome shows in the next
  // connection; nothing to do with it here.
  (void)base::RestClient(feedRejoinTimeout).Do(ctx, std::move(req));
}

void feedManager::run(const streamPtr& s) {
  bool first = true;
  base::KeepSubscribed(s->ctx, [&]() -> std::optional<base::Duration> {
    // exchange returns the old flag and clears it, so the first pass connects directly and every
    // later pass re-joins first.
    if (!std::exchange(first, false)) {
      // A stream that was left or replaced ends its loop here instead of re-joining.
      if (!current(s)) return std::nullopt;
      rejoin(s->ctx, s->channel);
      // A cancel during the re-join must not lead to a new connection.
      if (s->ctx.Done()) return std::nullopt;
    }
    connectOnce(s);
    // The returned duration is the pause KeepSubscribed is given before the next pass, and it is
    // read fresh on each pass.
    return feedReconnectDelay;
  });
}

void feedManager::connectOnce(const streamPtr& s) {
  const std::string& channel = s->channel;
  base::StreamSubscription sub;
  sub.request = base::RestRequest("GET", feedURL(base_, channel), getToken_());
  std::int64_t last;
  {
    std::lock_guard g(mu_);
    // lastSeq is read under mu_, as lastSeq() reads it.
    last = s->lastSeq;
  }
  // The header is sent only after a handled sequence: once 5 and 6 are handled, the next
  // connection sends "6".
  if (last > 0) sub.request.headers.emplace_back("Last-Event-ID", std::to_string(last));
  // A service that takes the connection and never answers would leave the
  // feed silent for good: the headers get the read deadline too.
  sub.request.timeout = feedReadDeadline;
  sub.sse.dialect = base::SseDialect::Feed;
  sub.sse.maxLine = kFeedMaxLine;
  sub.idle = feedReadDeadline;
  sub.onConnected = [&] { log_.Printf("SSE {} connected", channel); };
  sub.onIdle = [this, channel] {
    log_.Printf("SSE {}: no data for {} (half-open socket?), forcing reconnect", channel,
                base::FormatDuration(feedReadDeadline));
  };
  // The end of the body, a read error, an overlong line and cancellation
  // all end the reading the same way, without a log line.
  sub.onEvent = [&](const base::Context&, const base::SseEvent& e) { dispatch(s, e.name, e.data, e.idText); };
  base::StreamEnd end = base::Subscribe(s->ctx, std::move(sub));
  // Status 0 with an error means no HTTP reply. A malformed request is always logged, other errors
  // only when not cancelled, so leaving and stopping stay quiet.
  if (end.status == 0 && end.err) {
    if (base::Is(*end.err, base::ErrInvalidRequest)) {
      log_.Printf("SSE {} request error: {}", channel, base::LogValue(*end.err));
    } else if (!s->ctx.Done()) {
      log_.Printf("SSE {} error: {}", channel, base::LogValue(*end.err));
    }
  } else if (end.status != 0 && !end.connected()) {
    log_.Printf("SSE {} failed: {}", channel, end.status);
  }
}

}  // namespace vostrel::proxy
