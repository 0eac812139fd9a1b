#include "daemon/tmuxlist.h"

#include <chrono>

#include "base/process.h"
#include "base/strings.h"
#include "daemon/cli.h"
#include "spawn/session.h"

namespace vostrel::daemon {

using namespace std::chrono_literals;

std::function<goneProbe(const base::Context&, const std::string&)> hasSessionFn = hasSessionRunner;
std::function<std::optional<std::vector<std::string>>(const base::Context&)> listSessionsFn =
    listSessionsRunner;

namespace {

struct tmuxAnswer {
  std::string output;
  bool ok = false;
};

tmuxAnswer runTmux(const base::Context& parent, std::chrono::nanoseconds limit,
                   std::vector<std::string> args) {
  base::Context ctx = parent.WithTimeout(limit);
  base::ProcessSpec spec;
  spec.argv.push_back(spawn::TmuxBin());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = enrichEnv(base::Environ());
  spec.outputCap = 1 << 20;
  auto r = base::RunProcess(ctx, spec);
  ctx.Cancel();
  if (!r) return {r.error().What(), false};
  return {r->out, r->exitCode == 0};
}

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// No tmux server: "no server running", or, before any server ever ran under
// this socket directory, an "error connecting to" its socket.
bool noServer(std::string_view lower) {
  return holds(lower, "no server running") ||
         (holds(lower, "error connecting to") && holds(lower, "no such file or directory"));
}

}  // namespace

goneProbe classifyHasSession(std::string_view output, bool ok) {
  if (ok) return {false, true};
  std::string lower = base::ToLower(output);
  if (holds(lower, "can't find session") || holds(lower, "no such session") ||
      holds(lower, "session not found") || noServer(lower)) {
    return {true, true};
  }
  return {false, false};
}

std::vector<std::string> parseSpawnSessions(std::string_view output) {
  std::vector<std::string> keys;
  for (const auto& raw : base::Split(output, '\n')) {
    std::string line = base::TrimSpace(raw);
    if (!base::HasPrefix(line, "spawn-") || line.size() == 6) continue;
    keys.push_back(spawn::DecodeSessionKey(std::string_view(line).substr(6)));
  }
  return keys;
}

std::optional<std::vector<std::string>> classifyTmuxList(std::string_view output, bool ok) {
  if (ok) return parseSpawnSessions(output);
  if (noServer(base::ToLower(output))) return std::vector<std::string>{};
  return std::nullopt;
}

goneProbe hasSessionRunner(const base::Context& ctx, const std::string& key) {
  auto [agent, channel] = spawn::splitKey(key);
  tmuxAnswer a = runTmux(ctx, 5s, {"has-session", "-t", "=" + spawn::SessionName(agent, channel)});
  return classifyHasSession(a.output, a.ok);
}

std::optional<std::vector<std::string>> listSessionsRunner(const base::Context& ctx) {
  tmuxAnswer a = runTmux(ctx, 10s, {"list-sessions", "-F", "#{session_name}"});
  return classifyTmuxList(a.output, a.ok);
}

}  // namespace vostrel::daemon
