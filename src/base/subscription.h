// One subscription to a server-sent-events stream, as the daemon's actuator
// stream, the DM inbox and the channel feeds each hold one: the request, the
// status check, the idle deadline and the event loop, and the reconnecting
// loop around it. What differs stays with each of them: the cursor it
// resumes from, its backoff, and what an event means.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/sse.h"

namespace vostrel::base {

// Calls onFire once, on the shared timer thread (base/timer.h), when Reset
// has not been called for `idle`. Stop (or destruction) disarms it; after
// Stop returns onFire is not running and will not run. A watchdog holds no
// thread of its own: Reset only moves a deadline that the timer reads when
// the previous one comes.
class IdleWatchdog {
 public:
  IdleWatchdog(Duration idle, std::function<void()> onFire);
  ~IdleWatchdog();
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // Restarts the full idle period. No effect once fired or stopped.
  void Reset();
  void Stop();
  bool Fired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct StreamSubscription {
  // The GET, with its bearer, cursor and timeout for the headers;
  // "Accept: text/event-stream" is added.
  HttpRequest request;
  // The dialect and limits; its ctx and onLine are the subscription's own.
  SseOptions sse;
  // A connection with no line for this long (blank and comment lines
  // count) is dropped.
  Duration idle{};
  // Runs on the calling thread once the idle deadline has dropped the
  // connection, before Subscribe returns. The timer itself only cancels:
  // every other deadline of the process waits for what runs on it.
  std::function<void()> onIdle;
  // Runs once the service has answered 200, before any event is read.
  std::function<void()> onConnected;
  // Runs for each event on the calling thread, under the connection's
  // context; the next line is read (and the idle deadline moved) only after
  // it returns.
  std::function<void(const Context& conn, const SseEvent& ev)> onEvent;
};

// How one connection ended.
struct StreamEnd {
  // The service's answer; 0 when none came.
  int status = 0;
  // The idle deadline dropped the connection.
  bool idle = false;
  // Why the request failed (status 0), or what ended the reading: a read
  // error, an overlong line, the connection's cancel (the idle drop's
  // included). None when the body ended or the status was not 200.
  std::optional<Error> err;

  bool connected() const { return status == 200; }
};

// One connection, from the request to the end of the body or the end of ctx.
StreamEnd Subscribe(const Context& ctx, StreamSubscription sub);

// Calls connect until ctx ends or connect returns nullopt, waiting after
// each call for the pause it returns (zero: none).
void KeepSubscribed(const Context& ctx, const std::function<std::optional<Duration>()>& connect);

}  // namespace vostrel::base
