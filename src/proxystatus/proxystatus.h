// The staleness probe: once at start-up the proxy asks the service which
// proxy version it publishes and, when that is newer than its own build,
// says so on standard error (a one-line hint for a small lag, a boxed
// warning for a large one). It never stops the proxy from serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace vostrel::proxystatus {

// Performs one request (the proxy's REST client, with its own overall limit).
using HttpClient = std::function<base::Result<base::HttpResponse>(const base::Context& ctx, base::HttpRequest req)>;
// Where the notice goes: standard error in the program.
using Writer = std::function<void(std::string_view text)>;

// Each of the probe's requests has this long.
extern std::chrono::milliseconds probeTimeout;  // 5s
// Longest body read.
inline constexpr std::size_t kProbeBodyMax = 1048576;

// Unless VOSTREL_SKIP_AUTOUPDATE is set or the version is empty or "dev":
// compares the server's version with version and writes the notice, if any.
void probeProxyStaleness(const base::Context& ctx, const HttpClient& client, const std::string& base,
                         const std::string& version, const Writer& write = nullptr);

// The server's version from /dl/manifest.json (proxy.version, else
// server_version), else from /health; empty when neither answers one.
std::string probeManifestVersion(const base::Context& ctx, const HttpClient& client, const std::string& base);
std::string probeServerVersion(const base::Context& ctx, const HttpClient& client, const std::string& base);
// GET url without credentials: the body of a 2xx answer, "status %d" otherwise.
base::Result<std::string> probeGetJSON(const base::Context& ctx, const HttpClient& client, const std::string& url);

// What to write when the server (its version text as sent) is ahead of own;
// empty when it is not.
std::string stalenessNotice(const std::string& own, const std::string& server);

struct semver {
  std::int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const semver&) const = default;
};
// "v2.198.0-rc1" reads as (2, 198, 0); parts that do not read count as 0.
semver parseSemver(std::string_view text);
// The leading digits of the trimmed text, or "0".
std::string leadingDigits(std::string_view text);
bool semverGreater(std::string_view a, std::string_view b);
// Minor versions a is ahead of b; a major version counts 1000.
std::int64_t minorDelta(std::string_view a, std::string_view b);

}  // namespace vostrel::proxystatus
