// The daemon's background tasks, each on a thread of its own under the
// guard of base::TaskSet: whatever escapes a task is logged and never ends
// the daemon.
#pragma once

#include "base/context.h"
#include "daemon/config.h"

namespace vostrel::daemon {

// Starts keep-warm, liveness report, death watch, coordinator restore and
// fleet rehydration, in this order, each on its own thread of one task set
// that lives until the daemon exits; none is waited for.
void startBackgroundTasks(const base::Context& root, const config& cfg);

}  // namespace vostrel::daemon
