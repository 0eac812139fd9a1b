// A fixed cadence for periodic background tasks.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace vostrel::base {

// Runs pass every interval, the first one interval after the call, until ctx
// is cancelled. A pass that overruns its slot delays the next one, which
// then runs at once; missed slots are not made up.
void RunEvery(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& pass);

}  // namespace vostrel::base
