// The presence lease: heartbeats that keep the service informed that this
// agent session is alive, which channels it is in, whether a turn is open,
// what the agent is doing and in which repository. One at start, then every
// 20 s, plus immediate ones on turn boundaries, work-state changes and
// channel membership changes, and a closing one for a session Claude Code has
// left. Beside them, the telemetry file records whether the lease is bound to
// Claude Code's own session id or only to one the proxy made up.
//
// The lease knows the rest of the proxy only through the callables it is
// handed. A callable that throws counts as answering nothing.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/tasks.h"
#include "proxystatus/telemetry.h"

namespace vostrel::proxy {

// Heartbeat period unless VOSTREL_LEASE_INTERVAL_MS sets another
// (loadSettings); a lease takes it when it is made.
inline constexpr std::chrono::milliseconds kLeaseInterval{20000};
extern std::chrono::milliseconds leaseInterval;
// A spawn reference longer than this is not sent at all.
inline constexpr std::size_t kMaxSpawnRef = 200;

class sessionLease {
 public:
  using textSource = std::function<std::string()>;
  using listSource = std::function<std::vector<std::string>()>;
  using flagSource = std::function<bool()>;

  // Reads CLAUDE_CODE_SESSION_ID.
  // The loop and the beats derive their context from root: its cancel ends them.
  sessionLease(std::string base, textSource getToken, listSource getChannels,
               const base::Context& root = base::Context::Background());
  // Stops the loop and the heartbeats in flight and waits for them (tests;
  // the proxy's lease lives as long as the process).
  ~sessionLease();
  sessionLease(const sessionLease&) = delete;
  sessionLease& operator=(const sessionLease&) = delete;

  // Set after construction and before start, never changed afterwards.
  std::chrono::milliseconds interval;
  textSource getSessionID;                // the tail's Claude Code session id
  textSource getWorkState;
  textSource getWorkReason;
  flagSource isTurnOpen;
  textSource getRepo;
  std::shared_ptr<proxystatus::proxyTelemetry> tel;
  std::string homeDir;  // of the telemetry file; empty: none is written

  // CLAUDE_CODE_SESSION_ID trimmed, else "proxy-<pid>".
  const std::string& sessionID() const { return sessionID_; }

  // Starts the heartbeat loop on a task of its own; later calls do nothing.
  void start();
  // One heartbeat on a task of its own, unless no channel is joined. An empty
  // state is computed from the turn-open oracle. The body is taken at the
  // call, and immediate beats go out one after another: a newer one replaces
  // one still waiting that carries no turn state the service has not heard,
  // so the last the service gets is the current state, and a turn that
  // opened and closed while a beat was on its way is still heard.
  void beatNow(std::string state);
  // One heartbeat on the caller's thread, also with no channel joined.
  void beatMembership(const base::Context& ctx);
  // The closing heartbeat of a session the tail has left, on the caller's
  // thread: idle, work stopped.
  void closeWorkForSession(const base::Context& ctx, const std::string& oldSessionID);
  // The session key of this proxy's own tmux session; longer than 200
  // bytes is stored as empty.
  void setSpawnRef(const std::string& ref);
  std::string currentSpawnRef() const;

  // The tail's session id when it has one, else the lease's own.
  std::string resolvedSessionID() const;
  // "degraded" while the lease runs on a made-up id the tail has not replaced.
  std::string bindState() const;
  // "active" or "idle" from the oracle; "idle" without one or when it fails.
  std::string currentState() const;
  // True only when the oracle says the turn is closed.
  bool turnDefinitelyClosed() const;
  // The heartbeat body for these channels and this state, keys in
  // alphabetical order.
  base::Json heartbeatBody(const std::vector<std::string>& channels, const std::string& state) const;
  // One telemetry pass: the degraded warning on entering that state, then
  // the file.
  void writeTelemetry();

 private:
  std::string token() const;
  std::vector<std::string> channels() const;
  void beat(const base::Context& ctx);
  void send(const base::Context& ctx, const std::vector<std::string>& channels, const std::string& state);
  void post(const base::Context& ctx, const base::Json& body, const std::string& bearer);
  // A body and its place in the order bodies were taken.
  struct takenBody {
    base::Json body;
    std::uint64_t n = 0;
  };
  // Numbers the body that build makes, in the order bodies are made.
  takenBody take(const std::function<base::Json()>& build);
  // Posts taken bodies one at a time; unless mayDrop is false, one older
  // than a body already posted is dropped: what it says is out of date.
  void postInOrder(const base::Context& ctx, const takenBody& taken, const std::string& bearer, bool mayDrop = true);
  void loop(const base::Context& ctx);
  // Sends the waiting immediate beat until none waits.
  void sendImmediateBeats();
  base::SystemTime clock() const;

  const std::string base_;
  const textSource getToken_;
  const listSource getChannels_;
  std::string sessionID_;
  bool mintedFallback_ = false;
  std::string lastBindState_;  // the loop's own

  mutable std::mutex mu_;
  std::string spawnRef_;
  bool started_ = false;

  // The immediate beat waiting to go out, and whether a task sends them.
  struct immediateBeat {
    takenBody body;
    std::string bearer;
  };
  std::mutex beatMu_;
  // Oldest first; the state of the last one taken to be sent.
  std::deque<immediateBeat> waitingBeats_;
  std::string lastImmediateState_;
  static constexpr std::size_t kMaxWaitingBeats = 4;
  bool beatSending_ = false;

  // Heartbeats run on several threads (the loop, the immediate beats, a
  // membership change, a session switch); the service keeps the last one
  // it got. One taken before a turn boundary and answered after the
  // boundary's own would show the agent in the state it just left until
  // the next tick.
  std::mutex takeMu_;
  std::uint64_t taken_ = 0;
  std::mutex sendMu_;
  std::uint64_t posted_ = 0;

  // The loop and the immediate beats in flight; last: joined before the rest goes.
  base::TaskSet tasks_;
};

}  // namespace vostrel::proxy
