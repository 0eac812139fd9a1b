/*
 * Converts between the system clock and outside time forms: Unix seconds and nanoseconds, RFC 3339
 * text, and Go-style duration text. ParseRFC3339Unix yields unclamped seconds and nanoseconds.
 * ParseRFC3339 passes those to FromUnixTime, so every parsed SystemTime lands inside kTimeSpan.
 * The two clock slots are plain global std::function objects that callers read and tests may
 * replace.
 */
#include "base/clock.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace vostrel::base {

std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
std::function<SteadyClock::time_point()> steadyNow = [] { return SteadyClock::now(); };

SystemTime FromUnixTime(std::int64_t s, std::int64_t ns) {
  const std::int64_t limit = kTimeSpan.count();
  auto clamped = [&](std::int64_t secs) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs)));
  };
  if (s >= limit) return clamped(limit);
  if (s <= -limit) return clamped(-limit);
  // Whole seconds of ns first; both sums stay far inside 64 bits.
  s += ns / 1'000'000'000;
  // The remainder keeps the sign of ns, so a negative ns is subtracted: s = 5, ns = -1'500'000'000
  // gives s = 4, ns = -500'000'000, that is 3.5 s.
  ns %= 1'000'000'000;
  // Checked again, since the carried seconds can push an in-range s past the limit.
  if (s >= limit) return clamped(limit);
  if (s <= -limit) return clamped(-limit);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(s) +
                                                                      std::chrono::nanoseconds(ns)));
}

std::string FormatRFC3339(SystemTime t) {
  // Flooring, not truncating, means a time before 1970 with a fraction shows the earlier whole
  // second; gmtime_r then breaks it down in UTC.
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<UnixTime> ParseRFC3339Unix(std::string_view s, RFC3339Reading reading) {
  const bool service = reading == RFC3339Reading::service;
  auto bad = [&] { return Fail(Errorf("parsing time {:?} as RFC 3339: invalid format", std::string(s))); };
  // at() yields '\0' past the end, so a short input fails the next character test instead of
  // reading out of bounds.
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  // Reads exactly n ASCII digits starting at from into out, failing on a short string or any
  // non-digit.
  auto num = [&](std::size_t from, std::size_t n, int& out) {
    if (from + n > s.size()) return false;
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || at(4) != '-' || !num(5, 2, M) || at(7) != '-' || !num(8, 2, D)) return bad();
  if (at(10) != 'T' && (service || (at(10) != 't' && at(10) != ' '))) return bad();
  std::size_t i = 11;
  // The standard reading needs two hour digits; the service reading also takes one, shifting every
  // later index: "T7:05:00Z" leaves i at 12.
  if (num(i, 2, h)) {
    i += 2;
  } else if (service && num(i, 1, h)) {
    i += 1;
  } else {
    return bad();
  }
  if (at(i) != ':' || !num(i + 1, 2, m) || at(i + 3) != ':' || !num(i + 4, 2, sec)) return bad();
  i += 6;
  // Only field ranges are checked here; a day such as February 30 passes and is rejected by
  // ymd.ok() below, and a standard leap second 60 rolls into the next minute when the seconds are
  // summed.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > (service ? 59 : 60)) return bad();
  std::int64_t nanos = 0;
  if (at(i) == '.' || (service && at(i) == ',')) {
    ++i;
    int digits = 0;
    // Digits past the ninth are consumed but dropped, so the fraction is truncated to nanoseconds;
    // the loop below scales short fractions, so ".5" gives 5 and then 500000000.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (at(i) == 'Z' || (!service && at(i) == 'z')) {
    ++i;
  } else if (at(i) == '+' || at(i) == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || at(i + 3) != ':' || !num(i + 4, 2, om)) return bad();
    if (service && (oh > 24 || om > 60)) return bad();
    // The offset is local time minus UTC and is subtracted from the sum below: "07:35:30+02:00"
    // becomes 05:35:30 UTC.
    offset = (oh * 60 + om) * 60 * (at(i) == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{Y}, std::chrono::month{static_cast<unsigned>(M)},
                                  std::chrono::day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return bad();
  // Years 0000 to 9999 in seconds fit in 64 bits; in nanoseconds they need not.
  auto secs = std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{m} +
              std::chrono::seconds{sec} - std::chrono::seconds{offset};
  // The fraction is returned apart in nanos rather than added, leaving FromUnixTime to combine and
  // clamp the two.
  return UnixTime{std::chrono::duration_cast<std::chrono::seconds>(secs).count(), nanos};
}

Result<SystemTime> ParseRFC3339(std::string_view s, RFC3339Reading reading) {
  auto t = ParseRFC3339Unix(s, reading);
  if (!t) return Fail(t.error());
  return FromUnixTime(t->seconds, t->nanos);
}

namespace {
// Writes v / 10^prec with the trailing zeros of the fraction removed (Go's fmtFrac+fmtInt).
std::string fracString(std::uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits are taken least significant first; print turns on at the first nonzero one, so trailing
  // fraction zeros are dropped. Example: v = 1500, prec = 3 skips 0 and 0, keeps 5, leaves v = 1
  // and gives "1.5"; v = 0 gives "0".
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Taking the magnitude as -(n + 1) + 1 in unsigned avoids negating INT64_MIN, whose magnitude
  // 2^63 fits only in uint64.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Under a second: the largest unit that keeps a whole number in front.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      // From 1000 to 999999 ns the value is shown in microseconds with up to three fraction
      // digits, so 1500 ns shows as 1.5 followed by the unit.
      out = fracString(u, 3) + "\xC2\xB5s";
    } else {
      out = fracString(u, 6) + "ms";
    }
  } else {
    // From one second up, the seconds below a minute carry the fraction and whole minutes split
    // into hours: 262.8 s gives mins = 4 and "4m22.8s", 120 s gives "2m0s", and 3661 s gives
    // "1h1m1s".
    std::uint64_t secsNanos = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = fracString(secsNanos, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vostrel::base
