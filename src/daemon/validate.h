// Checks on a command frame before anything is run for it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/frame.h"

namespace vostrel::daemon {

// What validation decided: an empty reason accepts the frame; dir is the
// confined working directory of a spawn that named one.
struct frameCheck {
  std::string dir;
  std::string reason;
};

// First failure wins: a clone needs only a valid clone_url; every other verb
// needs a valid agent and channel, then what the verb itself needs.
frameCheck validateFrame(const ActuatorFrame& f);

// Keeps a spawn inside the home directory: dir (relative to our working
// directory when not absolute) with every symbolic link resolved must be the
// home or lie below it, compared by path components, and must be a directory.
// The result is the resolved path; the error text is the rejection reason.
base::Result<std::string> confineDir(std::string_view dir);

}  // namespace vostrel::daemon
