#include "daemon/ack.h"

#include "base/http.h"
#include "base/json.h"
#include "daemon/token.h"

namespace vostrel::daemon {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string htmlSafeJson(std::string text) {
  replaceAll(text, "<", "\\u003c");
  replaceAll(text, ">", "\\u003e");
  replaceAll(text, "&", "\\u0026");
  replaceAll(text, "\u2028", "\\u2028");
  replaceAll(text, "\u2029", "\\u2029");
  return text;
}

std::string encodeAck(const Ack& a) {
  base::Json j;
  j["id"] = a.ID;
  j["status"] = a.Status;
  j["exit_code"] = a.ExitCode;
  j["tail"] = a.Tail;
  return htmlSafeJson(base::DumpJson(j));
}

void postAck(const base::Context& root, const config& cfg, const Ack& ack) {
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) {
    if (base::Is(token.error(), errTokenExpired)) {
      cfg.log.Printf("ack id={} DROPPED: {}", ack.ID, errTokenExpired.text);
    } else {
      cfg.log.Printf("ack id={} DROPPED: bearer read: {}", ack.ID, token.error());
    }
    return;
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = cfg.baseURL + "/api/actuator/ack";
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  req.body = encodeAck(ack);
  req.timeout = requestTimeout;
  auto resp = base::HttpDo(root, req);
  if (!resp) {
    cfg.log.Printf("ack id={} POST failed: {}", ack.ID, resp.error());
    return;
  }
  if (resp->status < 200 || resp->status > 299) {
    cfg.log.Printf("ack id={} rejected: HTTP {}", ack.ID, resp->status);
  }
}

}  // namespace vostrel::daemon
