/*
 * Runs pass on a fixed schedule from the call until the context is done.
 */
#include "daemon/ticker.h"

namespace vostrel::daemon {

void runEvery(const base::Context& ctx, std::chrono::nanoseconds interval,
              const std::function<void()>& pass) {
  auto next = base::SteadyClock::now() + interval;
  while (true) {
    auto wait = next - base::SteadyClock::now();
    if (wait > std::chrono::nanoseconds::zero() && !ctx.SleepFor(wait)) return;
    if (ctx.Done()) return;
    pass();
    next += interval;
    // A 10s interval with a 25s pass sets next to now, so one pass follows at once, not a burst.
    if (auto now = base::SteadyClock::now(); next < now) next = now;
  }
}

}  // namespace vostrel::daemon
