#include "base/env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <pwd.h>
#include <unistd.h>

namespace vostrel::base {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long long EnvInt(const char* name) {
  std::string v = Getenv(name);
  std::string_view digits = v;
  // from_chars takes a "-" but not a "+".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (v.front() == '+' && digits.front() == '-')) return 0;
  long long n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return n;
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def) {
  long long n = EnvInt(name);
  if (n <= 0) return def;
  return std::chrono::milliseconds(n);
}

Result<std::string> UserHomeDir() {
  std::string h = Getenv("HOME");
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
