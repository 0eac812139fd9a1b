#include "spawn/procs.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <charconv>
#include <deque>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "spawn/session.h"

namespace vostrel::spawn {

std::function<std::optional<long>(long)> claudePidFor = realClaudePidFor;
std::function<std::optional<ProcessStart>(long)> processStartOf = realProcessStartOf;

namespace {

std::optional<long> parseDecimal(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool plainSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ProcTable parseProcTable(std::string_view psOutput) {
  ProcTable t;
  for (const auto& line : base::Split(psOutput, '\n')) {
    auto f = fields(line);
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

std::optional<long> realClaudePidFor(long panePid) {
  base::ProcessSpec spec;
  spec.argv = {"ps", "-axo", "pid=,ppid=,comm="};
  spec.mergeOutput = false;
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r || r->exitCode != 0) return std::nullopt;
  return findClaudePid(parseProcTable(r->out), panePid);
}

std::optional<long> panePidFor(const base::Context& ctx, std::string_view session) {
  auto out = tmuxRun(ctx, {"list-panes", "-t", paneTarget(session), "-F", "#{pane_pid}"});
  if (!out.ok()) return std::nullopt;
  for (const auto& line : base::Split(out.output, '\n')) {
    auto pid = parseDecimal(base::TrimSpace(line));
    if (pid && *pid > 0) return pid;
  }
  return std::nullopt;
}

std::optional<ClaudeSessionFile> parseClaudeSessionFile(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto textOf = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ClaudeSessionFile f;
  if (auto it = j->find("pid"); it != j->end() && it->is_number_integer()) f.pid = it->get<long>();
  f.sessionId = textOf("sessionId");
  if (!plainSessionID(f.sessionId)) f.sessionId.clear();
  f.status = textOf("status");
  f.procStart = textOf("procStart");
  if (auto it = j->find("startedAt"); it != j->end() && it->is_number_integer()) {
    f.startedAt = it->get<std::int64_t>();
  }
  return f;
}

std::optional<ClaudeSessionFile> readClaudeSessionFile(std::string_view home, long pid) {
  // Claude Code's file is well under a kibibyte; anything far larger is not its.
  auto text = base::ReadFileCapped(base::JoinPath(home, ".claude/sessions/" + std::to_string(pid) + ".json"),
                                   std::size_t{1} << 20);
  if (!text) return std::nullopt;
  return parseClaudeSessionFile(*text);
}

std::optional<ProcessStart> realProcessStartOf(long pid) {
  if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t len = sizeof info;
  if (::sysctl(mib, 4, &info, &len, nullptr, 0) != 0 || len == 0) return std::nullopt;
  if (info.kp_proc.p_pid != pid || info.kp_proc.p_stat == SZOMB) return std::nullopt;
  const auto& tv = info.kp_proc.p_starttime;
  ProcessStart ps;
  ps.at = base::FromUnixTime(tv.tv_sec, static_cast<std::int64_t>(tv.tv_usec) * 1000);
  return ps;
#else
  auto stat = base::ReadFileCapped("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold blanks and
  // parentheses, so the fields are counted from after its last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto rest = fields(std::string_view(*stat).substr(close + 1));
  // rest[0] is field 3 (the state); field 22 is rest[19].
  if (rest.size() < 20 || rest[0] == "Z" || !parseDecimal(rest[19])) return std::nullopt;
  ProcessStart ps;
  ps.ticks = std::string(rest[19]);
  return ps;
#endif
}

bool sessionFileIsCurrent(const ClaudeSessionFile& file, long pid) {
  if (file.pid != 0 && file.pid != pid) return false;
  auto start = processStartOf(pid);
  if (!start) return false;
  if (!start->ticks.empty()) return file.procStart == start->ticks;
  if (start->at && file.startedAt) {
    // Claude Code stamps startedAt itself, after its process began; a file
    // from an earlier holder of the pid was stamped before this one began.
    auto began = std::chrono::duration_cast<std::chrono::milliseconds>(start->at->time_since_epoch()).count();
    return *file.startedAt >= began - 1000;
  }
  return false;
}

std::optional<std::string> sessionIDForPid(long pid) {
  auto home = homeDir();
  if (!home) return std::nullopt;
  // A file left by an earlier process with this pid (after a reboot pids
  // start low again, and a killed Claude Code leaves its file) must never
  // bind a row: it is trusted as the transcript tail trusts it.
  auto file = readClaudeSessionFile(*home, pid);
  if (!file || file->sessionId.empty() || !sessionFileIsCurrent(*file, pid)) return std::nullopt;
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
