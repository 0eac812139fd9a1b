#include "daemon/liveness.h"

#include <map>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/ticker.h"
#include "daemon/presence.h"
#include "daemon/redact.h"
#include "daemon/slots.h"
#include "daemon/tmuxlist.h"
#include "daemon/token.h"
#include "spawn/listening.h"

namespace vostrel::daemon {

std::chrono::milliseconds livenessInterval{30000};

std::optional<std::vector<std::string>> listeningSet(const std::vector<std::string>& keys,
                                                     const config& cfg) {
  auto reg = loadRegistryFn();
  if (!reg) {
    cfg.log.Printf(
        "listening: registry unreadable ({}) — not reporting a listening set this pass (existing "
        "claims ride "
        "their TTL)",
        logText(reg.error()));
    return std::nullopt;
  }
  std::map<std::string, bool> live;
  for (const auto& k : keys) live[k] = true;
  return spawn::ListeningCandidates(*reg, live, now());
}

void postLiveness(const base::Context& ctx, const config& cfg, const std::string& token,
                  const std::vector<std::string>& keys,
                  const std::optional<std::vector<std::string>>& listening,
                  const std::optional<boxAuthReport>& auth) {
  base::Json body = base::Json::object();
  body["sessions"] = base::Json::array();
  for (const auto& k : keys) body["sessions"].push_back(k);
  if (listening) {
    body["listening"] = base::Json::array();
    for (const auto& k : *listening) body["listening"].push_back(k);
  }
  if (auth) {
    base::Json a;
    a["state"] = auth->state;
    if (!auth->detail.empty()) a["detail"] = auth->detail;
    body["auth"] = a;
  }
  auto resp = postPresence(ctx, cfg, token, "/api/presence/live", body);
  if (!resp) {
    cfg.log.Printf("liveness report POST failed: {}", logText(resp.error()));
  } else if (resp->status != 200) {
    cfg.log.Printf("liveness report rejected: HTTP {}", resp->status);
  }
}

void reportLivenessOnce(const base::Context& ctx, const config& cfg) {
  auto keys = listSessionsFn(ctx);
  if (!keys) return;
  // Before the token is read: the bindings age whether or not the post can go.
  spawn::BindingRefresh refreshed = refreshBindingsFn(ctx);
  if (refreshed.Failed > 0) {
    cfg.log.Printf(
        "liveness: {} session binding(s) could not be refreshed — those agents' bindings are aging "
        "(see "
        "refresh_failed_at in the registry)",
        refreshed.Failed);
  }
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) return;
  auto listening = listeningSet(*keys, cfg);
  std::optional<boxAuthReport> auth = cfg.auth ? cfg.auth->report() : std::nullopt;
  postLiveness(ctx, cfg, *token, *keys, listening, auth);
}

void reconcileLiveness(const base::Context& root, const config& cfg) {
  cfg.log.Printf("liveness: reporting live tmux set every {} (presence reconcile, VSR-581)",
                 base::FormatDuration(livenessInterval));
  base::RunEvery(root, livenessInterval, [&] { reportLivenessOnce(root, cfg); });
}

}  // namespace vostrel::daemon
