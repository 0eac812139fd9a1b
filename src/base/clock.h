// The clock, wall-clock text forms and Go-style durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::base {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

// The clock, as replaceable slots so that a test moves time instead of
// waiting for it. `now` is the time of day: stamps written into files and
// bodies, token expiries. `steadyNow` never jumps: the spans between events
// (a turn's silence, a background task's age, a summary's window). Waits on
// timers, cadences and deadlines read SteadyClock itself, since they pass in
// real time whatever a test does to the clock.
extern std::function<SystemTime()> now;
extern std::function<SteadyClock::time_point()> steadyNow;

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

// How ParseRFC3339 reads a time.
enum class RFC3339Reading {
  // RFC 3339 itself: "T", "t" or a blank between date and time, "Z" or "z",
  // a leap second, a fraction after ".".
  standard,
  // As the service's clock library reads the times it writes: "T" and "Z"
  // only, an hour of one or two digits, a fraction after "." or ",", no leap
  // second, an offset of at most 24 hours and 60 minutes.
  service,
};
// A time as whole seconds since 1970 UTC and the nanoseconds past them.
struct UnixTime {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};
// Parses RFC 3339 (offset or Z, optional fraction); years 0000 to 9999, not
// clamped.
Result<UnixTime> ParseRFC3339Unix(std::string_view s, RFC3339Reading reading = RFC3339Reading::standard);
// The same, clamped to kTimeSpan.
Result<SystemTime> ParseRFC3339(std::string_view s, RFC3339Reading reading = RFC3339Reading::standard);
// Go's time.Duration String(): "2m0s", "1.5s", "400ms", "4m22.8s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vostrel::base
