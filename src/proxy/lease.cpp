#include "proxy/lease.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "proxy/proxy.h"
#include "proxystatus/post.h"

namespace vostrel::proxy {

std::chrono::milliseconds leaseInterval = kLeaseInterval;

namespace {

// Whatever a callable of another component throws is logged under what, and
// the lease carries on as if it had answered nothing.
template <typename T, typename Fn>
T ask(std::string_view what, const Fn& fn, T fallback) {
  if (!fn) return fallback;
  T answer = fallback;
  if (!base::CallLogged(plog, what, [&] { answer = fn(); })) return fallback;
  return answer;
}

constexpr std::string_view kDegraded = "degraded";
constexpr std::string_view kHealthy = "healthy";

}  // namespace

sessionLease::sessionLease(std::string base, textSource getToken, listSource getChannels,
                           const base::Context& root)
    : interval(leaseInterval),
      base_(std::move(base)),
      getToken_(std::move(getToken)),
      getChannels_(std::move(getChannels)),
      tasks_(root, plog) {
  sessionID_ = base::TrimSpace(base::Getenv("CLAUDE_CODE_SESSION_ID"));
  if (sessionID_.empty()) {
    sessionID_ = fmt::format("proxy-{}", ::getpid());
    mintedFallback_ = true;
  }
}

// The task set, destroyed first, ends the loop and the beats in flight.
sessionLease::~sessionLease() = default;

std::string sessionLease::token() const { return ask<std::string>("lease: token source", getToken_, ""); }

std::vector<std::string> sessionLease::channels() const {
  return ask<std::vector<std::string>>("lease: channel source", getChannels_, {});
}

base::SystemTime sessionLease::clock() const {
  try {
    return base::now();
  } catch (...) {
  }
  return std::chrono::system_clock::now();
}

void sessionLease::setSpawnRef(const std::string& ref) {
  std::lock_guard g(mu_);
  spawnRef_ = ref.size() > kMaxSpawnRef ? std::string() : ref;
}

std::string sessionLease::currentSpawnRef() const {
  std::lock_guard g(mu_);
  return spawnRef_;
}

std::string sessionLease::resolvedSessionID() const {
  std::string tailID = base::TrimSpace(ask<std::string>("lease: session source", getSessionID, ""));
  return tailID.empty() ? sessionID_ : tailID;
}

std::string sessionLease::bindState() const {
  if (!mintedFallback_) return std::string(kHealthy);
  std::string tailID = base::TrimSpace(ask<std::string>("lease: session source", getSessionID, ""));
  return std::string(tailID.empty() ? kDegraded : kHealthy);
}

std::string sessionLease::currentState() const {
  return ask<bool>("lease: turn source", isTurnOpen, false) ? "active" : "idle";
}

bool sessionLease::turnDefinitelyClosed() const {
  // An oracle that cannot answer leaves the turn possibly open.
  auto open = ask<std::optional<bool>>("lease: turn source", isTurnOpen, std::nullopt);
  return open && !*open;
}

base::Json sessionLease::heartbeatBody(const std::vector<std::string>& channels, const std::string& state) const {
  std::string sessionID = resolvedSessionID();
  std::string spawnRef = currentSpawnRef();

  std::string workState;
  std::string workReason;
  if (getWorkState) {
    workState = base::TrimSpace(ask<std::string>("lease: work-state source", getWorkState, ""));
    if (!workState.empty()) {
      if ((workState == "writing" || workState == "thinking") && turnDefinitelyClosed()) workState = "stopped";
      if (workState == "errored" && getWorkReason) {
        workReason = base::TrimSpace(ask<std::string>("lease: work-reason source", getWorkReason, ""));
      }
    }
  }
  if (workReason.empty() && bindState() == kDegraded) workReason = "observer_degraded";
  std::string repo = base::TrimSpace(ask<std::string>("lease: repo source", getRepo, ""));

  // The service's encoder orders keys alphabetically; so does this body.
  base::Json body = base::Json::object();
  body["channels"] = channels;
  if (!repo.empty()) body["repo"] = repo;
  body["session_id"] = sessionID;
  if (!spawnRef.empty()) body["spawn_ref"] = spawnRef;
  body["state"] = state.empty() ? currentState() : state;
  if (!workReason.empty()) body["work_reason"] = workReason;
  if (!workState.empty()) body["work_state"] = workState;
  return body;
}

void sessionLease::post(const base::Context& ctx, const base::Json& body, const std::string& bearer) {
  proxystatus::postWithRetry(ctx, base_ + "/api/sessions/heartbeat", base::DumpJsonHTMLSafe(body), bearer, plog,
                             "lease: ");
}

std::optional<std::uint64_t> sessionLease::enqueue(bool closing,
                                                    const std::function<std::optional<takenBeat>()>& take) {
  std::uint64_t n = 0;
  {
    std::lock_guard g(outMu_);
    n = ++placed_;
    outgoing placeholder;
    placeholder.n = n;
    waiting_.push_back(std::move(placeholder));
  }
  std::optional<takenBeat> taken;
  try {
    taken = take();
  } catch (...) {
    settle(n, std::nullopt);
    throw;
  }
  if (!taken) {
    settle(n, std::nullopt);
    return std::nullopt;
  }
  std::string session = taken->body.value("session_id", "");
  std::string state = taken->body.value("state", "");
  settle(n, outgoing{.n = n,
                     .ready = true,
                     .closing = closing,
                     .body = std::move(taken->body),
                     .bearer = std::move(taken->bearer),
                     .session = std::move(session),
                     .state = std::move(state)});
  return n;
}

void sessionLease::settle(std::uint64_t n, std::optional<outgoing> taken) {
  bool spawn = false;
  {
    std::lock_guard g(outMu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [n](const outgoing& o) { return o.n == n; });
    // Gone when the lease ended meanwhile.
    if (it == waiting_.end()) return;
    if (taken) {
      *it = std::move(*taken);
    } else {
      waiting_.erase(it);
    }
    coalesce();
    spawn = needSender();
  }
  if (spawn) spawnSender();
}

void sessionLease::coalesce() {
  // A waiting beat that shares its session and turn state with the one
  // behind it, or with the one before it, tells the service nothing of the
  // turn that it would miss without it: the one behind carries everything
  // else newer. A body still being taken decides nothing yet.
  auto redundant = [&](std::size_t i) {
    const outgoing& w = waiting_[i];
    if (!w.ready || w.closing || i + 1 >= waiting_.size()) return false;
    const outgoing& next = waiting_[i + 1];
    if (!next.ready || next.session != w.session) return false;
    if (next.state == w.state) return true;
    // The first waiting one follows the beat posted last or in flight.
    if (i == 0) return lastSession_ == w.session && lastState_ == w.state;
    const outgoing& before = waiting_[i - 1];
    return before.ready && before.session == w.session && before.state == w.state;
  };
  auto dropRedundant = [&] {
    for (std::size_t i = 0; i < waiting_.size();) {
      if (!redundant(i)) {
        ++i;
        continue;
      }
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      // The one before now has another beat behind it.
      if (i > 0) --i;
    }
  };
  dropRedundant();
  // Above the bound the oldest turn state goes first, then the oldest
  // closing beat; never the newest beat, nor one still being taken.
  while (waiting_.size() > kMaxWaitingBeats) {
    auto newest = waiting_.end() - 1;
    auto it = std::find_if(waiting_.begin(), newest, [](const outgoing& o) { return o.ready && !o.closing; });
    if (it == newest) it = std::find_if(waiting_.begin(), newest, [](const outgoing& o) { return o.ready; });
    if (it == newest) break;
    waiting_.erase(it);
    dropRedundant();
  }
}

void sessionLease::endWaiting() {
  waiting_.clear();
  postedUpTo_ = placed_;
  posted_.notify_all();
}

bool sessionLease::needSender() {
  // The lease is ending: nothing more goes out, and nobody waits for it.
  if (tasks_.context().Done()) {
    endWaiting();
    return false;
  }
  if (sending_ || waiting_.empty() || !waiting_.front().ready) return false;
  sending_ = true;
  return true;
}

void sessionLease::spawnSender() {
  try {
    tasks_.Spawn("lease: heartbeats", [this](const base::Context& ctx) { sendWaiting(ctx); });
  } catch (...) {
    std::lock_guard g(outMu_);
    sending_ = false;
    throw;
  }
}

void sessionLease::sendWaiting(const base::Context& ctx) {
  while (true) {
    outgoing next;
    {
      std::lock_guard g(outMu_);
      if (ctx.Done()) {
        endWaiting();
        sending_ = false;
        return;
      }
      // A body still being taken holds the rest back; its taker starts
      // the sender again once it is ready.
      if (waiting_.empty() || !waiting_.front().ready) {
        sending_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      lastSession_ = next.session;
      lastState_ = next.state;
    }
    base::CallLogged(plog, "lease: heartbeat", [&] { post(ctx, next.body, next.bearer); });
    {
      std::lock_guard g(outMu_);
      postedUpTo_ = next.n;
    }
    posted_.notify_all();
  }
}

void sessionLease::waitPosted(const base::Context& ctx, std::uint64_t n) {
  std::unique_lock l(outMu_);
  // A beat that gave way is done once the next one posted is: every place
  // up to that one has then gone out or given way.
  ctx.Wait(l, posted_, [&] { return postedUpTo_ >= n; });
}

std::optional<sessionLease::takenBeat> sessionLease::takeBeat(bool needChannel, const std::string& state) const {
  auto chans = channels();
  if (needChannel && chans.empty()) return std::nullopt;
  std::string bearer = token();
  if (bearer.empty()) return std::nullopt;
  return takenBeat{heartbeatBody(chans, state), std::move(bearer)};
}

void sessionLease::send(const base::Context& ctx, bool needChannel) {
  if (auto n = enqueue(false, [&] { return takeBeat(needChannel, ""); })) waitPosted(ctx, *n);
}

void sessionLease::beat(const base::Context& ctx) { send(ctx, true); }

void sessionLease::beatMembership(const base::Context& ctx) { send(ctx, false); }

void sessionLease::beatNow(std::string state) {
  // Taken now: a beat that waited must not carry a later work state under
  // this trigger's turn flag.
  enqueue(false, [&] { return takeBeat(true, state); });
}

void sessionLease::closeWorkForSession(const std::string& oldSessionID) {
  std::string old = base::TrimSpace(oldSessionID);
  if (old.empty()) return;
  enqueue(true, [&]() -> std::optional<takenBeat> {
    std::string bearer = token();
    if (bearer.empty()) return std::nullopt;
    auto chans = channels();
    if (chans.empty()) return std::nullopt;
    std::string spawnRef = currentSpawnRef();
    // Keys in alphabetical order, as in every heartbeat.
    base::Json body = base::Json::object();
    body["channels"] = chans;
    body["session_id"] = old;
    if (!spawnRef.empty()) body["spawn_ref"] = spawnRef;
    body["state"] = "idle";
    body["work_state"] = "stopped";
    return takenBeat{std::move(body), std::move(bearer)};
  });
}

void sessionLease::writeTelemetry() {
  std::string state = bindState();
  if (state == kDegraded) {
    recordInv1Warn(tel.get());
    if (lastBindState_ != kDegraded) {
      plog.Printf(
          "WARN VSR-685: session lease DEGRADED — bound to fallback id {} (no CLAUDE_CODE_SESSION_ID, jsonl tail "
          "unresolved); it cannot match the by_session_turn hook flag, so active/idle is unreliable. Fix: ensure "
          "Claude Code exports CLAUDE_CODE_SESSION_ID (>=v2.1.154) or that the session jsonl resolves.",
          base::Quote(sessionID_));
    }
  }
  lastBindState_ = state;
  if (homeDir.empty()) return;
  auto counts = proxystatus::snapshot(tel.get());
  // A telemetry file that cannot be written is no reason to bother anyone.
  (void)proxystatus::Write(homeDir, proxystatus::Telemetry{.sessionID = resolvedSessionID(),
                                                            .bindState = state,
                                                            .inv1WarnCount = counts.inv1Warn,
                                                            .inv2CloseCount = counts.inv2Close,
                                                            .updatedAt = base::FormatRFC3339(clock())});
}

void sessionLease::loop(const base::Context& ctx) {
  auto pass = [&] {
    // Nothing a pass meets may end the loop: it runs as long as the process.
    base::CallLogged(plog, "lease: beat", [&] { beat(ctx); });
    base::CallLogged(plog, "lease: telemetry", [&] { writeTelemetry(); });
  };
  pass();
  auto next = base::SteadyClock::now() + interval;
  while (!ctx.Done()) {
    auto wait = next - base::SteadyClock::now();
    if (wait > base::Duration::zero() && !ctx.SleepFor(wait)) return;
    pass();
    // A pass longer than the period skips the ticks it covered.
    auto at = base::SteadyClock::now();
    next += interval;
    if (next <= at) next += ((at - next) / interval + 1) * interval;
  }
}

void sessionLease::start() {
  {
    std::lock_guard g(mu_);
    if (started_) return;
    started_ = true;
  }
  tasks_.SpawnUntilStop("session lease", [this](const base::Context& ctx) { loop(ctx); });
}

}  // namespace vostrel::proxy
