#include "daemon/redact.h"

#include <re2/re2.h>

#include "base/env.h"

namespace vostrel::daemon {

namespace {

const RE2& jwtRE() {
  static const RE2 re(R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})");
  return re;
}

}  // namespace

bool patternsCompiled() { return jwtRE().ok(); }

std::string redact(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, jwtRE(), "[REDACTED-JWT]");
  std::string home = base::Getenv("HOME");
  // A home of "/" would turn every slash into "~".
  if (home.find_first_not_of('/') == std::string::npos) return out;
  std::string res;
  res.reserve(out.size());
  std::size_t from = 0;
  for (std::size_t at = out.find(home); at != std::string::npos; at = out.find(home, from)) {
    res.append(out, from, at - from);
    res += '~';
    from = at + home.size();
  }
  res.append(out, from);
  return res;
}

}  // namespace vostrel::daemon
