#include "daemon/stream.h"

#include <algorithm>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/rest.h"
#include "base/strings.h"
#include "base/subscription.h"
#include "base/tasks.h"
#include "daemon/dispatch.h"
#include "daemon/redact.h"
#include "daemon/token.h"

namespace vostrel::daemon {

frameDispatcher dispatchFn = dispatch;

bool dedup::seen(std::string_view id) {
  auto key = base::SHA256Digest(id);
  std::lock_guard<std::mutex> g(mu_);
  auto t = base::steadyNow();
  if (auto it = m_.find(key); it != m_.end() && t - it->second < ttl_) return true;
  std::erase_if(m_, [&](const auto& e) { return t - e.second >= ttl_; });
  if (m_.size() >= max_) {
    auto oldest = std::min_element(m_.begin(), m_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    m_.erase(oldest);
  }
  m_[key] = t;
  return false;
}

namespace {

void handleFrame(const base::Context& root, const config& cfg, const base::SseEvent& ev, cursor& cur,
                 dedup& seen) {
  auto frame = decodeFrame(ev.data);
  if (!frame) return;
  // Before execution, so that a reconnection during or after the frame
  // resumes after it.
  if (ev.id > 0) cur.advance(ev.id);
  if (!frame->ID.empty() && seen.seen(frame->ID)) {
    cfg.log.Printf("dup id={} — swallowed", logText(frame->ID));
    return;
  }
  dispatchFn(root, cfg, *frame);
}

}  // namespace

subscribeResult subscribe(const base::Context& root, const config& cfg, cursor& cur, dedup& seen,
                          const std::function<void()>& onConnected) {
  subscribeResult res;
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) {
    res.err = token.error();
    return res;
  }
  res.tokenRead = true;
  auto idle = cfg.readDeadline > std::chrono::milliseconds(0) ? cfg.readDeadline : std::chrono::milliseconds(60000);
  base::StreamSubscription sub;
  sub.request = base::RestRequest("GET", cfg.baseURL + "/api/actuator/" + cfg.handle + "/sse", *token);
  // A service that accepts the connection but never answers would otherwise
  // hold the supervisor until the stop: the headers get the idle limit too,
  // but never less than a one-shot request, so that a short idle limit does
  // not fail a connection that is merely slow to be answered.
  sub.request.timeout = std::max(idle, requestTimeout);
  if (cur.get() > 0) sub.request.headers.emplace_back("Last-Event-ID", std::to_string(cur.get()));
  sub.sse.dialect = base::SseDialect::Actuator;
  sub.sse.maxLine = 1 << 20;
  sub.idle = idle;
  sub.onConnected = [&] {
    res.connected = true;
    if (onConnected) onConnected();
    cfg.log.Printf("connected — holding /api/actuator/{}/sse (from id {})", cfg.handle, cur.get());
  };
  sub.onEvent = [&](const base::Context&, const base::SseEvent& ev) {
    if (ev.name == "action" && !ev.data.empty()) {
      res.gotFrame = true;
      handleFrame(root, cfg, ev, cur, seen);
    }
  };
  base::StreamEnd end = base::Subscribe(root, std::move(sub));
  if (end.status != 0 && !end.connected()) {
    res.err = base::Errorf("subscribe HTTP {}", end.status);
  } else {
    res.err = std::move(end.err);
  }
  return res;
}

void supervise(const base::Context& root, const config& cfg) {
  cursor cur;
  dedup seen(dedupMax, dedupTTL);
  auto delay = reconnectFirst;
  // paused counts the attempts of the token pause under way; a pause ends
  // with the first attempt whose token has not expired, and the box auth
  // state follows the token at once. Dispatch counts as resumed only once
  // the service answers: until then the count of the pause that ended waits.
  int paused = 0;
  int resumeOwed = 0;
  auto resume = [&] {
    int n = paused > 0 ? paused : resumeOwed;
    if (n == 0) return;
    cfg.log.Printf("deployer token refreshed — DISPATCH RESUMED (was paused {} attempts)", n);
    cfg.auth->ok();
    paused = 0;
    resumeOwed = 0;
  };
  base::KeepSubscribed(root, [&]() -> std::optional<base::Duration> {
    subscribeResult res;
    try {
      res = subscribe(root, cfg, cur, seen, resume);
    } catch (...) {
      res.err = base::Errorf("unexpected failure: {}", base::Quote(base::ThrownText(std::current_exception())));
    }
    if (root.Done()) return std::nullopt;
    if (res.gotFrame) delay = reconnectFirst;
    if (res.err && base::Is(*res.err, errTokenExpired)) {
      resumeOwed = 0;
      ++paused;
      cfg.auth->signedOut(errTokenExpired.text);
      if (paused == 1) {
        cfg.log.Print(
            "deployer token expired — DISPATCH PAUSED, waiting for the CLI to refresh auth.json (turn-hooks / "
            "`vostrel`). If it stays down, run `vostrel setup --reauth`. (suppressing repeats)");
      } else if (paused % 20 == 0) {
        cfg.log.Printf(
            "deployer token STILL expired after {} attempts — run `vostrel setup --reauth` if dispatch stays down",
            paused);
      }
    } else {
      if (paused > 0) {
        if (res.tokenRead) cfg.auth->ok();
        resumeOwed = paused;
        paused = 0;
      }
      if (res.err) {
        cfg.log.Printf("subscribe ended: {} — reconnecting in {}", logText(*res.err), base::FormatDuration(delay));
      } else {
        cfg.log.Printf("stream closed — reconnecting in {}", base::FormatDuration(delay));
      }
    }
    auto pause = delay;
    if (delay < reconnectMax) delay = std::min(delay * 2, reconnectMax);
    return pause;
  });
}

}  // namespace vostrel::daemon
