// Outside text inside the proxy's log lines: control bytes shown escaped (a
// line break cannot forge a line) and cut to a bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vostrel::proxy {

inline constexpr std::size_t kLogValueMax = 300;

inline std::string logSafe(std::string_view s, std::size_t max = kLogValueMax) {
  bool cut = s.size() > max;
  std::string kept = cut ? base::TruncateUTF8(s, max) : std::string(s);
  std::string q = base::Quote(kept);
  // base::Quote wraps the text in double quotes and escapes them inside;
  // the line keeps its own format, so only the escapes are wanted.
  std::string out = q.substr(1, q.size() - 2);
  if (cut) out += "…";
  return out;
}

}  // namespace vostrel::proxy
