// The pure helper of the tool relay; the relay itself is `Proxy::forward`.
#pragma once

#include <string>

#include "base/json.h"

namespace vostrel::proxy {

using base::Json;

// The channel named by a tool result: the `channel` member of the first text
// content item that parses as a JSON object with a non-empty one.
std::string channelFromResult(const Json* result);

}  // namespace vostrel::proxy
