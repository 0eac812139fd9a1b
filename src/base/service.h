// The service's public endpoint, shared by both programs so that the daemon's
// seat check, its usage text and the proxy fall back to the same place.
#pragma once

#include <string_view>

namespace vostrel::base {

inline constexpr std::string_view DefaultServiceBase = "https://vostrel.com";

}  // namespace vostrel::base
