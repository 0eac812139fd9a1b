// The proxy's timing settings, read from the environment once, at start,
// before any component that uses them runs (as the daemon's main reads its
// own). Each keeps its own parse rule and default; a value above
// base::kMaxSettingMillis keeps the default, and warn gets a line saying so.
//
// The timings stay namespace-level beside the components that use them, so a
// test can shorten them; a test of a setting itself sets the variable, then
// loads.
//
//   VOSTREL_DM_READ_DEADLINE_MS    dmReadDeadline       60s
//   VOSTREL_FEED_READ_DEADLINE_MS  feedReadDeadline     1m15s
//   VOSTREL_LEASE_INTERVAL_MS      leaseInterval        20s
//   VOSTREL_BEARER_CHECK_MS        bearerCheckInterval  5m    (trimmed)
//   VOSTREL_BEARER_SKEW_MS         bearerRefreshSkew    10m   (trimmed)
//   VOSTREL_ORACLE_STALE_MS        tail::staleClose     1m30s
//   VOSTREL_BG_TASK_CAP_MS         tail::bgTaskCap      1h    (trimmed)
//
// Untrimmed values are read as base::EnvInt reads them; trimmed ones first
// lose surrounding white space. Unset, unparsable, zero or negative values
// give the default.
#pragma once

#include <functional>
#include <string_view>

namespace vostrel::proxy {

using SettingWarn = std::function<void(std::string_view)>;

void loadSettings(const SettingWarn& warn = {});

}  // namespace vostrel::proxy
