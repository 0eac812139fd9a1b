// The project of the working directory: the owner/repository path of its git
// remote "origin". It names the default project of project-scoped tool calls
// and the repo the presence heartbeat reports.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace vostrel::gitremote {

// The project path of one remote URL: the path after "git@host:" or after
// "http(s)://host/", without a final ".git"; empty for any other form.
std::string Parse(std::string_view remoteURL);

// Parse of `git remote get-url origin` run in dir (empty: ours); empty when
// git cannot run or there is no origin remote.
std::string Detect(const base::Context& ctx = base::Context::Background(),
                   const std::string& dir = "");

}  // namespace vostrel::gitremote
