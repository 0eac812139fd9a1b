// The liveness report: every 30 s the service is told which agent sessions
// run on this box, which agents could be brought back into listening, and
// whether the box can sign itself in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "daemon/boxauth.h"
#include "daemon/config.h"

namespace vostrel::daemon {

// How often the report goes out; tests shorten it.
extern std::chrono::milliseconds livenessInterval;

// The liveness task; returns when root is cancelled.
void reconcileLiveness(const base::Context& root, const config& cfg);

// One pass: list, refresh the bindings, then post the report. A failed
// listing or an unusable token skips the post without a log line.
void reportLivenessOnce(const base::Context& ctx, const config& cfg);

// The listening candidates for the live keys; nullopt (with a log line) when
// the session registry cannot be read.
std::optional<std::vector<std::string>> listeningSet(const std::vector<std::string>& keys,
                                                     const config& cfg);

// POST /api/presence/live {"sessions":[…],"listening":[…],"auth":{…}}:
// sessions always present, listening and auth only when known.
void postLiveness(const base::Context& ctx, const config& cfg, const std::string& token,
                  const std::vector<std::string>& keys,
                  const std::optional<std::vector<std::string>>& listening,
                  const std::optional<boxAuthReport>& auth);

}  // namespace vostrel::daemon
