// Claude Code's own settings files: the launch marks the agent's working
// directory as trusted in ~/.claude.json and the Bypass Permissions warning
// as accepted in ~/.claude/settings.json, so that neither first-run dialog
// holds the pane. Both are edited as Claude Code edits them: in the folder
// CLAUDE_CONFIG_DIR names when it is set, through a symbolic link to the
// file it names, keeping the file's permissions.
#pragma once

#include <string>

#include "base/error.h"

namespace vostrel::spawn {

// Sets projects[<dir as Claude Code sees it (claudecode::ResolvedPath)>].
// hasTrustDialogAccepted to true in
// claudecode::ClaudeJsonPath (home from the operating system). Every other member keeps its value; a file already
// holding the flag is not rewritten; a file that is not a JSON object, or
// not a regular file, is never overwritten. Edits within this process are
// serialised. The file is replaced whole by a flushed temporary file in its
// own folder: where the path is a symbolic link (a chain of at most 40), the
// file at its end is replaced and the link stays. An existing file keeps its
// permissions; a new one is readable by its owner alone, as Claude Code
// creates it. A file this process's user does not own, or whose mode does
// not let its owner write it, is never replaced.
base::Status seedClaudeTrust(const std::string& dir);

// Sets skipDangerousModePermissionPrompt to true in
// <config folder>/settings.json, else <home>/.claude/settings.json, as
// accepting the Bypass Permissions warning once does. The same rules as for
// the trust flag (other members keep their values, and here their order),
// except that a new file gets 0666 less the umask, as Claude Code gives it.
base::Status seedBypassAccepted();

}  // namespace vostrel::spawn
