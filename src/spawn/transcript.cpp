/*
 * Finds Claude Code transcript files (.jsonl) under projectsDir and turns them into Transcript
 * records. scanDir lists one folder, keeps regular .jsonl files whose first line is an
 * agent-setting header, and adds each file's modification time and the first "cwd" found near its
 * start. allTranscriptsFor runs scanDir over every project subfolder. The resolve functions then
 * pick from those lists: the newest file for an agent in one project folder, a file by session
 * UUID, or the newest transcript whose session is not in the live set.
 */
#include "spawn/transcript.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "claudecode/files.h"

namespace vostrel::spawn {

namespace {

// The header must fit in the first 4096 bytes. A longer first line is cut, fails to parse, and the
// file is ignored.
constexpr std::size_t headBytes = 4096;
// A "cwd" that first appears after 256 KiB is not found, and Dir stays empty.
constexpr std::size_t cwdScanBytes = 256 * 1024;

// Up to max bytes from the start of the file; nullopt when it cannot be
// opened or is no regular file: a pipe or a device named like a transcript
// would hold the read for ever, so it is opened without waiting and left.
std::optional<std::string> readPrefix(const std::string& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The buffer is sized to max, then trimmed to what was read. EINTR is retried. EOF or any other
  // error stops the loop and returns the bytes read so far.
  std::string buf(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, buf.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

struct Entry {
  std::string name;
  std::string path;
  bool isDir;
};

// Directory entries in name order (symbolic links followed); empty when the
// directory cannot be listed.
std::vector<Entry> listDir(const std::string& dir) {
  std::vector<Entry> out;
  for (auto& name : claudecode::listFolder(dir)) {
    std::string path = base::JoinPath(dir, name);
    bool isDir = base::IsDir(path);
    out.push_back({std::move(name), std::move(path), isDir});
  }
  return out;
}

// The modification time is kept to the nanosecond. Only the field name differs between macOS and
// other systems.
std::optional<base::SystemTime> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  const timespec& ts = st.st_mtimespec;
#else
  const timespec& ts = st.st_mtim;
#endif
  return base::FromUnixTime(ts.tv_sec, ts.tv_nsec);
}


// Gathers this agent's transcripts from every project folder, then drops any whose session UUID is
// in the live set.
std::vector<Transcript> restoreCandidates(std::string_view agent, const LiveSet& live) {
  auto all = allTranscriptsFor(agent);
  std::erase_if(all, [&](const Transcript& t) { return live.contains(t.SessionUUID); });
  return all;
}

}  // namespace

// A non-empty CLAUDE_PROJECTS_DIR wins. An empty one counts as unset. With no home directory,
// ProjectsDir is given an empty path.
std::string defaultProjectsDir() {
  if (auto d = base::Getenv("CLAUDE_PROJECTS_DIR"); !d.empty()) return d;
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return claudecode::ProjectsDir("");
  return claudecode::ProjectsDir(*home);
}

// Set once during static initialisation. A later change to the environment does not move it.
std::string projectsDir = defaultProjectsDir();

// Only the first line is parsed. Each key may be absent or null and then stays empty, but a
// non-string value rejects the file. Example: a sessionId of null passes this loop, but the
// empty-field check below rejects the file.
std::optional<agentSettingLine> readHead(const std::string& path) {
  auto buf = readPrefix(path, headBytes);
  if (!buf || buf->empty()) return std::nullopt;
  std::string_view first = *buf;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  auto j = base::ParseJson(first);
  if (!j || !j->is_object()) return std::nullopt;
  agentSettingLine head;
  for (auto [key, field] : {std::pair{"type", &head.type},
                            std::pair{"agentSetting", &head.agentSetting},
                            std::pair{"sessionId", &head.sessionId}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (head.type != "agent-setting" || head.agentSetting.empty() || head.sessionId.empty()) {
    return std::nullopt;
  }
  return head;
}

// Lines without the literal "cwd" are skipped before any JSON parsing. The first non-empty string
// value wins. A last line cut at the scan limit fails to parse and is passed over.
std::optional<std::string> transcriptCwd(const std::string& path) {
  auto buf = readPrefix(path, cwdScanBytes);
  if (!buf || buf->empty()) return std::nullopt;
  std::string_view rest = *buf;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("\"cwd\"") == std::string_view::npos) continue;
    auto j = base::ParseJson(line);
    if (!j || !j->is_object()) continue;
    auto it = j->find("cwd");
    if (it == j->end() || !it->is_string()) continue;
    std::string cwd = it->get<std::string>();
    if (!cwd.empty()) return cwd;
  }
  return std::nullopt;
}

// Skips subdirectories, other extensions, files without a valid header, and files whose stat
// fails. Dir is filled in only when a cwd was found.
std::vector<Transcript> scanDir(const std::string& dir) {
  std::vector<Transcript> out;
  for (const auto& e : listDir(dir)) {
    if (e.isDir || !e.name.ends_with(".jsonl")) continue;
    auto head = readHead(e.path);
    if (!head) continue;
    auto mt = modTime(e.path);
    if (!mt) continue;
    Transcript t{head->sessionId, head->agentSetting, "", e.path, *mt};
    if (auto cwd = transcriptCwd(e.path)) t.Dir = *cwd;
    out.push_back(std::move(t));
  }
  return out;
}

// A strict greater-than means that, on equal times, the earlier entry in the list stays best.
std::optional<Transcript> newestFor(const std::vector<Transcript>& list, std::string_view agent) {
  const Transcript* best = nullptr;
  for (const auto& t : list) {
    if (t.Agent != agent) continue;
    if (!best || t.ModTime > best->ModTime) best = &t;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Only the single folder derived from the resolved dir is scanned, not all project folders.
std::optional<Transcript> ResolveTranscript(std::string_view agent, std::string_view dir) {
  if (agent.empty() || dir.empty()) return std::nullopt;
  const std::string folder = claudecode::ProjectFolderName(claudecode::ResolvedPath(dir));
  return newestFor(scanDir(base::JoinPath(projectsDir, folder)), agent);
}

// Only subdirectories of projectsDir are scanned. Files lying directly in it are ignored.
std::vector<Transcript> allTranscriptsFor(std::string_view agent) {
  std::vector<Transcript> out;
  for (const auto& e : listDir(projectsDir)) {
    if (!e.isDir) continue;
    for (auto& t : scanDir(e.path)) {
      if (t.Agent == agent) out.push_back(std::move(t));
    }
  }
  return out;
}

std::optional<Transcript> transcriptByUUID(std::string_view agent, std::string_view id) {
  if (agent.empty() || id.empty()) return std::nullopt;
  for (auto& t : allTranscriptsFor(agent)) {
    if (t.SessionUUID == id) return std::move(t);
  }
  return std::nullopt;
}

// Falls back on any file with this id, whatever its header says. Agent is left empty because the
// header is not read.
std::optional<Transcript> transcriptFileByUUID(std::string_view id) {
  std::string path = claudecode::FindTranscript(projectsDir, id);
  if (path.empty()) return std::nullopt;
  auto mt = modTime(path);
  if (!mt) return std::nullopt;
  Transcript t{std::string(id), "", "", path, *mt};
  if (auto cwd = transcriptCwd(path)) t.Dir = *cwd;
  return t;
}

// A transcript whose header matches the agent is preferred. Only then is any file carrying the id
// taken.
std::optional<Transcript> resolveBoundTranscript(std::string_view agent, std::string_view id) {
  if (auto t = transcriptByUUID(agent, id)) return t;
  return transcriptFileByUUID(id);
}

int countRestoreCandidates(std::string_view agent, const LiveSet& live) {
  return static_cast<int>(restoreCandidates(agent, live).size());
}

std::optional<Transcript> resolveRestoreTarget(std::string_view agent, std::string_view dir,
                                               const LiveSet& live) {
  if (agent.empty()) return std::nullopt;
  auto cands = restoreCandidates(agent, live);
  if (cands.empty()) return std::nullopt;
  // A stable sort puts the newest first and keeps scan order among ties. Only transcripts tied
  // with the newest are checked against dir: of two at time T, the one in dir wins, while an older
  // one in dir never does.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Transcript& a, const Transcript& b) { return a.ModTime > b.ModTime; });
  if (!dir.empty()) {
    for (const auto& t : cands) {
      if (t.ModTime != cands.front().ModTime) break;
      if (sameDir(t.Dir, dir)) return t;
    }
  }
  return cands.front();
}

// Equal strings match without resolving either path.
bool sameDir(std::string_view a, std::string_view b) {
  return a == b || claudecode::ResolvedPath(a) == claudecode::ResolvedPath(b);
}

}  // namespace vostrel::spawn
