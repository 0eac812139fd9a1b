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

sessionLease::takenBody sessionLease::take(const std::function<base::Json()>& build) {
  std::lock_guard g(takeMu_);
  return {build(), ++taken_};
}

void sessionLease::postInOrder(const base::Context& ctx, const takenBody& taken, const std::string& bearer,
                               bool mayDrop) {
  std::lock_guard g(sendMu_);
  if (taken.n < posted_ && mayDrop) return;
  posted_ = std::max(posted_, taken.n);
  post(ctx, taken.body, bearer);
}

void sessionLease::send(const base::Context& ctx, const std::vector<std::string>& channels,
                        const std::string& state) {
  std::string bearer = token();
  if (bearer.empty()) return;
  postInOrder(ctx, take([&] { return heartbeatBody(channels, state); }), bearer);
}

void sessionLease::beat(const base::Context& ctx) {
  auto chans = channels();
  if (chans.empty()) return;
  send(ctx, chans, "");
}

void sessionLease::beatNow(std::string state) {
  auto chans = channels();
  if (chans.empty()) return;
  std::string bearer = token();
  if (bearer.empty()) return;
  // Taken now: a beat that waited must not carry a later work state under
  // this trigger's turn flag.
  immediateBeat beat{take([&] { return heartbeatBody(chans, state); }), std::move(bearer)};
  {
    std::lock_guard g(beatMu_);
    // A newer beat takes the place of the last one waiting when that one
    // tells the service nothing new of the turn: the same state, or the
    // state of the beat gone out before it. A turn that opened and closed
    // before its first beat could go out is still heard as active, then idle.
    auto turnState = [](const immediateBeat& b) { return b.body.body.value("state", ""); };
    if (!waitingBeats_.empty() &&
        (turnState(waitingBeats_.back()) == turnState(beat) || waitingBeats_.size() >= kMaxWaitingBeats ||
         (waitingBeats_.size() == 1 && turnState(waitingBeats_.back()) == lastImmediateState_))) {
      waitingBeats_.back() = std::move(beat);
    } else {
      waitingBeats_.push_back(std::move(beat));
    }
    if (beatSending_) return;
    beatSending_ = true;
  }
  try {
    tasks_.Spawn("lease: immediate beat", [this](const base::Context&) { sendImmediateBeats(); });
  } catch (...) {
    std::lock_guard g(beatMu_);
    beatSending_ = false;
    throw;
  }
}

void sessionLease::sendImmediateBeats() {
  while (true) {
    immediateBeat beat;
    {
      std::lock_guard g(beatMu_);
      if (waitingBeats_.empty() || tasks_.context().Done()) {
        waitingBeats_.clear();
        beatSending_ = false;
        return;
      }
      beat = std::move(waitingBeats_.front());
      waitingBeats_.pop_front();
      lastImmediateState_ = beat.body.body.value("state", "");
    }
    base::CallLogged(plog, "lease: immediate beat", [&] { postInOrder(tasks_.context(), beat.body, beat.bearer); });
  }
}

void sessionLease::beatMembership(const base::Context& ctx) { send(ctx, channels(), ""); }

void sessionLease::closeWorkForSession(const base::Context& ctx, const std::string& oldSessionID) {
  std::string old = base::TrimSpace(oldSessionID);
  if (old.empty()) return;
  std::string bearer = token();
  if (bearer.empty()) return;
  auto chans = channels();
  if (chans.empty()) return;
  std::string spawnRef = currentSpawnRef();
  // Keys in alphabetical order, as in every heartbeat.
  base::Json body = base::Json::object();
  body["channels"] = chans;
  body["session_id"] = old;
  if (!spawnRef.empty()) body["spawn_ref"] = spawnRef;
  body["state"] = "idle";
  body["work_state"] = "stopped";
  // Speaks of another session than any newer beat: it always goes out.
  postInOrder(ctx, take([&] { return body; }), bearer, false);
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
