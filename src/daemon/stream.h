// The actuator stream: one connection at a time on the main thread, resumed
// after the last event id, frames executed one by one as they arrive.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/config.h"
#include "daemon/frame.h"

namespace vostrel::daemon {

// The highest event id seen; lives as long as the supervisor.
class cursor {
 public:
  std::int64_t get() const { return v_; }
  void advance(std::int64_t id) {
    if (id > v_) v_ = id;
  }

 private:
  std::int64_t v_ = 0;
};

// Frame ids seen in the last ttl, at most max of them. An id is remembered
// by a fixed-size digest, never whole (ids come from outside and may be
// huge), and the window runs on the steady clock (base::steadyNow), so that
// a change of the wall clock neither replays a frame nor swallows a new one.
class dedup {
 public:
  dedup(std::size_t max, std::chrono::seconds ttl) : max_(max), ttl_(ttl) {}
  // True when id was recorded less than ttl ago (the time is not refreshed);
  // otherwise records it and returns false.
  bool seen(std::string_view id);

 private:
  std::mutex mu_;
  const std::size_t max_;
  const std::chrono::seconds ttl_;
  std::map<std::array<unsigned char, 32>, base::SteadyClock::time_point> m_;
};
inline constexpr std::size_t dedupMax = 4096;
inline constexpr std::chrono::seconds dedupTTL{300};

// Runs one frame to completion; called on the main thread, one frame at a
// time, under the root context. Tests replace it.
using frameDispatcher = std::function<void(const base::Context&, const config&, const ActuatorFrame&)>;
extern frameDispatcher dispatchFn;

struct subscribeResult {
  bool gotFrame = false;
  bool tokenRead = false;  // a bearer that has not expired was read
  bool connected = false;  // a valid bearer was read and the service answered 200
  std::optional<base::Error> err;
};

// One connection from request to end of stream. onConnected runs once the
// service has answered 200, before any event is read.
subscribeResult subscribe(const base::Context& root, const config& cfg, cursor& cur, dedup& seen,
                          const std::function<void()>& onConnected = {});

// Keeps the stream up until root is cancelled.
void supervise(const base::Context& root, const config& cfg);

}  // namespace vostrel::daemon
