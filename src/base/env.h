// Environment variables and the home directory.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace vostrel::base {

// Value of an environment variable, empty when unset.
std::string Getenv(const char* name);
// Whole milliseconds from an environment variable; an absent, unparsable or
// non-positive value keeps the default.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def);
// The user's home directory: $HOME, else the password database.
Result<std::string> UserHomeDir();

}  // namespace vostrel::base
