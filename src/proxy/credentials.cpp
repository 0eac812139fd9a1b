/*
 * Works out where the proxy talks and as whom. It reads the base and refresh URLs from the
 * environment and finds the product home and its credential files, each capped at one MiB. Agent
 * tokens come from a refresh with the agent's own refresh token, else from a resolve under the
 * deployer's token; both POSTs go through postForJWT. The functions keep no state besides
 * restTimeout and reread files on each call. Start-up calls resolveBootBearer and then
 * connectWithFallback, whose retry relies on the order of getOAuthTokens.
 */
#include "proxy/credentials.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/strings.h"
#include "baseurl/baseurl.h"
#include "proxy/spawn_ref.h"

namespace vostrel::proxy {

// A 15 000 ms default, declared extern in the header and given to base::RestClient, as in the test
// fixture.
std::chrono::milliseconds restTimeout{15000};

namespace {

// Credential files and token answers are small; anything larger is not ours.
constexpr std::size_t kMaxCredentialFile = 1 << 20;

// A handle as shown in log lines and errors: quoted when it is not plain, so
// control characters never reach the terminal.
std::string shownHandle(std::string_view handle) {
  // For example "ada" is shown as is, while "../escape" or a name holding a control byte is shown
  // quoted.
  return plainHandle(handle) ? std::string(handle) : base::Quote(handle);
}

// POSTs body as JSON and returns the non-empty text member "jwt" of a 200
// answer. failedStatus and noJWT word the two refusals.
base::Result<std::string> postForJWT(const base::Context& ctx, const base::RestClient& client,
                                     std::string url, std::string bearer, const base::Json& body,
                                     std::string_view what, std::string_view noJWT) {
  // The refresh passes an empty bearer, and the refresh test finds no Authorization header on that
  // request.
  auto resp =
      client.Do(ctx, base::RestRequest("POST", std::move(url), bearer, base::DumpJson(body)));
  // A transport error is passed on without wrapping.
  if (!resp) return base::Fail(resp.error());
  // Only 200 counts; 201 fails as "<what> failed: 201", and the body is not read.
  if (resp->status != 200) return base::Fail(base::Errorf("{} failed: {}", what, resp->status));
  // A non-JSON body fails with the parser's own error, e.g. "invalid JSON at byte 1" for "<html>".
  auto obj = base::ParseJsonObject(resp->body);
  if (!obj) return base::Fail(obj.error());
  std::string jwt;
  if (auto st = base::ReadJsonFields(*obj, {{"jwt", &jwt}}); !st) return base::Fail(st.error());
  // A missing "jwt", a null one, or an empty string all end here, as the bootstrap test's
  // {"jwt":null} case shows.
  if (jwt.empty()) return base::Fail(base::Error(std::string(noJWT)));
  return jwt;
}

}  // namespace

// Each value is trimmed before the test, so {"  ", " x "} yields "x", not " x ".
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// The first non-blank variable wins. defaultBaseURL comes last and is validated like the others.
base::Result<std::string> resolveBaseURL() {
  return baseurl::Validate(
      firstNonEmpty({base::Getenv("VOSTREL_BASE"), base::Getenv("VOSTREL_URL"),
                     base::Getenv("VOSTREL_BASE_URL"), baseurl::defaultBaseURL}));
}

base::Result<std::string> tuvRefreshURL() {
  // A blank variable gives the built-in endpoint without validation. A set one is validated before
  // use, so a refused URL never receives a refresh token.
  std::string tuv = base::TrimSpace(base::Getenv("VOSTREL_TUV_URL"));
  if (tuv.empty()) return std::string(defaultRefreshURL);
  if (auto ok = baseurl::Validate(tuv, "VOSTREL_TUV_URL"); !ok) return base::Fail(ok.error());
  return tuv + "/api/token/refresh";
}

base::Result<std::string> vostrelHome() {
  if (auto h = firstNonEmpty({base::Getenv("VOSTREL_HOME")}); !h.empty()) return h;
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, ".vostrel");
}

// Every failure yields an empty list, not an error, so callers see "no deployer token".
std::vector<std::string> getOAuthTokens() {
  auto home = vostrelHome();
  if (!home) return {};
  auto text = base::ReadFileCapped(base::JoinPath(*home, "auth.json"), kMaxCredentialFile);
  if (!text) return {};
  auto obj = base::ParseJsonObject(*text);
  if (!obj) return {};
  std::string access, id;
  // Each nested reader reads one member of its own object. A failed status from any reader
  // discards both tokens.
  auto st = base::ReadJsonFields(
      *obj, {{"tokens", [&](const base::Json& s) { return base::ReadJsonFields(s, {{"access_token", &access}}); }},
             {"tuv", [&](const base::Json& s) { return base::ReadJsonFields(s, {{"id_token", &id}}); }}});
  if (!st) return {};
  std::vector<std::string> tokens;
  // The order, access_token then id_token, matters: getOAuthToken takes the first, and
  // connectWithFallback tries the other.
  for (std::string* t : {&access, &id}) {
    if (!t->empty()) tokens.push_back(std::move(*t));
  }
  return tokens;
}

// access_token when present, else id_token.
std::optional<std::string> getOAuthToken() {
  auto tokens = getOAuthTokens();
  if (tokens.empty()) return std::nullopt;
  return tokens.front();
}

// Bytes are read unsigned, so UTF-8 bytes at 0x80 and above pass. Bytes below 0x20 (NUL included),
// DEL and both slashes fail.
bool plainHandle(std::string_view handle) {
  if (handle.empty() || handle == "." || handle == "..") return false;
  for (unsigned char c : handle) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// No check is made here; a handle such as "../escape" would name home/escape.json. readCredential
// checks plainHandle first.
std::string credentialPath(std::string_view home, std::string_view handle) {
  return base::JoinPath(base::JoinPath(home, "agents"), std::string(handle) + ".json");
}

std::optional<agentCredential> readCredential(std::string_view home, std::string_view handle) {
  if (!plainHandle(handle)) return std::nullopt;
  auto text = base::ReadFileCapped(credentialPath(home, handle), kMaxCredentialFile);
  if (!text) return std::nullopt;
  auto obj = base::ParseJsonObject(*text);
  if (!obj) return std::nullopt;
  agentCredential c;
  // Members absent from the file leave their fields empty.
  auto st = base::ReadJsonFields(*obj, {{"handle", &c.handle},
                                        {"model_id", &c.modelId},
                                        {"domain", &c.domain},
                                        {"scope", &c.scope},
                                        {"jwt", &c.jwt},
                                        {"refresh_token", &c.refreshToken},
                                        {"deployer_id", &c.deployerId},
                                        {"workspace_repo", &c.workspaceRepo},
                                        {"workspace_prefix", &c.workspacePrefix}});
  // A failed status from any member drops the whole credential.
  if (!st) return std::nullopt;
  return c;
}

base::Result<std::string> refreshAgentJWT(const base::Context& ctx, const base::RestClient& client,
                                          std::string_view refreshToken) {
  auto url = tuvRefreshURL();
  if (!url) return base::Fail(url.error());
  // Only the refresh token is sent, with no bearer.
  return postForJWT(ctx, client, std::move(*url), "", {{"refresh_token", refreshToken}}, "refresh",
                    "refresh returned no jwt");
}

base::Result<std::string> bootstrapAgent(const base::Context& ctx, const base::RestClient& client,
                                         std::string_view base, std::string_view handle,
                                         std::string_view deployerToken) {
  // The error for a missing jwt names the handle in its shown form.
  return postForJWT(ctx, client, std::string(base) + "/api/agents/resolve",
                    std::string(deployerToken), {{"handle", handle}}, "bootstrap",
                    "bootstrap returned no jwt for " + shownHandle(handle));
}

base::Result<std::string> resolveAgentJWT(const base::Context& ctx, const base::RestClient& client,
                                          std::string_view base, std::string_view handle) {
  // Checked before any file or request, so a crafted handle reaches neither.
  if (!plainHandle(handle)) {
    return base::Fail(base::Errorf("invalid agent handle {}", base::Quote(handle)));
  }
  auto home = vostrelHome();
  if (!home) return base::Fail(home.error());
  // A refresh is tried only when the file has a non-empty refresh token; any refresh error is
  // dropped and control goes on to the deployer's token.
  if (auto cred = readCredential(*home, handle); cred && !cred->refreshToken.empty()) {
    // A failed refresh is not worth reporting: the deployer's token can still issue one.
    if (auto jwt = refreshAgentJWT(ctx, client, cred->refreshToken)) return jwt;
  }
  // The handle is plain by now, so it is printed unquoted.
  auto deployer = getOAuthToken();
  if (!deployer) {
    return base::Fail(
        base::Errorf("no credentials for {} — run `vostrel login` or `vostrel setup`", handle));
  }
  auto jwt = bootstrapAgent(ctx, client, base, handle, *deployer);
  if (!jwt) {
    // The bootstrap error is kept inside the message, e.g. "no local credential refresh and
    // bootstrap failed for ada: bootstrap failed: 403".
    return base::Fail(
        base::Wrap(jwt.error(), "no local credential refresh and bootstrap failed for {}", handle));
  }
  return jwt;
}

tokenIdentity decodeJWTIdentity(std::string_view token) {
  // Only the second dot-separated part, the payload, is read; fewer than two parts give all-empty
  // claims.
  auto parts = base::Split(token, '.');
  if (parts.size() < 2) return {};
  // Tokens are unpadded base64url; a padded payload is not one of ours.
  if (parts[1].find('=') != std::string::npos) return {};
  auto payload = base::Base64URLDecode(parts[1]);
  if (!payload) return {};
  auto obj = base::ParseJsonObject(*payload);
  if (!obj) return {};
  std::string handle, domain, scope, deployerID;
  auto st = base::ReadJsonFields(
      *obj, {{"handle", &handle}, {"domain", &domain}, {"scope", &scope}, {"deployer_id", &deployerID}});
  if (!st) return {};
  tokenIdentity id;
  id.identity = domain.empty() ? handle : handle + "@" + domain;
  // Scope "read" gives " -- read", ready to append to the identity.
  if (!scope.empty()) id.scopeNote = " -- " + scope;
  id.deployerId = std::move(deployerID);
  return id;
}

std::string spawnBearerHandleFromRef(std::string_view ref) {
  // Compiled once: a lowercase letter or digit, then up to 63 more of lowercase letters, digits,
  // ".", "_" or "-".
  static const RE2 spawnHandlePattern("^[a-z0-9][a-z0-9._-]{0,63}$");
  std::string agent = spawnAgentFromRef(ref);
  return RE2::FullMatch(agent, spawnHandlePattern) ? agent : "";
}

base::Result<bootBearer> resolveBootBearer(std::string_view envAgent, std::string_view spawnHandle,
                                           const agentResolver& resolve,
                                           const deployerTokenSource& deployerToken,
                                           const base::Logger& log) {
  if (!envAgent.empty()) {
    std::string agent(envAgent);
    log.Printf("resolving agent: {}", shownHandle(agent));
    auto jwt = resolve(agent);
    // An agent named in the environment has no fallback; its resolve error ends start-up.
    if (!jwt)
      return base::Fail(base::Wrap(jwt.error(), "agent resolve failed for {}", shownHandle(agent)));
    // The tag joins prefix and raw handle, e.g. "env-agent:ada", which bootBearerHandle splits
    // again.
    return bootBearer{std::move(*jwt), std::string(kSourceEnvAgent) + agent};
  }
  if (!spawnHandle.empty()) {
    std::string agent(spawnHandle);
    log.Printf("spawn proxy — authenticating as agent: {}", shownHandle(agent));
    auto jwt = resolve(agent);
    if (jwt) return bootBearer{std::move(*jwt), std::string(kSourceSpawnAgent) + agent};
    // A failed spawn agent is only logged, and control falls through to the deployer's token.
    log.Printf("spawn agent resolve failed for {} ({}) — falling back to deployer bearer",
               shownHandle(agent), base::LogValue(jwt.error()));
  }
  if (auto token = deployerToken()) {
    log.Print("using bearer from ~/.vostrel/auth.json");
    return bootBearer{std::move(*token), std::string(kSourceDeployer)};
  }
  // An empty bearer and source means no token; it is not an error.
  return bootBearer{};
}

std::string bootBearerHandle(std::string_view source) {
  for (auto prefix : {kSourceEnvAgent, kSourceSpawnAgent}) {
    // "spawn-agent:ada" gives "ada"; "deployer" matches neither prefix and gives "".
    if (base::HasPrefix(source, prefix)) return std::string(source.substr(prefix.size()));
  }
  return "";
}

base::Result<std::string> connectWithFallback(std::string_view source, const std::string& bearer,
                                              const std::vector<std::string>& tokens,
                                              const bearerConnect& connect,
                                              const base::Logger& log) {
  auto first = connect(bearer);
  // Returns the bearer that connected, so the caller learns when the alternative was used.
  if (first) return bearer;
  // Agent bearers are not retried.
  if (source != kSourceDeployer) return base::Fail(first.error());
  // The box's own access token may be refused on another box; the identity
  // service's token is valid across boxes.
  auto alt = std::find_if(tokens.begin(), tokens.end(),
                          [&](const std::string& t) { return !t.empty() && t != bearer; });
  if (alt == tokens.end()) return base::Fail(first.error());
  log.Print(
      "deployer bearer rejected by this box — retrying with the cross-box Tuv id_token "
      "(multi-box)");
  // connect runs at most twice; a second failure still reports the first error.
  if (connect(*alt)) return *alt;
  return base::Fail(first.error());
}

}  // namespace vostrel::proxy
