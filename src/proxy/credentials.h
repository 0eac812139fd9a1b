// What the proxy acts as towards the service: the service's base URL, the
// product home with the deployer's and the agents' credential files, agent
// tokens (refreshed, else issued against the deployer's token), the identity
// claims of a token, and start-up's choice of its first bearer.
//
// The credential files belong to the `vostrel` tool; the proxy only reads them.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/rest.h"

namespace vostrel::proxy {

// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// VOSTREL_BASE, VOSTREL_URL, VOSTREL_BASE_URL or the built-in base URL,
// validated; the refusals all name VOSTREL_URL.
base::Result<std::string> resolveBaseURL();

// The identity service's token refresh endpoint, used when VOSTREL_TUV_URL is blank.
inline constexpr std::string_view defaultRefreshURL = "https://tuv.vostrel.com/api/token/refresh";
// VOSTREL_TUV_URL + "/api/token/refresh", else defaultRefreshURL. The refresh
// token travels there, so the variable must pass the same check as the base
// URL (https to the service's hosts, or http to this machine).
base::Result<std::string> tuvRefreshURL();

// The overall limit of each request of the proxy's REST client
// (base::RestClient(restTimeout)).
extern std::chrono::milliseconds restTimeout;  // 15s

// VOSTREL_HOME when not blank, else ~/.vostrel. Fails only when the user's
// home directory cannot be found.
base::Result<std::string> vostrelHome();

// The deployer's tokens from auth.json: tokens.access_token, then
// tuv.id_token, each only when non-empty. Empty when the file is missing,
// unreadable or not valid JSON.
std::vector<std::string> getOAuthTokens();
// The first of getOAuthTokens().
std::optional<std::string> getOAuthToken();

// agents/<handle>.json in the product home.
struct agentCredential {
  std::string handle;
  std::string modelId;
  std::string domain;
  std::string scope;
  std::string jwt;
  std::string refreshToken;
  std::string deployerId;
  std::string workspaceRepo;
  std::string workspacePrefix;
};

// A handle that names one file and one URL path segment: not empty, not "."
// or "..", and free of "/", "\", NUL and control characters. Handles from the
// environment, tmux or a tool call are refused unless plain.
bool plainHandle(std::string_view handle);
std::string credentialPath(std::string_view home, std::string_view handle);
// Absent when the handle is not plain or the file is missing, unreadable or
// not valid JSON.
std::optional<agentCredential> readCredential(std::string_view home, std::string_view handle);

// POST {"refresh_token"} to tuvRefreshURL(); the new agent token.
base::Result<std::string> refreshAgentJWT(const base::Context& ctx, const base::RestClient& client,
                                          std::string_view refreshToken);
// POST {"handle"} to <base>/api/agents/resolve under the deployer's token.
base::Result<std::string> bootstrapAgent(const base::Context& ctx, const base::RestClient& client,
                                         std::string_view base, std::string_view handle,
                                         std::string_view deployerToken);
// The agent's token: refreshed with its own refresh token, else issued
// against the deployer's token. Reads the credential files anew each call.
base::Result<std::string> resolveAgentJWT(const base::Context& ctx, const base::RestClient& client,
                                          std::string_view base, std::string_view handle);

// Read from a token's payload without checking its signature or expiry; all
// empty when the payload cannot be read.
struct tokenIdentity {
  std::string identity;    // handle, or handle@domain
  std::string scopeNote;   // "", or " -- " + scope
  std::string deployerId;  // deployer_id
};
tokenIdentity decodeJWTIdentity(std::string_view token);

// The agent part of a spawn reference when it is a valid spawn handle
// (^[a-z0-9][a-z0-9._-]{0,63}$), else empty.
std::string spawnBearerHandleFromRef(std::string_view ref);

// Source tags of the boot bearer.
inline constexpr std::string_view kSourceEnvAgent = "env-agent:";
inline constexpr std::string_view kSourceSpawnAgent = "spawn-agent:";
inline constexpr std::string_view kSourceDeployer = "deployer";

struct bootBearer {
  std::string bearer;  // empty: no token at all
  std::string source;  // "env-agent:<h>", "spawn-agent:<h>", "deployer" or empty
};
using agentResolver = std::function<base::Result<std::string>(const std::string& handle)>;
using deployerTokenSource = std::function<std::optional<std::string>()>;

// Start-up's first bearer: the agent from VOSTREL_AGENT (failing is fatal),
// else the spawned agent (failing falls back), else the deployer's token,
// else none.
base::Result<bootBearer> resolveBootBearer(std::string_view envAgent, std::string_view spawnHandle,
                                           const agentResolver& resolve,
                                           const deployerTokenSource& deployerToken,
                                           const base::Logger& log);

// The agent handle a source tag names ("env-agent:" / "spawn-agent:"), else empty.
std::string bootBearerHandle(std::string_view source);

using bearerConnect = std::function<base::Status(const std::string& bearer)>;
// Connects with bearer; a rejected deployer bearer is retried once with the
// other deployer token. Returns the bearer that connected, or the first error.
base::Result<std::string> connectWithFallback(std::string_view source, const std::string& bearer,
                                              const std::vector<std::string>& tokens,
                                              const bearerConnect& connect,
                                              const base::Logger& log);

}  // namespace vostrel::proxy
