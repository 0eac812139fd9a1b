// Keeps the deployer's token warm by running `vostrel refresh` shortly before
// it expires, and records whether the box can still sign itself in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/config.h"

namespace vostrel::daemon {

// Timings; tests shorten them.
extern std::chrono::seconds heartbeatLead;            // 5 min before expiry
extern std::chrono::milliseconds heartbeatMinWait;    // 1 s
extern std::chrono::milliseconds heartbeatMaxWait;    // 55 min
extern std::chrono::milliseconds heartbeatUnreadableWait;  // 30 min
extern std::chrono::milliseconds heartbeatFailWait;   // 15 min
extern std::chrono::milliseconds refreshDeadline;     // 60 s

// What one run of the tool gave: its combined output and, when it failed
// (non-zero exit, start failure, kill), why.
struct refreshRun {
  std::string output;
  std::optional<base::Error> err;
};
using refreshRunner =
    std::function<refreshRun(const base::Context&, const std::string& tool, const std::string& authPath)>;
// Default: `TOOL refresh` with HOME set to the home that holds auth.json.
extern refreshRunner refreshFn;

// The keep-warm task: returns when ctx is cancelled, or at once without the tool.
void refreshHeartbeat(const base::Context& ctx, const config& cfg);

// Lead before expiry, clamped to [1 s, 55 min]; 30 min when the expiry is unreadable.
std::chrono::milliseconds heartbeatWait(const std::string& authPath, base::SystemTime now);

std::vector<std::string> heartbeatRefreshEnv(const std::string& authPath);
std::string homeFromAuthPath(const std::string& authPath);

// nullopt when the box can sign itself in, else the reason it cannot.
std::optional<std::string> verifyRefreshedAuth(const std::string& authPath);

std::string heartbeatRefreshFailMsg(const std::optional<base::Error>& err, std::string_view output);
std::string boxAuthRefreshDetail(const std::optional<base::Error>& err, std::string_view output);
// One redacted line summing up the tool's output: its last non-blank line
// without the product prefix, a body after an HTTP status, or control bytes.
std::string refreshFailureLine(std::string_view output);

// False when the HTTP-status pattern does not compile; main stops at start then.
bool refreshPatternCompiled();

}  // namespace vostrel::daemon
