// Where Claude Code keeps its files, and how it names them. Both programs
// read these files and never decide their places themselves: Claude Code
// keeps everything in one configuration folder ($CLAUDE_CONFIG_DIR when it
// is set, else ~/.claude; .claude.json sits beside that folder, in the home
// itself, unless the variable is set), and names a project's transcript
// folder after the project's resolved path by a rule of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::claudecode {

// CLAUDE_CONFIG_DIR as this program found it at start. Claude Code inherits
// the daemon's environment through the panes, and the proxy inherits
// Claude Code's, so each program reads its own. Read on first use, which
// may come before main (another file's setting made from it); tests point
// it elsewhere.
std::string& configDirSetting();

// Claude Code's configuration folder for the user whose home is home:
// configDirSetting when set, else <home>/.claude.
std::string ConfigDir(std::string_view home);
// <config folder>/.claude.json when the setting is set, else <home>/.claude.json.
std::string ClaudeJsonPath(std::string_view home);
// <config folder>/settings.json.
std::string SettingsPath(std::string_view home);
// <config folder>/sessions/<pid>.json: what Claude Code keeps about one of
// its processes.
std::string SessionFilePath(std::string_view home, long pid);
// <config folder>/.credentials.json: Claude Code's login.
std::string CredentialsPath(std::string_view home);
// Every place Claude Code's login may lie for the user whose home is home
// (empty: unknown): CredentialsPath, and also <home>/.claude/.credentials.json
// when the setting moved the folder elsewhere, since a login made before it
// was set stays there.
std::vector<std::string> CredentialsPaths(std::string_view home);
// <config folder>/projects: one folder of transcripts per project.
std::string ProjectsDir(std::string_view home);
// <config folder>/agents: the user's agent definitions.
std::string AgentsDir(std::string_view home);

// The name of a project's folder under projects/, for the project's path
// as Claude Code sees its working directory (resolved: see ResolvedPath).
// Every UTF-16 code unit of the path that is not A-Z, a-z or 0-9 becomes
// "-" (a letter outside ASCII one "-", a character beyond the Basic
// Multilingual Plane two); a name longer than 200 keeps its first 200, then
// "-" and the base-36 absolute value of the path's 32-bit string hash
// (h = h*31 + unit, wrapping, over the path's UTF-16 units).
std::string ProjectFolderName(std::string_view path);

// The path Claude Code sees for a working directory: symbolic links
// resolved, as a process started in it reports its working directory; a
// path that cannot be resolved made absolute and free of "." and "..";
// empty stays empty. Its folder under projects/ and its key in .claude.json
// are named after it.
std::string ResolvedPath(std::string_view path);

// Whether id can be a session id of Claude Code's: 1 to 64 of A-Z, a-z,
// 0-9 and "-", the first not "-". Claude Code names every session with a
// UUID (8-4-4-4-12 hexadecimal digits) and takes nothing else for
// --session-id; the rule takes any of those, and keeps an id from naming any
// other path than <id>.jsonl (no "/", no ".") or reading as an option where
// it ends up on a command line.
bool ValidSessionID(std::string_view id);

// Slot: the names in a folder in name order, "." and ".." left out; empty
// when it cannot be read. Every listing of Claude Code's folders goes
// through it (tests count them).
extern std::function<std::vector<std::string>(const std::string& dir)> listFolder;
std::vector<std::string> realListFolder(const std::string& dir);

// The transcript of session id: the regular file (links followed)
// <folder>/<id>.jsonl in the folder first (a path; empty for none) when it
// is there, else in the first folder of projects, in name order, that holds
// one; empty when none does, or id is no session id (then nothing is read).
// The folder of a session's transcript is that of the directory the session
// started in, which need not be the one a caller expects, so a caller that
// looks again and again keeps the folder where it was found.
std::string FindTranscript(std::string_view projects, std::string_view id, std::string_view first = {});

}  // namespace vostrel::claudecode
