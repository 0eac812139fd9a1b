/*
 * Builds the proxy's start-up identity from injected lookups, and formats the log line for an
 * identity bound through VOSTREL_AGENT. resolveBootIdentity reads the tmux spawn reference and
 * VOSTREL_AGENT, passes both to resolveBootBearer with the credential lookups, and copies the
 * bearer and source it returns.
 */
#include "proxy/identity.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "proxy/proxy.h"
#include "proxy/set_identity.h"

namespace vostrel::proxy {

std::string boundIdentityLogLine(std::string_view bound) {
  return fmt::format(
      "[vostrel-proxy] identity bound: @{} (VOSTREL_AGENT) — set_identity to another handle is refused "
      "for this session",
      normHandle(bound));
}

base::Result<BootIdentity> resolveBootIdentity(const IdentitySources& src) {
  BootIdentity id;
  id.spawnRef = detectTmuxSpawnRef(src.getenv, src.run);
  id.spawnHandle = spawnBearerHandleFromRef(id.spawnRef);
  id.envAgent = base::TrimSpace(src.getenv("VOSTREL_AGENT"));
  agentResolver resolve = src.resolve;
  if (!resolve) {
    // A missing resolver fails every lookup, so a set VOSTREL_AGENT ends start-up with this error
    // rather than calling an empty function.
    resolve = [](const std::string&) -> base::Result<std::string> { return base::Fail(base::Error("no agent resolver")); };
  }
  deployerTokenSource deployerToken = src.deployerToken;
  if (!deployerToken) deployerToken = [] { return std::optional<std::string>(); };
  auto boot = resolveBootBearer(id.envAgent, id.spawnHandle, resolve, deployerToken, plog);
  if (!boot) return base::Fail(boot.error());
  id.bearer = boot->bearer;
  id.source = boot->source;
  id.identHandle = bootBearerHandle(id.source);
  return id;
}

}  // namespace vostrel::proxy
