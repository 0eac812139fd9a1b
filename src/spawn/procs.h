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
// What Claude Code keeps about its own process in
// <home>/.claude/sessions/<pid>.json, as far as it is read here. Claude Code
// rewrites the file whole on every change; nothing refreshes it during a
// turn, so it tells a state, not that the process lives.
struct ClaudeSessionFile {
  long pid = 0;                // "pid"; 0 when absent
  std::string sessionId;       // "sessionId" when it is a plain id, else empty
  std::string status;          // "busy", "idle", "waiting", "shell"; empty while the key is missing
  std::string procStart;       // "procStart": the process's start as Claude Code recorded it
  std::optional<std::int64_t> startedAt;  // "startedAt", Unix milliseconds
};
// The file's text read; nullopt when it is no JSON object. Members of an
// unexpected type read as absent.
std::optional<ClaudeSessionFile> parseClaudeSessionFile(std::string_view text);
// <home>/.claude/sessions/<pid>.json read and parsed; nullopt when it cannot
// be read or parsed.
std::optional<ClaudeSessionFile> readClaudeSessionFile(std::string_view home, long pid);

// When a live process started: on Linux field 22 of /proc/<pid>/stat (clock
// ticks since boot, as text), on the Mac the start time the kernel keeps.
struct ProcessStart {
  std::string ticks;
  std::optional<base::SystemTime> at;
};
// Slot: the start of the live process pid; nullopt when there is none.
extern std::function<std::optional<ProcessStart>(long pid)> processStartOf;
std::optional<ProcessStart> realProcessStartOf(long pid);
// Whether the file still belongs to the live process pid. A killed Claude
// Code leaves its file behind (saying "idle"), and its pid may be taken by a
// later process: the file counts only while the process it names lives and
// started when the file says (procStart; where the start is known only as a
// time, the file's startedAt must not precede it).
bool sessionFileIsCurrent(const ClaudeSessionFile& file, long pid);

// The session id in <home>/.claude/sessions/<pid>.json, while the file is
// current (sessionFileIsCurrent). The id ends up on a command line later, so
// only a plain id ([A-Za-z0-9-], 1 to 64) counts.
std::optional<std::string> sessionIDForPid(long pid);
// Pane, claude process, session file: the session id running in the session.
std::optional<std::string> liveSessionUUIDFor(const base::Context& ctx, std::string_view session);

}  // namespace vostrel::spawn
