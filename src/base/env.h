// Environment variables and the home directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::base {

// Value of an environment variable, empty when unset.
std::string Getenv(const char* name);
// The decimal integer in an environment variable (an optional sign, then
// digits, nothing else: white space is not trimmed); 0 when it is unset or
// holds anything else, or a number beyond 64 bits.
long long EnvInt(const char* name);
// The longest time a millisecond setting may give. A longer one is a
// mistake, and past about 9.2e12 ms it would overflow a nanosecond count.
inline constexpr std::chrono::milliseconds kMaxSettingMillis = std::chrono::hours(24);
// Whole milliseconds from an environment variable read as EnvInt reads it; an
// absent, unparsable or non-positive value keeps the default. A value above
// kMaxSettingMillis (or beyond 64 bits) keeps the default too, and warn gets
// a line saying so.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def,
                                    const std::function<void(std::string_view)>& warn = {});
// EnvMillis over a value already read (and trimmed, where a setting is):
// name only goes into the warning.
std::chrono::milliseconds MillisSetting(std::string_view name, std::string_view value, std::chrono::milliseconds def,
                                        const std::function<void(std::string_view)>& warn = {});
// The user's home directory: $HOME, else the password database.
Result<std::string> UserHomeDir();

}  // namespace vostrel::base
