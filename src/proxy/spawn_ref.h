// The spawn reference: which agent and channel this proxy was started for,
// read from the name of the tmux session Claude Code runs in.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::proxy {

// Environment lookup: empty for an unset variable.
using envLookup = std::function<std::string(const char* name)>;
// Asks tmux for the session name of this proxy's pane, under ctx's deadline.
using sessionNameRunner = std::function<base::Result<std::string>(const base::Context& ctx)>;

// How long the tmux query may take before the reference counts as absent.
extern std::chrono::milliseconds spawnRefTimeout;  // 3s

// The session key ("agent" or "agent@channel", channel decoded) of the tmux
// session this process runs in, or empty outside a session of session
// control. run defaults to `tmux display-message -p -t $TMUX_PANE
// '#{session_name}'`. Never fails and never logs: every problem is "no
// reference".
std::string detectTmuxSpawnRef(const envLookup& getenv, sessionNameRunner run = nullptr);

// The text before the first "@", trimmed; empty without "@".
std::string spawnAgentFromRef(std::string_view ref);
// The text after the first "@", trimmed; empty without "@".
std::string spawnChannelFromRef(std::string_view ref);

}  // namespace vostrel::proxy
