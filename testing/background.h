// Starts a program in the background for end-to-end tests, its standard
// output and error written to files, with an empty signal mask so that the
// test can stop it by signal however its own threads block signals.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vostrel::testing {

// Returns the child's pid, or -1 when it could not be started. An empty path
// leaves that stream as the test's own.
pid_t SpawnBackground(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdoutPath, const std::string& stderrPath);

}  // namespace vostrel::testing
