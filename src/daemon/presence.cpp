#include "daemon/presence.h"

#include "base/json.h"
#include "base/rest.h"
#include "base/strings.h"
#include "daemon/ack.h"
#include "daemon/token.h"

namespace vostrel::daemon {

std::string queryEscape(std::string_view s) { return base::QueryEscape(s); }

base::Result<base::HttpResponse> postPresence(const base::Context& ctx, const config& cfg,
                                              const std::string& token, std::string_view path,
                                              const base::Json& body) {
  return base::RestClient(requestTimeout)
      .Do(ctx, base::RestRequest("POST", cfg.baseURL + std::string(path), token,
                                 base::DumpJsonHTMLSafe(body)));
}

base::Result<bool> checkLeaseLanded(const base::Context& ctx, const config& cfg,
                                    const std::string& agent, const std::string& channel) {
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) return base::Fail(token.error());
  std::string url = cfg.baseURL + "/api/sessions/lease?handle=" + queryEscape(agent) +
                    "&channel=" + queryEscape(channel);
  auto resp =
      base::RestClient(requestTimeout).Do(ctx, base::RestRequest("GET", std::move(url), *token));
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
