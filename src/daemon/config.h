// The daemon's settings record, its build version, its timing settings and
// the choice of the service base URL.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/service.h"
#include "daemon/boxauth.h"

namespace vostrel::daemon {

// The build version, shared with the proxy (set in the top-level CMakeLists.txt).
inline constexpr std::string_view version = VOSTREL_VERSION;

// The service's public endpoint, used when neither a flag, the environment
// nor identity.json names one.
inline constexpr std::string_view defaultBaseURL = base::DefaultServiceBase;

// Settings record: built once before any task starts, never changed after,
// handed by reference to every component. Requests go through base::HttpDo
// and base::HttpOpenStream, which set their own deadline per request.
struct config {
  std::string baseURL;   // without a trailing "/"
  std::string handle;    // deployer handle, placed unescaped into the stream path
  std::string authPath;  // the deployer's auth.json
  std::chrono::milliseconds readDeadline{60000};  // idle limit of the actuator stream
  base::Logger log{"[vostreld] ", true};
  std::shared_ptr<boxAuth> auth = std::make_shared<boxAuth>();
};

// Timing settings with their defaults; tests shorten them. The running
// daemon takes the first two from VOSTRELD_RECONNECT_MS and
// VOSTRELD_READ_DEADLINE_MS (whole milliseconds) so that tests of the built
// program need not wait for the real values.
extern std::chrono::milliseconds reconnectFirst;  // 1 s, doubling
extern std::chrono::milliseconds reconnectMax;    // 30 s
extern std::chrono::milliseconds requestTimeout;  // 5 s: every one-shot service request

// Removes every trailing "/".
std::string trimSlash(std::string_view s);

// The base stamped in identity.json: trimmed, trailing "/" removed; empty when
// the file is missing (silently) or unreadable or malformed (with a plain
// line on standard error).
std::string identityBase(const std::string& identityPath);

// The flag value trimmed when non-empty, else identityBase, else the default;
// trailing "/" removed.
std::string resolveBase(std::string_view flagValue, const std::string& identityPath);

// Every request carries the deployer's bearer, so only https, or http to a
// loopback host, may be spoken. The error says why a base is refused.
base::Status checkBaseURL(std::string_view base);

}  // namespace vostrel::daemon
