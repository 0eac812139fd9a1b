// From an agent's tmux session down to the Claude Code process in its pane,
// and from that process to the Claude Code session id it names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "claudecode/session_file.h"

namespace vostrel::spawn {

// The process list as `ps -axo pid=,ppid=,comm=` prints it.
struct ProcTable {
  std::map<long, std::string> comm;            // command name by pid
  std::map<long, std::vector<long>> children;  // child pids by parent, in listing order
};
// Lines of fewer than three fields, or whose pid or ppid is not a decimal
// integer, are skipped; the command name is the third field onwards joined
// by single spaces.
ProcTable parseProcTable(std::string_view psOutput);
// The pane's own process when it is claude, else the first claude process
// below it, breadth first, children in listing order.
std::optional<long> findClaudePid(const ProcTable& procs, long panePid);

// "claude", possibly with a directory in front and blanks around it.
bool isClaudeComm(std::string_view name);

// Slot: the claude process beneath a pane's process.
extern std::function<std::optional<long>(long panePid)> claudePidFor;
// Runs ps (not bound to a context) and walks its list.
std::optional<long> realClaudePidFor(long panePid);

// The pid of the session's pane process (list-panes on the exact name).
std::optional<long> panePidFor(const base::Context& ctx, std::string_view session);
// The session id in Claude Code's session file of pid (under the home of
// the homeDir slot), while the file is current (claudecode::
// readCurrentSessionFile): a file left by an earlier process never names it.
std::optional<std::string> sessionIDForPid(long pid);
// Pane, claude process, session file: the session id running in the session.
std::optional<std::string> liveSessionUUIDFor(const base::Context& ctx, std::string_view session);

}  // namespace vostrel::spawn
