// Stop signals: delivered to one thread only, where the first one cancels the
// root context and later ones are swallowed.
#pragma once

#include "base/context.h"

namespace vostrel::daemon {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards, and ignores SIGPIPE. Call before the first thread starts.
void blockStopSignals();

// Starts the thread that waits for SIGINT or SIGTERM and cancels root.
void watchStopSignals(const base::Context& root);

}  // namespace vostrel::daemon
