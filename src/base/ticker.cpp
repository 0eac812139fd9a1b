#include "base/ticker.h"

namespace vostrel::base {

void RunEvery(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& pass) {
  auto next = SteadyClock::now() + interval;
  while (true) {
    auto wait = next - SteadyClock::now();
    if (wait > std::chrono::nanoseconds::zero() && !ctx.SleepFor(wait)) return;
    if (ctx.Done()) return;
    pass();
    next += interval;
    if (auto now = SteadyClock::now(); next < now) next = now;
  }
}

}  // namespace vostrel::base
