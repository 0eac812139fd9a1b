// The process's one timer thread: it ends contexts at their deadlines and
// drops event streams that have gone silent. A program has many such
// deadlines and few of them ever come, so they share a thread instead of
// keeping one each.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/log.h"

namespace vostrel::base {

// Runs fire on the timer thread once `at` has come (at once, when it has).
// fire runs outside the timer's lock and may call RunAt again; it must
// return quickly, since every later wake-up waits for it. What it throws is
// logged as "timer: unexpected failure: "WHAT"" and goes no further: the
// timer outlives every one of its callers.
void RunAt(SteadyClock::time_point at, std::function<void()> fire);

// The log the timer's lines go to; each program gives its own at start.
void SetTimerLog(Logger log);

}  // namespace vostrel::base
