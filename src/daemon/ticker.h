// A fixed cadence for the daemon's periodic tasks.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace vostrel::daemon {

// Runs pass every interval, the first one interval after the call, until ctx
// is cancelled. A pass that overruns its slot delays the next one, which
// then runs at once; missed slots are not made up.
void runEvery(const base::Context& ctx, std::chrono::nanoseconds interval,
              const std::function<void()>& pass);

}  // namespace vostrel::daemon
