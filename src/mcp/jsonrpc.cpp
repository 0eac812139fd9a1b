#include "mcp/jsonrpc.h"

namespace vostrel::mcp {

namespace {

std::string line(const Json& j) {
  std::string s = base::DumpJson(j);
  s.push_back('\n');
  return s;
}

Json envelope() {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  return j;
}

}  // namespace

std::string ResponseLine(const Json& id, Json result) {
  Json j = envelope();
  j["id"] = id;
  j["result"] = std::move(result);
  return line(j);
}

std::string ErrorLine(const Json& id, int code, std::string_view message) {
  Json j = envelope();
  j["id"] = id;
  j["error"] = Json{{"code", code}, {"message", std::string(message)}};
  return line(j);
}

std::string NotificationLine(std::string_view method, Json params) {
  Json j = envelope();
  j["method"] = std::string(method);
  if (!params.is_null()) j["params"] = std::move(params);
  return line(j);
}

std::string RequestLine(const Json& id, std::string_view method, Json params) {
  Json j = envelope();
  j["id"] = id;
  j["method"] = std::string(method);
  if (!params.is_null()) j["params"] = std::move(params);
  return line(j);
}

Message ClassifyMessage(const Json& j) {
  Message m;
  if (!j.is_object()) return m;
  auto idIt = j.find("id");
  bool idPresent = idIt != j.end();
  if (idPresent && (idIt->is_string() || idIt->is_number())) {
    m.hasId = true;
    m.id = *idIt;
  }
  auto ver = j.find("jsonrpc");
  if (ver == j.end() || !ver->is_string() || ver->get<std::string>() != "2.0") return m;
  if (auto p = j.find("params"); p != j.end()) {
    if (!p->is_object() && !p->is_array()) return m;
    m.params = *p;
  }
  if (auto meth = j.find("method"); meth != j.end()) {
    if (!meth->is_string()) return m;
    m.method = meth->get<std::string>();
    if (!idPresent) m.kind = Message::Kind::Notification;
    else if (m.hasId) m.kind = Message::Kind::Request;
    return m;
  }
  auto res = j.find("result");
  auto err = j.find("error");
  if (m.hasId && ((res != j.end()) != (err != j.end()))) {
    m.kind = Message::Kind::Response;
    if (res != j.end()) m.result = *res;
    else m.error = *err;
  }
  return m;
}

}  // namespace vostrel::mcp
