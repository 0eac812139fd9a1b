// The check-in: the briefing that set_identity answers with (deployer,
// office, home channel, project, trust badge, backpack), built from three
// reads of the service and the agent's credential file, and the identity
// caches it leaves behind (the workspace project for project-scoped calls
// and heartbeats, the trust profile for join_channel).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/rest.h"

namespace vostrel::proxy {

class Proxy;

// What the check-in keeps, all text, all empty at start.
struct identityCaches {
  std::string deployerName{};
  std::string homeChannel{};
  std::string officeChannel{};  // the home channel when the service names none
  std::string workspaceRepo{};  // overrides the git-remote project when set
  std::string workspacePrefix{};
  std::string trustProfile{};   // raw JSON text, exactly as the service sent it
};

bool operator==(const identityCaches& a, const identityCaches& b);

// The identity service's origin, where the badge is read
// (GET <identityOrigin>/api/catchup/<id>). A setting of the build: no
// environment variable moves it, since the agent's bearer travels there.
extern std::string identityOrigin;
// Each read of a check-in has this long.
extern std::chrono::milliseconds identityFetchTimeout;  // 3s
// Longest body read; a longer one is cut and then fails to decode.
inline constexpr std::size_t kIdentityBodyMax = 1 << 20;

// GET url under bearer through client: the body of a 2xx answer (cut at
// kIdentityBodyMax); "status %d" for any other.
base::Result<std::string> getIdentityJSON(const base::Context& ctx, const base::RestClient& client,
                                          const std::string& url, const std::string& bearer);

// The bodies of a check-in's three reads; nullopt for a read that failed or
// was not made.
struct checkinReads {
  std::optional<std::string> deployer;  // GET <base>/api/deployer/<deployer id>
  std::optional<std::string> catchup;   // GET <identityOrigin>/api/catchup/<id>
  std::optional<std::string> profile;   // GET <base>/api/identity/<id>
};

// The check-in text from the reads and the record (whose workspace fields the
// caller filled). Sets the record's deployer fields and trust profile from
// what decodes; a body that does not decode adds nothing. The text is empty
// or begins with a newline.
std::string checkinText(const checkinReads& reads, identityCaches& record);

// The check-in of set_identity: reads the credential and the service under
// bearer, replaces the proxy's caches whole, and returns the text. Never fails.
std::string fetchIdentityBackpack(Proxy& p, const base::Context& ctx, const std::string& bearer,
                                  const std::string& id, const std::string& deployerId);

// Start-up: the workspace of the connected identity's credential, when it
// names one (the other caches stay as they are).
void seedWorkspaceFromCredential(Proxy& p, const std::string& id);

// join_channel without a trust_profile of its own gets the cached one, as a
// JSON string. Every other call is left alone.
void injectTrustProfile(const std::string& cached, const std::string& name, base::Json& args);

}  // namespace vostrel::proxy
