// The tool-set poller: checks the upstream catalogue at a fixed cadence,
// rebuilds the local tool set when the names changed (the local server then
// tells Claude Code to list again), and reopens the upstream session when
// listing fails.
#pragma once

#include <chrono>

#include "base/context.h"

namespace vostrel::proxy {

class Proxy;

extern std::chrono::milliseconds toolPollInterval;  // 30s

// One check. A reconnect is guarded by the identity and bearer the check
// started with, and a listed set is installed only while the session it was
// listed on is current, so a newer set_identity or refresh always wins.
void refreshToolsOnce(Proxy& p, const base::Context& ctx);

// Runs refreshToolsOnce every toolPollInterval (the first one interval from
// now) until ctx ends or the proxy stops its tasks. Returns at once.
void startToolRefreshPoller(Proxy& p, const base::Context& ctx);

}  // namespace vostrel::proxy
