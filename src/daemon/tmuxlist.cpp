#include "daemon/tmuxlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include "base/log.h"

#include "base/process.h"
#include "base/strings.h"
#include "daemon/cli.h"
#include "spawn/session.h"

namespace vostrel::daemon {

using namespace std::chrono_literals;

std::function<goneProbe(const base::Context&, const std::string&)> hasSessionFn = hasSessionRunner;
std::function<std::optional<std::vector<std::string>>(const base::Context&)> listSessionsFn =
    listSessionsRunner;
std::function<bool(const std::string&)> tmuxServerAliveFn = tmuxServerAlive;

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

// The socket is gone but the server behind it is not: tmux's answer says
// nothing about the sessions.
bool socketLost(std::string_view output) {
  std::string sock = missingSocket(output);
  return !sock.empty() && tmuxServerAliveFn(sock);
}

// Set while the lost socket has been reported, so the log says it once.
std::atomic<bool> lostSocketLogged{false};

}  // namespace

std::string missingSocket(std::string_view output) {
  constexpr std::string_view head = "error connecting to ";
  constexpr std::string_view tail = " (No such file or directory)";
  auto at = output.find(head);
  if (at == std::string_view::npos) return "";
  auto rest = output.substr(at + head.size());
  auto end = rest.find(tail);
  if (end == std::string_view::npos || end == 0) return "";
  return std::string(rest.substr(0, end));
}

#if defined(__APPLE__)
// Any tmux process of this user: the system does not say which socket a
// process listens on without walking its descriptors, and a server of this
// user is what keeps the sessions alive.
bool tmuxServerAlive(const std::string&) {
  int bytes = proc_listpids(PROC_UID_ONLY, ::getuid(), nullptr, 0);
  if (bytes <= 0) return false;
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(PROC_UID_ONLY, ::getuid(), pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; bytes > 0 && i < bytes / static_cast<int>(sizeof(pid_t)); ++i) {
    char name[2 * MAXCOMLEN + 1] = {};
    if (pids[i] > 0 && proc_name(pids[i], name, sizeof name) > 0 && std::string_view(name) == "tmux") return true;
  }
  return false;
}
#else
// A unix socket keeps the path it was bound to after the file is removed,
// and the kernel lists it for as long as the server holds it open.
bool tmuxServerAlive(const std::string& socketPath) {
  int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string suffix = " " + socketPath;
  std::string line;
  bool found = false;
  char buf[65536];
  for (ssize_t n; !found && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] != '\n') {
        // A line longer than any path the kernel prints is not one of ours.
        if (line.size() <= suffix.size() + 256) line += buf[i];
        continue;
      }
      found = base::HasSuffix(line, suffix);
      line.clear();
    }
  }
  ::close(fd);
  return found;
}
#endif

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
  if (!a.ok && socketLost(a.output)) return {false, false};
  return classifyHasSession(a.output, a.ok);
}

std::optional<std::vector<std::string>> listSessionsRunner(const base::Context& ctx) {
  tmuxAnswer a = runTmux(ctx, 10s, {"list-sessions", "-F", "#{session_name}"});
  if (!a.ok && socketLost(a.output)) {
    if (!lostSocketLogged.exchange(true)) {
      // The daemon's own log line, written where the listing learns of it.
      base::Logger("[vostreld] ", true)
          .Printf("tmux socket {} is missing while its server still runs — not reporting sessions until it is "
                  "back (SIGUSR1 to the tmux server recreates it)",
                  base::Quote(missingSocket(a.output)));
    }
    return std::nullopt;
  }
  auto keys = classifyTmuxList(a.output, a.ok);
  if (keys) lostSocketLogged = false;
  return keys;
}

}  // namespace vostrel::daemon
