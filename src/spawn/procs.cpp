/*
 * Finds the Claude Code process in an agent's tmux pane and the session id it recorded.
 * liveSessionUUIDFor chains three steps. First, panePidFor asks tmux for the pane's process. Next,
 * claudePidFor looks for a claude process at or below it; by default this runs ps, parses the
 * listing into a ProcTable and walks it breadth first. Last, sessionIDForPid reads that process's
 * session file under the home directory. A failure at any step yields nullopt.
 */
#include "spawn/procs.h"

#include <charconv>
#include <deque>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "spawn/session.h"

namespace vostrel::spawn {

// liveSessionUUIDFor calls through this slot, so the ps walk can be swapped out.
std::function<std::optional<long>(long)> claudePidFor = realClaudePidFor;

namespace {

// The whole string must parse: "1x1" and "" fail. A leading minus is accepted, so "-5" gives -5.
std::optional<long> parseDecimal(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

ProcTable parseProcTable(std::string_view psOutput) {
  ProcTable t;
  // A name is rejoined from its fields with single spaces, so "Google Chrome Helper" survives,
  // though a run of blanks inside a name becomes one blank.
  for (const auto& line : base::Split(psOutput, '\n')) {
    auto f = base::Fields(line);
    if (f.size() < 3) continue;
    auto pid = parseDecimal(f[0]);
    auto ppid = parseDecimal(f[1]);
    if (!pid || !ppid) continue;
    std::string name(f[2]);
    for (std::size_t i = 3; i < f.size(); ++i) name += " " + std::string(f[i]);
    t.comm[*pid] = std::move(name);
    t.children[*ppid].push_back(*pid);
  }
  return t;
}

// Everything up to the last slash is dropped and the rest must equal "claude" exactly.
// "bin/claude/" leaves nothing after its slash and fails.
bool isClaudeComm(std::string_view name) {
  std::string n = base::TrimSpace(name);
  auto slash = n.rfind('/');
  if (slash != std::string::npos) n.erase(0, slash + 1);
  return n == "claude";
}

std::optional<long> findClaudePid(const ProcTable& procs, long panePid) {
  auto commOf = [&](long pid) -> std::string_view {
    auto it = procs.comm.find(pid);
    return it == procs.comm.end() ? std::string_view() : std::string_view(it->second);
  };
  if (isClaudeComm(commOf(panePid))) return panePid;
  // A child is tested before it is queued, so the shallowest claude, first in listing order, wins.
  // visited ends pid cycles.
  std::deque<long> queue{panePid};
  std::set<long> visited{panePid};
  while (!queue.empty()) {
    long pid = queue.front();
    queue.pop_front();
    auto kids = procs.children.find(pid);
    if (kids == procs.children.end()) continue;
    for (long child : kids->second) {
      if (isClaudeComm(commOf(child))) return child;
      if (visited.insert(child).second) queue.push_back(child);
    }
  }
  return std::nullopt;
}

// The "=" after each column name suppresses ps's header line. A failed run or a nonzero exit gives
// nullopt.
std::optional<long> realClaudePidFor(long panePid) {
  base::ProcessSpec spec;
  spec.argv = {"ps", "-axo", "pid=,ppid=,comm="};
  spec.mergeOutput = false;
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r || r->exitCode != 0) return std::nullopt;
  return findClaudePid(parseProcTable(r->out), panePid);
}

// Lines that do not parse, and zero or negative pids, are skipped; the first positive pid is
// taken.
std::optional<long> panePidFor(const base::Context& ctx, std::string_view session) {
  auto out = tmuxRun(ctx, {"list-panes", "-t", paneTarget(session), "-F", "#{pane_pid}"});
  if (!out.ok()) return std::nullopt;
  for (const auto& line : base::Split(out.output, '\n')) {
    auto pid = parseDecimal(base::TrimSpace(line));
    if (pid && *pid > 0) return pid;
  }
  return std::nullopt;
}

std::optional<std::string> sessionIDForPid(long pid) {
  auto home = homeDir();
  if (!home) return std::nullopt;
  // A file left by an earlier process with this pid (after a reboot pids
  // start low again, and a killed Claude Code leaves its file) must never
  // bind a row: it is trusted as the transcript tail trusts it.
  auto file = claudecode::readCurrentSessionFile(*home, pid);
  if (!file || file->sessionId.empty()) return std::nullopt;
  return file->sessionId;
}

std::optional<std::string> liveSessionUUIDFor(const base::Context& ctx, std::string_view session) {
  auto pane = panePidFor(ctx, session);
  if (!pane) return std::nullopt;
  auto claude = claudePidFor(*pane);
  if (!claude) return std::nullopt;
  return sessionIDForPid(*claude);
}

}  // namespace vostrel::spawn
