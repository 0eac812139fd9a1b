// Ending an agent's tmux session on the kill verb, and before a restart or
// a cold wake relaunches it.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "spawn/session.h"
#include "spawn/timing.h"

namespace vostrel::spawn {

// The waits a retire can spend (the exit pause and two settle gaps), not
// counting its tmux commands: 1.8 s with the defaults.
std::chrono::milliseconds MaxRetireDuration();

// Asks Claude Code to exit (unless force), kills the session and judges from
// the settled existence probes whether it stayed gone. The error is present
// only when the names fail the check; every other outcome is in the Result.
// A probe that could not run (cancelled context, tmux missing or failing)
// never counts as gone: the result is failed with the reason.
std::pair<Result, base::Status> Retire(const base::Context& ctx, std::string_view agent,
                                       std::string_view channel, bool force);

}  // namespace vostrel::spawn
