// JSON-RPC 2.0 framing shared by the MCP server and client: one message per
// line, built and classified here.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace vostrel::mcp {

using base::Json;

// Lines end in "\n"; the JSON is compact.
std::string ResponseLine(const Json& id, Json result);
std::string ErrorLine(const Json& id, int code, std::string_view message);
// params is left out when null.
std::string NotificationLine(std::string_view method, Json params);
std::string RequestLine(const Json& id, std::string_view method, Json params);

struct Message {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  bool hasId = false;  // id holds a usable request id (string or number)
  Json id;
  std::string method;
  Json params;  // null when absent
  Json result;  // for a response: its result, null when it carried an error
  Json error;   // for a response: its error object, null when it carried a result
};

Message ClassifyMessage(const Json& j);

}  // namespace vostrel::mcp
