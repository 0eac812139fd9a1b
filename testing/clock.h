// The clock moved by a test: base::now or base::steadyNow reads the given
// callable while the object lives, and the real clock is back after. Set it
// before any thread that reads the clock starts, and let it end after they
// stopped.
#pragma once

#include <functional>
#include <utility>

#include "base/clock.h"

namespace vostrel::testing {

class ScopedClock {
 public:
  explicit ScopedClock(std::function<base::SystemTime()> wall)
      : wall_(std::exchange(base::now, std::move(wall))), steady_(base::steadyNow) {}
  explicit ScopedClock(std::function<base::SteadyClock::time_point()> steady)
      : wall_(base::now), steady_(std::exchange(base::steadyNow, std::move(steady))) {}
  ~ScopedClock() {
    base::now = std::move(wall_);
    base::steadyNow = std::move(steady_);
  }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<base::SystemTime()> wall_;
  std::function<base::SteadyClock::time_point()> steady_;
};

}  // namespace vostrel::testing
