// Session control's warnings: one line on standard error beginning
// "[spawn] warning: ". They never carry a token.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace vostrel::spawn {

inline const base::Logger& warnLog() {
  static const base::Logger log("[spawn] warning: ", false);
  return log;
}

template <typename... Args>
void warnf(fmt::format_string<Args...> f, Args&&... args) {
  warnLog().Print(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vostrel::spawn
