/*
 * Reads settings from the process environment and finds the user's home directory. An unset
 * variable and an empty one both read as "". Both integer readers go through parseInt, which
 * accepts only a whole decimal with an optional sign. EnvInt turns anything unreadable into 0;
 * MillisSetting falls back to the given default and warns only when the value is too large.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"

namespace vostrel::base {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

// The decimal integer EnvInt reads; nullopt for anything else, with tooBig
// set when it is a number beyond 64 bits.
std::optional<long long> parseInt(std::string_view v, bool& tooBig) {
  tooBig = false;
  std::string_view digits = v;
  // from_chars takes a "-" but not a "+".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // After one '+' is stripped, a following '-' (as in "+-5") is refused, and so is a lone sign.
  if (digits.empty() || (v.front() == '+' && digits.front() == '-')) return std::nullopt;
  long long n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters such as "10ms" leave p short of the end and fail.
  if (p != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) tooBig = true;
  if (ec != std::errc()) return std::nullopt;
  return n;
}

}  // namespace

long long EnvInt(const char* name) {
  bool tooBig = false;
  return parseInt(Getenv(name), tooBig).value_or(0);
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def,
                                    const std::function<void(std::string_view)>& warn) {
  return MillisSetting(name, Getenv(name), def, warn);
}

std::chrono::milliseconds MillisSetting(std::string_view name, std::string_view v, std::chrono::milliseconds def,
                                        const std::function<void(std::string_view)>& warn) {
  bool tooBig = false;
  auto n = parseInt(v, tooBig);
  // A positive number beyond 64 bits or above kMaxSettingMillis warns and keeps the default; an
  // overflowing negative number falls to the next check and keeps it silently. v is nonempty
  // whenever tooBig is set.
  if ((tooBig && v.front() != '-') || (n && *n > kMaxSettingMillis.count())) {
    if (warn) {
      warn(fmt::format("ignoring {}={}: more than {} — keeping {}", name, LogValue(v),
                       FormatDuration(kMaxSettingMillis), FormatDuration(def)));
    }
    return def;
  }
  // Unreadable, zero and negative values all keep the default: "0" or "-5" give def, "1500" gives
  // 1500 ms.
  if (!n || *n <= 0) return def;
  return std::chrono::milliseconds(*n);
}

Result<std::string> UserHomeDir() {
  std::string h = Getenv("HOME");
  // $HOME wins when it is set and nonempty; otherwise the password entry for the real user id is
  // used, and an empty directory there counts as missing.
  if (!h.empty()) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr &&
      res->pw_dir[0] != '\0') {
    return std::string(res->pw_dir);
  }
  return Fail(Error("$HOME is not defined"));
}

}  // namespace vostrel::base
