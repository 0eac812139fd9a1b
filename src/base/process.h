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
  std::size_t outputCap = 4 << 20;  // bytes kept per stream; the rest is read and dropped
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

// Runs a child to completion. Stdin is /dev/null. The child starts in a new
// process group with default signal dispositions and an empty signal mask;
// cancelling ctx kills the whole group. An error means the child could not be
// started (or waited for); any exit status, signals included, is a result.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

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
