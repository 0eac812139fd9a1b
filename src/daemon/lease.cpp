#include "daemon/lease.h"

#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/ack.h"
#include "daemon/token.h"

namespace vostrel::daemon {

std::string queryEscape(std::string_view s) { return base::QueryEscape(s); }

base::Result<base::HttpResponse> postPresence(const base::Context& ctx, const config& cfg,
                                              const std::string& token, std::string_view path,
                                              const base::Json& body) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = cfg.baseURL + std::string(path);
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = base::DumpJsonHTMLSafe(body);
  req.timeout = requestTimeout;
  return base::HttpDo(ctx, req);
}

base::Result<bool> checkLeaseLanded(const base::Context& ctx, const config& cfg,
                                    const std::string& agent, const std::string& channel) {
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) return base::Fail(token.error());
  base::HttpRequest req;
  req.url = cfg.baseURL + "/api/sessions/lease?handle=" + queryEscape(agent) +
            "&channel=" + queryEscape(channel);
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.timeout = requestTimeout;
  auto resp = base::HttpDo(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(base::Errorf("lease check HTTP {}", resp->status));
  auto body = base::ParseJson(resp->body);
  if (!body) return base::Fail(base::Wrap(body.error(), "lease check: decode reply"));
  if (body->is_null()) return false;
  if (!body->is_object())
    return base::Fail(base::Error("lease check: decode reply: not a JSON object"));
  auto live = body->find("live");
  if (live == body->end() || live->is_null()) return false;
  if (!live->is_boolean())
    return base::Fail(base::Error("lease check: decode reply: live is not a boolean"));
  return live->get<bool>();
}

}  // namespace vostrel::daemon
