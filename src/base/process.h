// Child processes: argv only (never a shell), in a process group of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::base {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no "/"
  // The child's whole environment ("K=V"); nullopt inherits this process's.
  std::optional<std::vector<std::string>> env;
  std::string dir;            // working directory; empty keeps ours
  bool mergeOutput = true;    // stderr into the same capture as stdout
  // Bytes kept per stream: the last ones (where a command prints its error);
  // everything before them is read and dropped.
  std::size_t outputCap = 4 << 20;
  // After the child exits, how long to keep draining a pipe that a
  // grandchild still holds open before giving up on the rest of the output.
  std::chrono::milliseconds drainGrace{500};
};

struct ProcessResult {
  std::string out;  // stdout (with stderr when merged)
  std::string err;  // stderr when not merged
  // Exit status; -1 when the child was ended by a signal (including the kill
  // on cancellation).
  int exitCode = 0;
};

inline const Sentinel ErrNulInArgument{"argument holds a NUL byte"};

// Runs a child to completion. Stdin is /dev/null and no descriptor but 0-2
// is inherited. The child starts in a new process group with default signal
// dispositions and an empty signal mask; cancelling ctx kills the whole
// group. An error means the child could not be started (or waited for); any
// exit status, signals included, is a result.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

// For a program's exit: kills the process group of every child RunProcess
// started that is still running, refuses to start any more (ErrCanceled),
// and waits up to `wait` for the killed children to end.
void StopChildren(std::chrono::milliseconds wait);

// Looks a program up on PATH as a shell would (entries holding "/" are taken
// as they are). Fails when nothing executable is found.
Result<std::string> LookPath(const std::string& name);
// Same, against an explicit PATH value.
Result<std::string> LookPathIn(const std::string& name, const std::string& pathValue);

// This process's environment as "K=V" entries.
std::vector<std::string> Environ();
// Sets or replaces one entry of an environment list.
void SetEnv(std::vector<std::string>& env, const std::string& key, const std::string& value);
// Value of key in an environment list; nullopt when absent.
std::optional<std::string> GetEnv(const std::vector<std::string>& env, const std::string& key);

}  // namespace vostrel::base
