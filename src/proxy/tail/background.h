// Background tasks: Claude Code can start a shell command or a sub-agent in
// the background and end the turn while it runs. The agent is then waiting
// for its own work, not idle: while such tasks are outstanding a closing
// turn reports "background" instead of "stopped". Launches are read from
// tool results, completions from the notices Claude Code queues or sends as
// input, and a task without a notice for longer than the cap is given up, so
// that a lost notice cannot hold the agent in "background" for ever.
//
// The tail's loop owns one set and calls it on its own thread; what a change
// means for the work state the tail decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "proxy/tail/sink.h"

namespace vostrel::proxy::tail {

// Namespace-level so tests can shorten it. A background task without a
// completion notice for longer than this is given up:
// VOSTREL_BG_TASK_CAP_MS (proxy loadSettings, trimmed), default 1h.
inline constexpr std::chrono::milliseconds kBgTaskCap{3600000};
extern std::chrono::milliseconds bgTaskCap;

// The text of a user record's tool result: its content when that is a
// non-empty string, else the "text" values of a list of blocks joined
// without a separator; empty for anything else.
std::string toolResultText(const Json& record);

// The background tasks launched and not yet completed, with their launch
// times.
class backgroundTasks {
 public:
  // A tool result (live or replayed) that announces a task: it is recorded
  // at now.
  void noteLaunches(const Json& record, Clock::time_point now);
  // Text that may carry completion notices (a whole queue-operation line, or
  // new user input): the tasks it names are done. Returns how many were.
  int clearCompleted(std::string_view text);
  // Gives up the tasks launched more than cap before now; returns how many.
  int dropOverdue(Clock::time_point now, Clock::duration cap);
  // Another transcript is followed: every task is forgotten, silently.
  void forget() { tasks_.clear(); }

  bool empty() const { return tasks_.empty(); }
  const std::map<std::string, Clock::time_point>& launched() const { return tasks_; }

 private:
  std::map<std::string, Clock::time_point> tasks_;
};

}  // namespace vostrel::proxy::tail
