#pragma once

#include <string_view>

#include "base/log.h"

namespace vostrel::proxy {

// The warning of a proxy setting out of range (base::EnvMillis). Settings are
// read while the program loads, before the proxy's logger may exist: this line
// makes its own.
inline void settingWarning(std::string_view line) { base::Logger("[vostrel-proxy] ", false).Print(line); }

}  // namespace vostrel::proxy
