/*
 * Compares this proxy's version with the one the service advertises and, when the service is
 * newer, prints a notice to the terminal. probeProxyStaleness reads the version from
 * /dl/manifest.json, taking the proxy version before server_version, and otherwise from the
 * version in /health. Each GET runs under probeTimeout with a body limited to kProbeBodyMax, and
 * any failure yields an empty version, which means no notice. Versions are parsed by parseSemver,
 * and stalenessNotice picks a one-line or block notice from the minor-version distance.
 */
#include "proxystatus/proxystatus.h"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/env.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/strings.h"

namespace vostrel::proxystatus {

std::chrono::milliseconds probeTimeout{5000};

namespace {

// The server's version reaches the user's terminal: escaped, and bounded.
constexpr std::size_t kShownVersionMax = 64;

// Versions longer than 64 bytes are cut at a UTF-8 boundary and end in "…"; the rest is escaped by
// base::Quote.
std::string shownVersion(std::string_view v) {
  bool cut = v.size() > kShownVersionMax;
  std::string q = base::Quote(cut ? base::TruncateUTF8(v, kShownVersionMax) : std::string(v));
  // Drops the first and last characters of the quoted text and keeps only the escaped contents.
  return q.substr(1, q.size() - 2) + (cut ? "…" : "");
}

std::string trimSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Go's strconv.Atoi: optional sign, base-10 digits, in range; else 0.
std::int64_t atoiOrZero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::int64_t saturate(bool overflow, std::int64_t v, bool positive) {
  if (!overflow) return v;
  return positive ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// On overflow the result saturates in the direction of the true difference: a = INT64_MIN, b = 1
// gives INT64_MIN.
std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  bool overflow = __builtin_sub_overflow(a, b, &r);
  return saturate(overflow, r, a >= b);
}

}  // namespace

// Used for the patch part, so "3-rc1" gives "3" and a part with no leading digit gives "0".
std::string leadingDigits(std::string_view text) {
  std::string t = base::TrimSpace(text);
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  return n == 0 ? "0" : t.substr(0, n);
}

// "v1.4.2-beta" parses as 1, 4, 2. Major and minor must be whole numbers, so "1x.2" has major 0.
// "2" sets only major, and the other fields keep the values a default-constructed semver has.
semver parseSemver(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.starts_with('v')) t.erase(0, 1);
  semver v;
  auto dot1 = t.find('.');
  v.major = atoiOrZero(base::TrimSpace(std::string_view(t).substr(0, dot1)));
  if (dot1 == std::string::npos) return v;
  auto rest = std::string_view(t).substr(dot1 + 1);
  auto dot2 = rest.find('.');
  v.minor = atoiOrZero(base::TrimSpace(rest.substr(0, dot2)));
  if (dot2 == std::string_view::npos) return v;
  v.patch = atoiOrZero(leadingDigits(rest.substr(dot2 + 1)));
  return v;
}

bool semverGreater(std::string_view a, std::string_view b) { return parseSemver(a) > parseSemver(b); }

// Different majors count 1000 per major: 2.0 against 1.9 gives 1000. Within one major it is the
// minor difference: 1.7 against 1.4 gives 3.
std::int64_t minorDelta(std::string_view a, std::string_view b) {
  semver x = parseSemver(a), y = parseSemver(b);
  if (x.major != y.major) {
    std::int64_t d = sub(x.major, y.major);
    std::int64_t r = 0;
    bool overflow = __builtin_mul_overflow(d, std::int64_t{1000}, &r);
    return saturate(overflow, r, d > 0);
  }
  return sub(x.minor, y.minor);
}

std::string stalenessNotice(const std::string& own, const std::string& server) {
  // No notice unless the server's version is strictly greater than the proxy's.
  if (!semverGreater(server, own)) return "";
  std::int64_t delta = minorDelta(server, own);
  std::string shown = shownVersion(server);
  // More than two minors behind gives the block notice: server 1.5 against proxy 1.2 is 3. A
  // distance of 1.4 against 1.2, or a newer patch only, gives the one-line notice.
  if (delta > 2) {
    return fmt::format(
        "\n[vostrel] proxy {} minors behind server (degraded-WARN — still serving)\n"
        "[vostrel]   local proxy: v{}\n"
        "[vostrel]   live server (/dl manifest): v{}\n"
        "[vostrel] MCP tool catalog may not match server contract.\n"
        "[vostrel] Run: vostrel update\n"
        "[vostrel] then restart your Claude Code session.\n\n",
        delta, own, shown);
  }
  return fmt::format(
      "[vostrel] proxy v{} is behind server v{} — restart your session to pick up new tools (or run 'vostrel "
      "update' then restart)\n",
      own, shown);
}

// The body is truncated to kProbeBodyMax instead of failing, and any status outside 2xx becomes an
// error such as "status 404".
base::Result<std::string> probeGetJSON(const base::Context& ctx, const HttpClient& client, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.maxBody = kProbeBodyMax;
  req.truncateBody = true;
  auto resp = client(ctx.WithTimeout(probeTimeout), std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Fail(base::Errorf("status {}", resp->status));
  return std::move(resp->body);
}

std::string probeServerVersion(const base::Context& ctx, const HttpClient& client, const std::string& base) {
  auto body = probeGetJSON(ctx, client, trimSlashes(base) + "/health");
  // An unreachable health endpoint, a body that is not a JSON object or an unreadable version all
  // give "".
  if (!body) return "";
  auto j = base::ParseJsonObject(*body);
  std::string version;
  if (!j || !base::ReadJsonFields(*j, {{"version", &version}})) return "";
  return version;
}

std::string probeManifestVersion(const base::Context& ctx, const HttpClient& client, const std::string& base) {
  if (auto body = probeGetJSON(ctx, client, trimSlashes(base) + "/dl/manifest.json")) {
    if (auto j = base::ParseJsonObject(*body)) {
      std::string server, proxy;
      auto st = base::ReadJsonFields(
          *j, {{"server_version", &server},
               {"proxy", [&](const base::Json& p) { return base::ReadJsonFields(p, {{"version", &proxy}}); }}});
      // proxy.version wins over server_version. A failed fetch, a bad body or two empty fields
      // fall back to /health.
      if (st && !proxy.empty()) return proxy;
      if (st && !server.empty()) return server;
    }
  }
  return probeServerVersion(ctx, client, base);
}

void probeProxyStaleness(const base::Context& ctx, const HttpClient& client, const std::string& base,
                         const std::string& version, const Writer& write) {
  // Any non-empty value of the variable turns the check off.
  if (!base::Getenv("VOSTREL_SKIP_AUTOUPDATE").empty()) return;
  // No check without a comparable version: an empty or "dev" version is never parsed.
  if (version.empty() || version == "dev") return;
  std::string server = probeManifestVersion(ctx, client, base);
  if (server.empty()) return;
  std::string notice = stalenessNotice(version, server);
  if (notice.empty()) return;
  // Without a writer the notice goes through an unprefixed logger.
  if (write) {
    write(notice);
  } else {
    base::Logger("", false).Print(notice);
  }
}

}  // namespace vostrel::proxystatus
