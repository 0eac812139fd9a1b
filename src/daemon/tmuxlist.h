// What tmux says about the agent sessions on this box, as the liveness
// report and the death watch ask it: the spawn sessions it lists, and
// whether one session is gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vostrel::daemon {

// Whether a vanished session is really gone, and whether tmux said so
// plainly (definite) or the probe could not tell.
struct goneProbe {
  bool gone = false;
  bool definite = false;
};

// Slots; tests replace them. hasSessionFn probes one session key (agent, or
// agent "@" channel with "." kept); listSessionsFn lists the keys of every
// spawn session in tmux's order, nullopt when tmux could not list them.
extern std::function<goneProbe(const base::Context&, const std::string& key)> hasSessionFn;
extern std::function<std::optional<std::vector<std::string>>(const base::Context&)> listSessionsFn;

// The default runners: tmux has-session -t =NAME (5 s), tmux list-sessions
// (10 s), with the enriched environment, output and errors together. When
// tmux cannot reach its socket because the file is gone while its server
// still runs (a cleaner of temporary folders removed it), nothing is known:
// the listing fails and the probe cannot tell, and the listing says so in
// the log once until the socket is back.
goneProbe hasSessionRunner(const base::Context& ctx, const std::string& key);
std::optional<std::vector<std::string>> listSessionsRunner(const base::Context& ctx);

// The socket path of tmux's "error connecting to PATH (No such file or
// directory)"; empty for any other output.
std::string missingSocket(std::string_view output);
// Whether a tmux server of this user still runs behind socketPath, whose file
// is gone. Tests replace it.
extern std::function<bool(const std::string& socketPath)> tmuxServerAliveFn;
bool tmuxServerAlive(const std::string& socketPath);

// ok: tmux exited 0. Exists when ok; gone and definite when tmux says the
// session or its server is not there; otherwise it cannot tell.
goneProbe classifyHasSession(std::string_view output, bool ok);
// The keys when ok; no keys when there is no tmux server; nullopt otherwise.
std::optional<std::vector<std::string>> classifyTmuxList(std::string_view output, bool ok);
// Keys of the "spawn-" lines of a session list; other sessions are ignored.
std::vector<std::string> parseSpawnSessions(std::string_view output);

}  // namespace vostrel::daemon
