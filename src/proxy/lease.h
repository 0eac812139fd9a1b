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
#include <condition_variable>
#include <cstdint>
#include <deque>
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
// The most heartbeats that wait to be posted. A service that never answers
// takes about 6.5 s a post (three attempts, then it is given up); above the
// bound the oldest turn state goes first, and with it the one beside it
// that then says nothing new (a whole turn), then the oldest closing beat;
// never the newest, so the last the service gets is still the current state.
inline constexpr std::size_t kMaxWaitingBeats = 8;

class sessionLease {
 public:
  using textSource = std::function<std::string()>;
  using listSource = std::function<std::vector<std::string>()>;
  using flagSource = std::function<bool()>;

  // Reads CLAUDE_CODE_SESSION_ID.
  // The loop and the beats derive their context from root: its cancel ends them.
  sessionLease(std::string base, textSource getToken, listSource getChannels,
               const base::Context& root = base::Context::Background());
  // Stops the loop and the heartbeat in flight and waits for them; beats
  // still waiting are dropped (tests; the proxy's lease lives as long as
  // the process).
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

  // Every heartbeat (the loop's, an immediate one, a membership change's, a
  // closing one) takes its place in one queue as its body is taken, and one
  // task posts them one at a time in that order: the service keeps the last
  // it got, so it ends on the newest state. A waiting beat gives way only to
  // the one right behind it, of the same session, and only when its turn
  // state is that one's or that of the beat before it: so a turn that opens
  // and closes while a post is held is still heard, as active, then idle,
  // however the beats behind it were taken. A closing beat never gives way
  // so; kMaxWaitingBeats says what goes when the service never answers.

  // Starts the heartbeat loop on a task of its own; later calls do nothing.
  // The loop waits for its own beat to be posted, so a slow service delays
  // the telemetry pass and the next tick.
  void start();
  // One heartbeat, unless no channel is joined; returns at once. An empty
  // state is computed from the turn-open oracle.
  void beatNow(std::string state);
  // One heartbeat, also with no channel joined; returns once it has been
  // posted (or has given way to a newer one that has), or ctx ended.
  void beatMembership(const base::Context& ctx);
  // The closing heartbeat of a session the tail has left (idle, work
  // stopped); returns at once, so the tail reads on while the service is
  // slow.
  void closeWorkForSession(const std::string& oldSessionID);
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
  // A heartbeat taken and waiting to be posted.
  struct outgoing {
    std::uint64_t n = 0;  // its place, given just before its body was taken
    bool ready = false;   // false while its body is still being taken
    bool closing = false;
    base::Json body;
    std::string bearer;
    std::string session;  // what it tells of the turn: the session...
    std::string state;    // ...and "active" or "idle"
  };
  std::string token() const;
  std::vector<std::string> channels() const;
  void beat(const base::Context& ctx);
  // A heartbeat's body and the bearer it goes under.
  struct takenBeat {
    base::Json body;
    std::string bearer;
  };
  // Nothing without a bearer, nor without a channel when one is needed.
  std::optional<takenBeat> takeBeat(bool needChannel, const std::string& state) const;
  // Queues a beat of the loop or a membership change and waits for it.
  void send(const base::Context& ctx, bool needChannel);
  void post(const base::Context& ctx, const base::Json& body, const std::string& bearer);
  // Gives the next place in the queue, then takes the beat into it (outside
  // outMu_). Returns the place, or nullopt when take found nothing to send.
  std::optional<std::uint64_t> enqueue(bool closing, const std::function<std::optional<takenBeat>()>& take);
  // Puts the taken beat in place n (nullopt: its body could not be taken),
  // and starts the sender when it is due.
  void settle(std::uint64_t n, std::optional<outgoing> taken);
  // Waits until the beat at place n has been posted or has given way to a
  // newer one that has, or ctx or the lease ended.
  void waitPosted(const base::Context& ctx, std::uint64_t n);
  // Drops the waiting beats that tell the service nothing, then, above the
  // bound, the oldest; outMu_ held.
  void coalesce();
  // Empties the queue for good and releases every waiter; outMu_ held.
  void endWaiting();
  // Whether the caller must start the sender: the first waiting beat is
  // ready and none runs (it is then marked running). Once the lease has
  // ended, empties the queue instead. outMu_ held.
  bool needSender();
  void spawnSender();
  // Posts the waiting beats in order until none is ready.
  void sendWaiting(const base::Context& ctx);
  void loop(const base::Context& ctx);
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

  // The heartbeats waiting to be posted. A beat's place is given just
  // before its body is taken, and the body is taken outside outMu_ (it asks
  // the tail and the feeds): beats go out in the order of their places, and
  // every change the service must hear of asks for a beat after it
  // happened, so the beat of the newest place was taken after the last
  // change and tells the current state.
  std::mutex outMu_;
  std::condition_variable posted_;
  std::uint64_t placed_ = 0;     // the last place given out
  std::uint64_t postedUpTo_ = 0;  // every place up to it went out or gave way
  std::deque<outgoing> waiting_;  // oldest first
  // The session and turn state of the beat posted last or in flight: what
  // the first waiting one follows.
  std::string lastSession_, lastState_;
  bool sending_ = false;

  // The loop and the sender; last: joined before the rest goes.
  base::TaskSet tasks_;
};

}  // namespace vostrel::proxy
