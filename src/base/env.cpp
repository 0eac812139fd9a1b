#include "base/env.h"

#include <charconv>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vostrel::base {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def) {
  std::string v = Getenv(name);
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return def;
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
