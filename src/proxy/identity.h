// Whom the proxy serves at start: VOSTREL_AGENT, then the agent of the tmux
// session it runs in, then the deployer; with no token at all, nobody yet.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "proxy/credentials.h"
#include "proxy/spawn_ref.h"

namespace vostrel::proxy {

struct BootIdentity {
  std::string spawnRef;     // the tmux spawn reference, empty outside a spawned session
  std::string spawnHandle;  // its agent part when that is a valid handle
  std::string envAgent;     // VOSTREL_AGENT, trimmed
  std::string bearer;       // empty when no token was found
  std::string source;       // "env-agent:<h>", "spawn-agent:<h>", "deployer" or empty
  std::string identHandle;  // the agent identity of the bearer's source, empty for the deployer
};

// "[vostrel-proxy] identity bound: @<handle> (VOSTREL_AGENT) — ..." for the
// normalised handle.
std::string boundIdentityLogLine(std::string_view bound);

// Start-up's identity steps in order: the spawn reference (looked up even
// when VOSTREL_AGENT is set), VOSTREL_AGENT, the boot bearer and the identity
// handle. Fails only when VOSTREL_AGENT names an agent that cannot be resolved.
// run replaces the tmux query (nullptr: the real one). resolve and
// deployerToken are the credential lookups, which need the proxy's REST
// client and base, so start-up always sets them; one left unset finds
// nothing (no agent resolves, no deployer token).
struct IdentitySources {
  envLookup getenv = base::Getenv;
  sessionNameRunner run;
  agentResolver resolve;
  deployerTokenSource deployerToken;
};
base::Result<BootIdentity> resolveBootIdentity(const IdentitySources& src);

}  // namespace vostrel::proxy
