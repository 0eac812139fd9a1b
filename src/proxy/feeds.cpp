// The feed manager: subscriptions, their stream tasks and connections.
#include "proxy/feeds.h"

#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/rest.h"
#include "base/sse.h"
#include "base/strings.h"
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
  if (channel.empty() || !acceptChannel(log_, channel)) return;
  auto s = std::make_shared<feedStream>(channel, life_.WithCancel());
  {
    std::lock_guard g(mu_);
    if (!streams_.try_emplace(channel, s).second) return;
  }
  log_.Printf("subscribed to feed: {}", channel);
  tasks_.Spawn(
      "feed " + channel, [this, s](const base::Context&) { run(s); },
      [this, s](std::exception_ptr ex) {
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
  return it == streams_.end() ? 0 : it->second->lastSeq;
}

void feedManager::rejoin(const base::Context& ctx, const std::string& channel) {
  std::string bearer = getToken_();
  if (bearer.empty() || channel.empty() || !spawn::ValidChannelName(channel)) return;
  base::HttpRequest req = base::RestRequest(
      "POST", base_ + "/api/channels/" + base::PathEscape(channel) + "/join", bearer);
  base::CapBody(req, 64 << 10);
  // A service that takes the request and never answers must not hold the
  // stream task until the channel is left. The outcome shows in the next
  // connection; nothing to do with it here.
  (void)base::RestClient(feedRejoinTimeout).Do(ctx, std::move(req));
}

void feedManager::run(const streamPtr& s) {
  for (;;) {
    if (s->ctx.Done()) return;
    connectOnce(s);
    if (s->ctx.Done()) return;
    if (!s->ctx.SleepFor(feedReconnectDelay)) return;
    if (!current(s)) return;
    rejoin(s->ctx, s->channel);
  }
}

void feedManager::connectOnce(const streamPtr& s) {
  const std::string& channel = s->channel;
  base::Context conn = s->ctx.WithCancel();
  struct cancelOnExit {
    base::Context c;
    ~cancelOnExit() { c.Cancel(); }
  } guard{conn};

  base::HttpRequest req = base::RestRequest("GET", feedURL(base_, channel), getToken_());
  std::int64_t last;
  {
    std::lock_guard g(mu_);
    last = s->lastSeq;
  }
  if (last > 0) req.headers.emplace_back("Last-Event-ID", std::to_string(last));
  req.headers.emplace_back("Accept", "text/event-stream");
  // A service that takes the connection and never answers would leave the
  // feed silent for good: the headers get the read deadline too.
  req.timeout = feedReadDeadline;

  auto opened = base::HttpOpenStream(conn, req);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrInvalidRequest)) {
      log_.Printf("SSE {} request error: {}", channel, base::LogValue(opened.error()));
    } else if (!s->ctx.Done()) {
      log_.Printf("SSE {} error: {}", channel, base::LogValue(opened.error()));
    }
    return;
  }
  base::HttpStream& body = **opened;
  if (body.Status() != 200) {
    body.Close();
    log_.Printf("SSE {} failed: {}", channel, body.Status());
    return;
  }
  log_.Printf("SSE {} connected", channel);

  base::IdleWatchdog watchdog(feedReadDeadline, [this, channel, conn] {
    log_.Printf("SSE {}: no data for {} (half-open socket?), forcing reconnect", channel,
                base::FormatDuration(feedReadDeadline));
    conn.Cancel();
  });
  readStream(conn, s, body, [&watchdog] { watchdog.Reset(); });
  watchdog.Stop();
  body.Close();
}

void feedManager::readStream(const base::Context& conn, const streamPtr& s, base::HttpStream& body,
                             const std::function<void()>& onLine) {
  base::SseOptions opts;
  opts.dialect = base::SseDialect::Feed;
  opts.maxLine = kFeedMaxLine;
  opts.onLine = onLine;
  opts.ctx = conn;
  base::SseReader reader(body, opts);
  for (;;) {
    // The end of the body, a read error, an overlong line and cancellation
    // all end the reading the same way, without a log line.
    auto ev = reader.Next();
    if (!ev || !*ev) return;
    const base::SseEvent& e = **ev;
    dispatch(s, e.name, e.data, e.idText);
  }
}

}  // namespace vostrel::proxy
