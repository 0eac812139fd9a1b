// Finding an agent's Claude Code transcripts. Claude Code writes one JSON
// lines file per conversation under <projects>/<folder named after the
// working dir>/ (claudecode::ProjectFolderName);
// an agent's files are recognised by their first line, an "agent-setting"
// record naming the agent and the session id. Nothing is cached: every
// lookup re-reads the directories, and unreadable entries are skipped.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vostrel::spawn {

inline const base::Sentinel ErrNoTranscript{
    "no transcript found for this agent — refusing to restore onto an unverified session"};

struct Transcript {
  std::string SessionUUID{};  // the head's sessionId (for a lookup by file name: the id looked up)
  std::string Agent{};        // the head's agentSetting; empty for a lookup by file name
  std::string Dir{};          // the first cwd in the file's first 256 KiB; empty when none
  std::string Path{};
  base::SystemTime ModTime{};
};

// The first line of an agent's transcript.
struct agentSettingLine {
  std::string type{};
  std::string agentSetting{};
  std::string sessionId{};
};

// Session ids currently running in some agent pane.
using LiveSet = std::set<std::string>;

// CLAUDE_PROJECTS_DIR, else Claude Code's projects folder (claudecode::
// ProjectsDir: in CLAUDE_CONFIG_DIR when set; relative when no home).
std::string defaultProjectsDir();
// Computed once at start; tests point it elsewhere.
extern std::string projectsDir;

std::optional<agentSettingLine> readHead(const std::string& path);
std::optional<std::string> transcriptCwd(const std::string& path);
// Every agent transcript in one project directory, in file name order.
std::vector<Transcript> scanDir(const std::string& dir);
// The agent's most recently modified transcript in the list.
std::optional<Transcript> newestFor(const std::vector<Transcript>& list, std::string_view agent);

// The agent's newest transcript in the project directory of dir as Claude
// Code sees it (claudecode::ResolvedPath).
std::optional<Transcript> ResolveTranscript(std::string_view agent, std::string_view dir);
// The agent's transcripts in every project directory, by directory name,
// then file name.
std::vector<Transcript> allTranscriptsFor(std::string_view agent);
std::optional<Transcript> transcriptByUUID(std::string_view agent, std::string_view id);
// Any regular file <projects>/<dir>/<id>.jsonl, head unread
// (claudecode::FindTranscript: the id must be a session id).
std::optional<Transcript> transcriptFileByUUID(std::string_view id);
// By the agent's transcripts first, then by file name.
std::optional<Transcript> resolveBoundTranscript(std::string_view agent, std::string_view id);

int countRestoreCandidates(std::string_view agent, const LiveSet& live);
// The newest of the agent's transcripts not running now; an exact tie on
// modification time goes to one in dir.
std::optional<Transcript> resolveRestoreTarget(std::string_view agent, std::string_view dir,
                                               const LiveSet& live);
// Equal as text, or the same path as Claude Code sees them
// (claudecode::ResolvedPath).
bool sameDir(std::string_view a, std::string_view b);

}  // namespace vostrel::spawn
