// Claude Code's own settings files: the launch marks the agent's working
// directory as trusted in ~/.claude.json and the Bypass Permissions warning
// as accepted in ~/.claude/settings.json, so that neither first-run dialog
// holds the pane.
#pragma once

#include <string>

#include "base/error.h"

namespace vostrel::spawn {

// The trust key of a directory: its path with symbolic links resolved, else
// made absolute, else as given.
std::string claudeProjectKey(const std::string& dir);

// Sets projects[<key of dir>].hasTrustDialogAccepted to true in
// <home>/.claude.json (home from the operating system). Every other member
// keeps its value; a file already holding the flag is not rewritten; a file
// that is not a JSON object is never overwritten. Edits within this process
// are serialised, and the file is replaced whole by a flushed temporary file.
base::Status seedClaudeTrust(const std::string& dir);

// Sets skipDangerousModePermissionPrompt to true in
// <home>/.claude/settings.json (home from the operating system), as
// accepting the Bypass Permissions warning once does. The same rules as for
// the trust flag: other members keep their values (and their order), a file
// already holding the flag is not rewritten, and one that is not a JSON
// object is never overwritten.
base::Status seedBypassAccepted();

}  // namespace vostrel::spawn
