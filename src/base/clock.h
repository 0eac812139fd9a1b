// Wall-clock text forms and Go-style durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::base {

using SystemTime = std::chrono::system_clock::time_point;
// Times read from outside (token expiries, file times, stamps in files) are
// clamped to this span on either side of 1970 on the way in: wide enough for
// any date that means something, and far enough inside the clock's range
// (nanoseconds reach only from 1677 to 2262) that adding or subtracting the
// current time or a setting never overflows.
inline constexpr std::chrono::seconds kTimeSpan = std::chrono::years(200);
// The time s seconds (and ns nanoseconds) after 1970 UTC, clamped to kTimeSpan.
SystemTime FromUnixTime(std::int64_t s, std::int64_t ns = 0);
// RFC 3339, UTC, whole seconds, "Z": 2026-12-14T07:35:30Z.
std::string FormatRFC3339(SystemTime t);
// Parses RFC 3339 (offset or Z, optional fraction); the time is clamped to
// kTimeSpan.
Result<SystemTime> ParseRFC3339(std::string_view s);
// Go's time.Duration String(): "2m0s", "1.5s", "400ms", "4m22.8s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vostrel::base
