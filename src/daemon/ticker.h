// A fixed cadence for the daemon's periodic tasks.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/ticker.h"

namespace vostrel::daemon {

// Runs pass every interval, the first one interval after the call, until ctx
// is cancelled (base::RunEvery).
inline void runEvery(const base::Context& ctx, std::chrono::nanoseconds interval,
                     const std::function<void()>& pass) {
  base::RunEvery(ctx, interval, pass);
}

}  // namespace vostrel::daemon
