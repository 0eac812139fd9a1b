// Background tasks: Claude Code can start a shell command or a sub-agent in
// the background and end the turn while it runs. The agent is then waiting
// for its own work, not idle: while such tasks are outstanding a closing
// turn reports "background" instead of "stopped". Launches are read from
// tool results, completions from the notices Claude Code queues or sends as
// input, and a task without a notice for longer than the cap is given up, so
// that a lost notice cannot hold the agent in "background" for ever.
//
// Everything here runs on the tail's loop thread and works on its bgTasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/tail/tail.h"

namespace vostrel::proxy::tail {

// The decimal integer in an environment variable, surrounding white space
// allowed; 0 when it is unset, empty or anything else.
std::int64_t bgEnvInt(const char* name);

// The age cap of a background task: VOSTREL_BG_TASK_CAP_MS when positive,
// else 1 h.
Clock::duration bgTaskCapFromEnv();

// The text of a user record's tool result: its content when that is a
// non-empty string, else the "text" values of a list of blocks joined
// without a separator; empty for anything else.
std::string toolResultText(const Json& record);

// A tool result (live or replayed) that announces a background task: the
// task is recorded with the tail's clock.
void noteBackgroundLaunches(turnEventTail& t, const Json& record);

// Text that may carry completion notices (a whole queue-operation line, or
// new user input): the tasks it names are done. When the last one is done
// and no turn is open, an agent in "background" is "stopped".
void clearBackgroundTasks(turnEventTail& t, std::string_view text);

// Gives up the tasks older than the cap (every 2 s on the loop).
void sweepOverdueBackgroundTasks(turnEventTail& t);

}  // namespace vostrel::proxy::tail
