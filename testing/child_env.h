// The environment of a program a test starts with variables of its own
// choosing (the proxy as Claude Code starts it, the daemon in a bare
// environment): the test's variables plus the sanitizer settings of the
// test's own environment, so that a sanitized child writes its report where
// scripts/sanitize collects them instead of into a pipe the test reads, and
// the run's marker (VOSTREL_TEST_RUN), by which scripts/leftovers finds a
// child the test did not end.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vostrel::testing {

// What every child of a test keeps of this process's environment, as
// NAME=VALUE: the sanitizer settings (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS, TSAN_OPTIONS, ...: every variable named *SAN_OPTIONS) and the
// run's marker VOSTREL_TEST_RUN.
std::vector<std::string> InheritedEnv();

// vars (NAME=VALUE) with InheritedEnv() added; a setting vars gives itself is
// kept.
std::vector<std::string> ChildEnv(std::vector<std::string> vars);
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& vars);

// argv run by env(1) with ChildEnv(vars) as its whole environment: for a
// child started by another program that would pass its own on.
std::vector<std::string> OnlyEnvCommand(const std::vector<std::string>& vars, const std::vector<std::string>& argv);

}  // namespace vostrel::testing
