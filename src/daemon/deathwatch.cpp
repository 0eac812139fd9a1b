/*
 * Watches for spawn sessions that vanish and reports each confirmed death to the service.
 * deathWatch runs deathWatchOnce on a fixed interval and carries the key set from one pass to the
 * next. Each pass lists sessions through listSessionsFn, lets deathWatchStep compare that listing
 * with the previous set and probe vanished keys through hasSessionFn, and posts the confirmed ones
 * with the deployer's bearer. The set returned by a pass must be fed to the next, or every listed
 * session would look new again.
 */
#include "daemon/deathwatch.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/ticker.h"
#include "daemon/presence.h"
#include "daemon/redact.h"
#include "daemon/token.h"

namespace vostrel::daemon {

std::chrono::milliseconds deathWatchInterval{2000};

// Duplicate keys in the listing collapse into one entry.
keySet toSet(const std::vector<std::string>& keys) { return keySet(keys.begin(), keys.end()); }

deathStep deathWatchStep(const keySet& baseline,
                         const std::optional<std::vector<std::string>>& current,
                         const std::function<goneProbe(const std::string&)>& probe) {
  // A failed listing keeps the old baseline, so a key that vanished meanwhile is still caught on
  // the next good listing.
  if (!current) return {baseline, {}};
  deathStep step{toSet(*current), {}};
  // Only keys in the baseline but missing from the listing are probed; keys new in the listing are
  // not.
  for (const auto& key : baseline) {
    if (step.baseline.contains(key)) continue;
    goneProbe p = probe(key);
    // Both flags are needed: a probe that is gone but not definite, or definite but alive, reports
    // nothing, and the key is still dropped from the baseline.
    if (p.gone && p.definite) step.gone.push_back(key);
  }
  return step;
}

void postDeath(const base::Context& ctx, const config& cfg, const std::string& token,
               const std::string& key) {
  base::Json body;
  body["session"] = key;
  auto resp = postPresence(ctx, cfg, token, "/api/presence/death", body);
  if (!resp) {
    cfg.log.Printf("death push POST failed for {}: {}", logText(key), logText(resp.error()));
  } else if (resp->status != 200) {
    cfg.log.Printf("death push rejected for {}: HTTP {}", logText(key), resp->status);
  } else {
    cfg.log.Printf("death pushed: {} went absent (confirmed gone)", logText(key));
  }
}

keySet deathWatchOnce(const base::Context& ctx, const config& cfg, const keySet& baseline) {
  deathStep step = deathWatchStep(baseline, listSessionsFn(ctx),
                                  [&](const std::string& key) { return hasSessionFn(ctx, key); });
  // The token is read only when there is a death to report, so quiet passes never open the auth
  // file.
  if (step.gone.empty()) return step.baseline;
  // Without a usable token this pass's deaths are dropped; the service
  // still learns from the next liveness report.
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) return step.baseline;
  // Keys are posted one by one; a failed post is logged and neither retried nor stops the later
  // keys.
  for (const auto& key : step.gone) postDeath(ctx, cfg, *token, key);
  return step.baseline;
}

void deathWatch(const base::Context& root, const config& cfg) {
  cfg.log.Printf(
      "deathwatch: watching for vanished spawn-* sessions every {} (event-immediate death, "
      "VSR-748)",
      base::FormatDuration(deathWatchInterval));
  // The first pass starts from an empty baseline, so it only records the current sessions and
  // reports nothing.
  keySet baseline;
  // The baseline is captured by reference, so each pass's result becomes the next pass's input
  // until root is cancelled.
  base::RunEvery(root, deathWatchInterval, [&] { baseline = deathWatchOnce(root, cfg, baseline); });
}

}  // namespace vostrel::daemon
