// The product command-line tool `vostrel` as the daemon runs it: where it is
// found, the environment of every child, argument lists, output tails and
// exit codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vostrel::daemon {

// What a run of the tool gives an acknowledgement: the last 2000 bytes of its
// combined output and its exit code (-1 when ended by a signal, when it could
// not be started, or when the tool is missing).
struct cmdResult {
  std::string output;
  int exitCode = 0;
};

inline constexpr std::size_t outputTailBytes = 2000;

// This program's own executable, as the system reports it; empty when unknown.
std::string selfExePath();

// The `vostrel` beside our executable, else on PATH, else empty. Looked up on
// every call.
std::string vostrelCLIPath();
// `vostrel` in the directory of exe when it exists (links followed) and is
// not a directory; else empty.
std::string cliSiblingPath(std::string_view exe);

// The standard tool directories missing from PATH are put in front of it
// (PATH is added when absent). Applied to every child's environment.
std::vector<std::string> enrichEnv(std::vector<std::string> env);
// Rewrites this process's PATH through enrichEnv, at start.
void enrichProcessPATH();

// The frame-time runners and the coordinator runner return their output
// redacted (daemon/redact.h), then cut.

// `vostrel coordinate --as AGENT [--channel CHANNEL]` under ctx.
cmdResult runCoordinateCmd(const base::Context& ctx, std::string_view agent, std::string_view channel);
// `vostrel workspace clone URL` under ctx.
cmdResult runCloneCmd(const base::Context& ctx, std::string_view url);

// `vostrel seat-dir AGENT CHANNEL [--dir DIR]`: exactly one of the directory
// and the problem text is non-empty.
struct seatDir {
  std::string dir;
  std::string problem;
};
seatDir seatDirFromCLI(const base::Context& ctx, std::string_view agent, std::string_view channel,
                       std::string_view dir);

// The coordinator runner: `CLI coordinate`, output trimmed, then its last
// 2000 bytes.
cmdResult runCoordinator(const base::Context& ctx, const std::string& cli);

// The last n bytes of s (cut by bytes).
std::string lastBytes(std::string_view s, std::size_t n);

}  // namespace vostrel::daemon
