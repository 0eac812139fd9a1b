/*
 * Finds the spawn session this process runs in by asking tmux for its pane's session name, then
 * splits the decoded key into agent and channel. Detection needs both TMUX and TMUX_PANE, runs the
 * query under its own spawnRefTimeout, and turns every failure into an empty reference.
 */
#include "proxy/spawn_ref.h"

#include "base/process.h"
#include "base/strings.h"
#include "spawn/session.h"

namespace vostrel::proxy {

std::chrono::milliseconds spawnRefTimeout{3000};

namespace {

constexpr std::string_view kSessionPrefix = "spawn-";

sessionNameRunner defaultRunner(std::string pane) {
  return [pane = std::move(pane)](const base::Context& ctx) -> base::Result<std::string> {
    base::ProcessSpec spec;
    spec.argv = {spawn::TmuxBin(), "display-message", "-p", "-t", pane, "#{session_name}"};
    spec.mergeOutput = false;
    auto res = base::RunProcess(ctx, spec);
    if (!res) return base::Fail(res.error());
    // A nonzero tmux exit counts as failure; only stdout is kept, since output is not merged.
    if (res->exitCode != 0) return base::Fail(base::Errorf("tmux exited {}", res->exitCode));
    return std::move(res->out);
  };
}

}  // namespace

std::string detectTmuxSpawnRef(const envLookup& getenv, sessionNameRunner run) {
  std::string tmux = getenv("TMUX");
  std::string pane = getenv("TMUX_PANE");
  if (tmux.empty() || pane.empty()) return "";
  if (!run) run = defaultRunner(pane);
  // Its own deadline, whatever the caller's: a hung tmux must not hold up start-up.
  auto ctx = base::Context::Background().WithTimeout(spawnRefTimeout);
  auto out = run(ctx);
  ctx.Cancel();
  if (!out) return "";
  std::string name = base::TrimSpace(*out);
  // A name that is exactly "spawn-" holds no key and gives no reference; "spawn-ops" decodes
  // "ops".
  if (!base::HasPrefix(name, kSessionPrefix) || name.size() == kSessionPrefix.size()) return "";
  return spawn::DecodeSessionKey(std::string_view(name).substr(kSessionPrefix.size()));
}

// A reference without "@" names no agent for a bearer and no channel to join.
std::string spawnAgentFromRef(std::string_view ref) {
  if (ref.find('@') == std::string_view::npos) return "";
  return base::TrimSpace(spawn::splitKey(ref).first);
}

std::string spawnChannelFromRef(std::string_view ref) {
  if (ref.find('@') == std::string_view::npos) return "";
  return base::TrimSpace(spawn::splitKey(ref).second);
}

}  // namespace vostrel::proxy
