// The bearer refresher: shortly before the bearer expires, swaps in a
// fresher one — first one that another program already wrote to disk, else
// (for an agent) one obtained through the agent's refresh token. The
// deployer's token is never refreshed here: `vostrel refresh` owns it, and
// the refresher only picks the result up from auth.json.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace vostrel::proxy {

class Proxy;

// Between two checks, and how long before its expiry a bearer is due:
// VOSTREL_BEARER_CHECK_MS (default 300s) and VOSTREL_BEARER_SKEW_MS (default
// 600s), through loadSettings.
inline constexpr std::chrono::milliseconds kBearerCheckInterval{300000};
inline constexpr std::chrono::milliseconds kBearerRefreshSkew{600000};
extern std::chrono::milliseconds bearerCheckInterval;
extern std::chrono::milliseconds bearerRefreshSkew;

// The expiry of a three-part bearer whose unpadded base64url payload holds a
// non-zero integer exp; nullopt for anything else.
std::optional<base::SystemTime> jwtExpiresAt(std::string_view bearer);
// The expiry is readable and now + skew is past it.
bool bearerDue(std::string_view bearer, base::SystemTime now, std::chrono::milliseconds skew);
// The candidate is another, non-empty bearer with a readable expiry, not due
// itself, and expiring later than current (or current has no readable one).
bool bearerIsBetter(std::string_view candidate, std::string_view current, base::SystemTime now,
                    std::chrono::milliseconds skew);

// Bearers on disk for an identity handle: for the deployer (empty handle) the
// tokens of auth.json with a readable expiry, access token first; for an
// agent the jwt of its credential file. Empty when nothing can be read.
std::vector<std::string> credentialsFromDisk(const std::string& handle);

// The failure counter of one refresher: failures are logged at the first
// and then every twelfth; a swap starts the count again.
class bearerRefreshState {
 public:
  bool shouldLog();
  void clear();

 private:
  std::mutex mu_;
  long count_ = 0;
};

// Counts a failure and logs "bearer refresh: <message>" when it is due.
void logBearerFailure(bearerRefreshState& state, std::string_view message);

// One check at base::now(); true when it swapped the bearer (and the
// upstream session).
bool refreshBearerOnce(Proxy& p, const base::Context& ctx, bearerRefreshState& state);

// Checks every bearerCheckInterval (taken now; the first check one interval
// from now) until ctx ends or the proxy stops its tasks. Returns at once.
void startBearerRefresher(Proxy& p, const base::Context& ctx);

}  // namespace vostrel::proxy
