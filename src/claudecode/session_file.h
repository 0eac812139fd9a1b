// Claude Code's record of one of its processes, <config folder>/sessions/<pid>.json,
// and whether a file found there still belongs to the live process it names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vostrel::claudecode {

// What Claude Code keeps about its own process, as far as it is read here.
// Claude Code rewrites the file whole on every change; nothing refreshes it
// during a turn, so it tells a state, not that the process lives.
struct ClaudeSessionFile {
  long pid = 0;                // "pid"; 0 when absent
  std::string sessionId;       // "sessionId" when it is a session id (ValidSessionID), else empty
  std::string status;          // "busy", "idle", "waiting", "shell"; empty while the key is missing
  std::string procStart;       // "procStart": the process's start as Claude Code recorded it
  std::optional<std::int64_t> startedAt;  // "startedAt", Unix milliseconds
};
// The file's text read; nullopt when it is no JSON object. Members of an
// unexpected type read as absent. The id ends up on a command line and in a
// path later, so only what ValidSessionID takes counts.
std::optional<ClaudeSessionFile> parseClaudeSessionFile(std::string_view text);
// The session file of pid for the user whose home is home, read and parsed;
// nullopt when it cannot be read or parsed.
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
// readClaudeSessionFile, kept only when sessionFileIsCurrent: the one way
// both programs take a session file as true.
std::optional<ClaudeSessionFile> readCurrentSessionFile(std::string_view home, long pid);

// Slot: the parent of the live process pid (on Linux field 4 of
// /proc/<pid>/stat, on the Mac the parent the kernel keeps); nullopt when
// there is none.
extern std::function<std::optional<long>(long pid)> parentOf;
std::optional<long> realParentOf(long pid);

// The claude process nearest above a program Claude Code started: pid
// itself when it has a current session file, else its parent, and so on,
// for at most `levels` processes in all. Claude Code starts its MCP servers
// as children, but a server registered through a wrapper script that does
// not exec sits below a shell or two. nullopt when none of them has one.
struct NearestSessionFile {
  long pid = 0;
  ClaudeSessionFile file;
};
std::optional<NearestSessionFile> nearestCurrentSessionFile(std::string_view home, long pid, int levels);

}  // namespace vostrel::claudecode
