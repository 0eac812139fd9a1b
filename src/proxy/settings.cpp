/*
 * Fills the proxy's namespace-level timing values from the environment in one pass, each with its
 * own default and the caller's warn sink. Three of them go through trimmedMillis, which strips
 * surrounding white space before base::MillisSetting parses the value; the rest use
 * base::EnvMillis. Every load rewrites every value, so an unset variable restores its default.
 */
#include "proxy/settings.h"

#include <chrono>

#include "base/env.h"
#include "base/strings.h"
#include "proxy/feeds.h"
#include "proxy/inbox.h"
#include "proxy/lease.h"
#include "proxy/refresher.h"
#include "proxy/tail/background.h"
#include "proxy/tail/tail.h"

namespace vostrel::proxy {

namespace {

std::chrono::milliseconds trimmedMillis(const char* name, std::chrono::milliseconds def, const SettingWarn& warn) {
  return base::MillisSetting(name, base::TrimSpace(base::Getenv(name)), def, warn);
}

}  // namespace

void loadSettings(const SettingWarn& warn) {
  dmReadDeadline = base::EnvMillis("VOSTREL_DM_READ_DEADLINE_MS", kDMReadDeadline, warn);
  feedReadDeadline = base::EnvMillis("VOSTREL_FEED_READ_DEADLINE_MS", kFeedReadDeadline, warn);
  leaseInterval = base::EnvMillis("VOSTREL_LEASE_INTERVAL_MS", kLeaseInterval, warn);
  bearerCheckInterval = trimmedMillis("VOSTREL_BEARER_CHECK_MS", kBearerCheckInterval, warn);
  bearerRefreshSkew = trimmedMillis("VOSTREL_BEARER_SKEW_MS", kBearerRefreshSkew, warn);
  tail::staleClose = base::EnvMillis("VOSTREL_ORACLE_STALE_MS", tail::kStaleClose, warn);
  tail::bgTaskCap = trimmedMillis("VOSTREL_BG_TASK_CAP_MS", tail::kBgTaskCap, warn);
}

}  // namespace vostrel::proxy
