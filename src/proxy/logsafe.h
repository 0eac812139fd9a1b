// Outside text inside the proxy's log lines: control bytes shown escaped (a
// line break cannot forge a line) and cut to a bounded length, as both
// programs write it.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace vostrel::proxy {

inline std::string logSafe(std::string_view s) { return base::LogValue(s); }

// The warning of a setting out of range (base::EnvMillis). Settings are read
// while the program loads, before the proxy's logger may exist: this line
// makes its own.
inline void settingWarning(std::string_view line) { base::Logger("[vostrel-proxy] ", false).Print(line); }

}  // namespace vostrel::proxy
