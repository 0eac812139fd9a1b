// The environment of a program a test starts with variables of its own
// choosing (the proxy as Claude Code starts it, the daemon in a bare
// environment): the test's variables plus the sanitizer settings of the
// test's own environment, so that a sanitized child writes its report where
// scripts/sanitize collects them instead of into a pipe the test reads.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vostrel::testing {

// The sanitizer settings (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS,
// TSAN_OPTIONS, ...: every variable named *SAN_OPTIONS) of this process's
// environment, as NAME=VALUE.
std::vector<std::string> SanitizerEnv();

// vars (NAME=VALUE) with the sanitizer settings added; a setting vars gives
// itself is kept.
std::vector<std::string> ChildEnv(std::vector<std::string> vars);
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& vars);

// argv run by env(1) with ChildEnv(vars) as its whole environment: for a
// child started by another program that would pass its own on.
std::vector<std::string> OnlyEnvCommand(const std::vector<std::string>& vars, const std::vector<std::string>& argv);

}  // namespace vostrel::testing
