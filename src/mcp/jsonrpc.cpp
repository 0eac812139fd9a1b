/*
 * Builds JSON-RPC 2.0 messages as compact JSON text and sorts received objects into requests,
 * notifications, responses and invalid messages. Every builder starts from envelope(), so each
 * message carries "jsonrpc":"2.0". ToolResult holds a tool result either as a value or as encoded
 * text that may have spare room in front. ResponseText writes the response head into that room, so
 * a large result is not copied. ClassifyMessage moves members out of the object it is given, so
 * the caller's Json is left emptied where those members were.
 */
#include "mcp/jsonrpc.h"

#include <algorithm>

namespace vostrel::mcp {

namespace {

Json envelope() {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  return j;
}

// The member's value moved out of j; null when absent.
Json take(Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end()) return Json();
  return std::move(*it);
}

}  // namespace

// at is clamped to the text's length, so an at past the end gives an empty tail instead of an
// out-of-range substring.
ToolResult ToolResult::Encoded(std::string text, std::size_t at) {
  ToolResult r;
  r.encoded_ = std::move(text);
  r.at_ = std::min(at, r.encoded_->size());
  return r;
}

// A value result is moved out. An encoded one is parsed from at_ on, so the spare room in front is
// never parsed.
base::Result<Json> ToolResult::Value() && {
  if (!encoded_) return std::move(value_);
  return base::ParseJson(std::string_view(*encoded_).substr(at_));
}

std::string ToolResult::Text() && {
  if (!encoded_) return base::DumpJson(value_);
  // Erasing the spare room hands back the same buffer, so the tail is not copied.
  encoded_->erase(0, at_);
  return std::move(*encoded_);
}

std::string ResponseText(const Json& id, ToolResult result) {
  // For id 7 the head is {"jsonrpc":"2.0","id":7,"result": at 33 bytes.
  std::string head = R"({"jsonrpc":"2.0","id":)" + base::DumpJson(id) + R"(,"result":)";
  // The in-place path needs at least head.size() spare bytes. With at_ 40 and the 33-byte head:
  // from is 7, bytes 7 to 39 become the head, the first 7 are erased and "}" is appended. With
  // fewer spare bytes the result is copied below.
  if (result.encoded_ && result.at_ >= head.size()) {
    // Built where the result already lies: a large result is not copied
    // into a new string.
    std::string& text = *result.encoded_;
    std::size_t from = result.at_ - head.size();
    // Replacing a span with one of equal length leaves the result bytes where they are.
    text.replace(from, head.size(), head);
    text.erase(0, from);
    text.push_back('}');
    return std::move(text);
  }
  std::string body = std::move(result).Text();
  std::string out;
  // One allocation and one copy of a result that may be large, with room
  // for the line end.
  out.reserve(head.size() + body.size() + 2);
  out.append(head).append(body).push_back('}');
  return out;
}

Json ResponseMessage(Json id, Json result) {
  Json j = envelope();
  j["id"] = std::move(id);
  j["result"] = std::move(result);
  return j;
}

Json ErrorMessage(Json id, int code, std::string_view message) {
  Json j = envelope();
  j["id"] = std::move(id);
  j["error"] = Json{{"code", code}, {"message", std::string(message)}};
  return j;
}

std::string Line(const Json& message) {
  std::string s = base::DumpJson(message);
  s.push_back('\n');
  return s;
}

std::string ResponseLine(const Json& id, Json result) { return Line(ResponseMessage(id, std::move(result))); }

std::string ErrorLine(const Json& id, int code, std::string_view message) {
  return Line(ErrorMessage(id, code, message));
}

std::string NotificationLine(std::string_view method, Json params) {
  Json j = envelope();
  j["method"] = std::string(method);
  // A null params is left out, so SetTools' list_changed notification becomes just the envelope
  // and the method.
  if (!params.is_null()) j["params"] = std::move(params);
  return Line(j);
}

std::string RequestLine(const Json& id, std::string_view method, Json params) {
  Json j = envelope();
  j["id"] = id;
  j["method"] = std::string(method);
  if (!params.is_null()) j["params"] = std::move(params);
  return Line(j);
}

Message ClassifyMessage(Json&& j) {
  Message m;
  // A scalar or an array stays Invalid with no id.
  if (!j.is_object()) return m;
  auto idIt = j.find("id");
  bool idPresent = idIt != j.end();
  // An id that is null, a bool, an object or an array leaves hasId false. idPresent still tells
  // such a message from a notification.
  if (idPresent && (idIt->is_string() || idIt->is_number())) {
    m.hasId = true;
    m.id = std::move(*idIt);
  }
  auto ver = j.find("jsonrpc");
  bool v2 = ver != j.end() && ver->is_string() && ver->get_ref<const std::string&>() == "2.0";
  auto meth = j.find("method");
  bool hasResult = j.contains("result");
  bool hasError = j.contains("error");
  // Any object without a method but with a result or an error counts as a Response, even when
  // malformed. valid is false, for example, when it carries both a result and an error.
  if (meth == j.end() && (hasResult || hasError)) {
    m.kind = Message::Kind::Response;
    m.valid = v2 && m.hasId && hasResult != hasError;
    m.result = take(j, "result");
    m.error = take(j, "error");
    return m;
  }
  if (!v2) return m;
  if (auto p = j.find("params"); p != j.end()) {
    // Scalar params make the message Invalid.
    if (!p->is_object() && !p->is_array()) return m;
    m.params = std::move(*p);
  }
  if (meth != j.end()) {
    if (!meth->is_string()) return m;
    m.method = std::move(meth->get_ref<std::string&>());
    // A method with an id that is present but unusable is left Invalid, so it is answered with
    // Invalid Request and no usable id.
    if (!idPresent) m.kind = Message::Kind::Notification;
    else if (m.hasId) m.kind = Message::Kind::Request;
  }
  return m;
}

}  // namespace vostrel::mcp
