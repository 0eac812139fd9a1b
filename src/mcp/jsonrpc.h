// JSON-RPC 2.0 framing shared by the MCP server and client: one message per
// line, built and classified here.
//
// Received values are moved, never copied, and never walked recursively: a
// value nested as deep as the parser allows costs no stack here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::mcp {

using base::Json;

// A tool call's result object, or that object already encoded as compact
// JSON text on one line, written out as it came. A relay hands a large result
// on encoded, so that it is neither decoded nor encoded again on its way.
class ToolResult {
 public:
  // Implicit: a handler returns its result object.
  ToolResult(Json value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // text holds one JSON object without line breaks from byte `at` on (what
  // comes before is spare room a response may be built in); whoever makes
  // one has checked it.
  static ToolResult Encoded(std::string text, std::size_t at = 0);

  bool IsEncoded() const { return encoded_.has_value(); }
  // The result as a value; an encoded one is decoded.
  base::Result<Json> Value() &&;
  // The result as compact JSON text: an encoded one as it is.
  std::string Text() &&;

 private:
  friend std::string ResponseText(const Json& id, ToolResult result);
  ToolResult() = default;
  Json value_;
  std::optional<std::string> encoded_;
  std::size_t at_ = 0;
};

// A response message carrying result, as text without a line end.
std::string ResponseText(const Json& id, ToolResult result);

// Messages as JSON objects, for a batch's answer array.
Json ResponseMessage(Json id, Json result);
Json ErrorMessage(Json id, int code, std::string_view message);

// Lines end in "\n"; the JSON is compact.
std::string Line(const Json& message);
std::string ResponseLine(const Json& id, Json result);
std::string ErrorLine(const Json& id, int code, std::string_view message);
// params is left out when null.
std::string NotificationLine(std::string_view method, Json params);
std::string RequestLine(const Json& id, std::string_view method, Json params);

struct Message {
  // Response: an object without a method that carries a result or an error,
  // whether or not it is well formed; it is never answered.
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  bool hasId = false;  // id holds a usable request id (string or number)
  bool valid = false;  // for a response: "jsonrpc" 2.0, a usable id, exactly one of result and error
  Json id;
  std::string method;
  Json params;  // null when absent
  Json result;  // for a response: its result, null when it carried an error
  Json error;   // for a response: its error object, null when it carried a result
};

// Takes the message apart; its members are moved out of j.
Message ClassifyMessage(Json&& j);

}  // namespace vostrel::mcp
