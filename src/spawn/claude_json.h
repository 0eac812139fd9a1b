// Claude Code's own settings file, ~/.claude.json: the launch marks the
// agent's working directory as trusted so Claude Code's first-run trust
// dialog never holds the pane.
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

}  // namespace vostrel::spawn
