// Wall-clock text forms and Go-style durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::base {

using SystemTime = std::chrono::system_clock::time_point;
// RFC 3339, UTC, whole seconds, "Z": 2026-12-14T07:35:30Z.
std::string FormatRFC3339(SystemTime t);
// Parses RFC 3339 (offset or Z, optional fraction).
Result<SystemTime> ParseRFC3339(std::string_view s);
// Go's time.Duration String(): "2m0s", "1.5s", "400ms", "4m22.8s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vostrel::base
