// The daemon's background tasks, each on a thread of its own, and the guard
// at the top of every such thread: whatever escapes a task is logged and
// never ends the daemon.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "daemon/config.h"

namespace vostrel::daemon {

// How long a task meant to run until the stop waits before it starts again
// after an unexpected failure; tests shorten it.
extern std::chrono::milliseconds taskRestartDelay;  // 30 s

// Runs task on the calling thread. An exception that escapes it is logged
// under name; a task meant to run until the stop (untilStop) is then started
// again after taskRestartDelay, a one-shot task is not.
void runGuarded(const base::Context& root, const config& cfg, std::string_view name, bool untilStop,
                const std::function<void()>& task);

// What was thrown, as one line of at most 300 bytes ("unknown exception"
// for what is not a std::exception).
std::string thrownText(std::exception_ptr ex);

// Starts keep-warm, liveness report, death watch, coordinator restore and
// fleet rehydration, in this order, each on its own detached thread under
// runGuarded; none is waited for.
void startBackgroundTasks(const base::Context& root, const config& cfg);

}  // namespace vostrel::daemon
