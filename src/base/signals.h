// Stop signals: delivered to one thread only, where the first one cancels the
// root context and later ones are swallowed.
#pragma once

#include <chrono>

#include "base/context.h"

namespace vostrel::base {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards, and ignores SIGPIPE. Call before the first thread starts.
void BlockStopSignals();

// Starts the thread that waits for SIGINT or SIGTERM and cancels root.
void WatchStopSignals(const Context& root);

// After root is done: waits up to limit until the cancellation the signal
// started has finished, that is until every cancel callback (the kills of
// child process groups among them) has run. False when the limit passed.
bool WaitStopHandled(std::chrono::milliseconds limit);

}  // namespace vostrel::base
