#include "claudecode/session_file.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <chrono>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "claudecode/files.h"

namespace vostrel::claudecode {

std::function<std::optional<ProcessStart>(long)> processStartOf = realProcessStartOf;
std::function<std::optional<long>(long)> parentOf = realParentOf;

namespace {

#if !defined(__APPLE__)
// The fields of /proc/<pid>/stat from the third (the state) on; empty when
// it cannot be read or the process is a zombie. The command name may hold
// blanks and parentheses, so the fields are counted from after its last ")".
std::vector<std::string_view> statFields(long pid, std::string& text) {
  auto stat = base::ReadFileCapped("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return {};
  text = std::move(*stat);
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  auto rest = base::Fields(std::string_view(text).substr(close + 1));
  if (rest.empty() || rest[0] == "Z") return {};
  return rest;
}
#else
std::optional<struct kinfo_proc> kernelProc(long pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t len = sizeof info;
  if (::sysctl(mib, 4, &info, &len, nullptr, 0) != 0 || len == 0) return std::nullopt;
  if (info.kp_proc.p_pid != pid || info.kp_proc.p_stat == SZOMB) return std::nullopt;
  return info;
}
#endif

}  // namespace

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
  if (!ValidSessionID(f.sessionId)) f.sessionId.clear();
  f.status = textOf("status");
  f.procStart = textOf("procStart");
  if (auto it = j->find("startedAt"); it != j->end() && it->is_number_integer()) {
    f.startedAt = it->get<std::int64_t>();
  }
  return f;
}

std::optional<ClaudeSessionFile> readClaudeSessionFile(std::string_view home, long pid) {
  // Claude Code's file is well under a kibibyte; anything far larger is not its.
  auto text = base::ReadFileCapped(SessionFilePath(home, pid), std::size_t{1} << 20);
  if (!text) return std::nullopt;
  return parseClaudeSessionFile(*text);
}

std::optional<ProcessStart> realProcessStartOf(long pid) {
  if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
  auto info = kernelProc(pid);
  if (!info) return std::nullopt;
  const auto& tv = info->kp_proc.p_starttime;
  ProcessStart ps;
  ps.at = base::FromUnixTime(tv.tv_sec, static_cast<std::int64_t>(tv.tv_usec) * 1000);
  return ps;
#else
  std::string text;
  auto rest = statFields(pid, text);
  // rest[0] is field 3 (the state); field 22 is rest[19].
  if (rest.size() < 20 || !base::ParseDecimal(rest[19])) return std::nullopt;
  ProcessStart ps;
  ps.ticks = std::string(rest[19]);
  return ps;
#endif
}

std::optional<long> realParentOf(long pid) {
  if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
  auto info = kernelProc(pid);
  if (!info) return std::nullopt;
  return static_cast<long>(info->kp_eproc.e_ppid);
#else
  std::string text;
  auto rest = statFields(pid, text);
  // rest[1] is field 4, the parent.
  if (rest.size() < 2) return std::nullopt;
  auto ppid = base::ParseDecimal(rest[1]);
  if (!ppid || *ppid <= 0) return std::nullopt;
  return static_cast<long>(*ppid);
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

std::optional<ClaudeSessionFile> readCurrentSessionFile(std::string_view home, long pid) {
  auto file = readClaudeSessionFile(home, pid);
  if (!file || !sessionFileIsCurrent(*file, pid)) return std::nullopt;
  return file;
}

std::optional<NearestSessionFile> nearestCurrentSessionFile(std::string_view home, long pid, int levels) {
  for (int i = 0; i < levels && pid > 1; ++i) {
    if (auto file = readCurrentSessionFile(home, pid)) return NearestSessionFile{pid, std::move(*file)};
    auto parent = parentOf(pid);
    if (!parent || *parent == pid) break;
    pid = *parent;
  }
  return std::nullopt;
}

}  // namespace vostrel::claudecode
