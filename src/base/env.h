// Environment variables and the home directory.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace vostrel::base {

// Value of an environment variable, empty when unset.
std::string Getenv(const char* name);
// The decimal integer in an environment variable (an optional sign, then
// digits, nothing else: white space is not trimmed); 0 when it is unset or
// holds anything else, or a number beyond 64 bits.
long long EnvInt(const char* name);
// Whole milliseconds from an environment variable read with EnvInt; an
// absent, unparsable or non-positive value keeps the default.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def);
// The user's home directory: $HOME, else the password database.
Result<std::string> UserHomeDir();

}  // namespace vostrel::base
