// Where Claude Code keeps its files, and how it names them. Both programs
// read these files and never decide their places themselves: Claude Code
// keeps everything in one configuration folder ($CLAUDE_CONFIG_DIR when it
// is set, else ~/.claude; .claude.json sits beside that folder, in the home
// itself, unless the variable is set), and names a project's transcript
// folder after the project's resolved path by a rule of its own.
#pragma once

#include <string>
#include <string_view>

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

// The path with symbolic links resolved, as the working directory a process
// started in it reports; the path as given when it cannot be resolved.
std::string ResolvedPath(std::string_view path);

}  // namespace vostrel::claudecode
