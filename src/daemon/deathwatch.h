// The death watch: every 2 s, the spawn sessions tmux lists are compared
// with the previous pass, and each one that vanished and that tmux confirms
// is gone is reported to the service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/config.h"
#include "daemon/tmuxlist.h"

namespace vostrel::daemon {

// How often the watch looks; tests shorten it.
extern std::chrono::milliseconds deathWatchInterval;

using keySet = std::set<std::string>;

// The death-watch task; returns when root is cancelled.
void deathWatch(const base::Context& root, const config& cfg);

// One pass: lists, compares with the baseline, reports confirmed deaths.
// Returns the next baseline.
keySet deathWatchOnce(const base::Context& ctx, const config& cfg, const keySet& baseline);

struct deathStep {
  keySet baseline;
  std::vector<std::string> gone;  // confirmed gone, to be reported
};
// Without a listing the baseline stays and nothing is reported. Otherwise
// each key of the baseline missing from current is probed; only a definite
// "gone" is reported, and current becomes the baseline whatever the probes
// said, so a key is never probed twice.
deathStep deathWatchStep(const keySet& baseline,
                         const std::optional<std::vector<std::string>>& current,
                         const std::function<goneProbe(const std::string&)>& probe);

keySet toSet(const std::vector<std::string>& keys);

// POST /api/presence/death {"session": key}; one log line either way.
void postDeath(const base::Context& ctx, const config& cfg, const std::string& token,
               const std::string& key);

}  // namespace vostrel::daemon
