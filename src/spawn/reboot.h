// Crash recovery: after the machine rebooted every pane is gone, but the
// registry still holds a row per agent stamped with the boot it was last
// seen in. Each such agent is brought back with `claude --resume` on the
// conversation it was running, without a startup turn. Which conversation
// is the delicate part: a trusted binding first, else the agent's newest
// transcript no pane holds, and a refusal whenever that would be a guess.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "spawn/registry.h"
#include "spawn/transcript.h"

namespace vostrel::spawn {

inline const base::Sentinel ErrAlreadyAlive{"agent is already alive \u2014 reboot is for crash recovery; use spawn"};

// One agent considered for restore.
struct RebootResult {
  std::string Agent{};
  std::string Channel{};
  std::string Session{};      // tmux session name
  std::string SessionUUID{};  // the Claude Code session restored (or planned)
  std::string Dir{};          // working directory of the restore
  std::string Model{};        // the row's model when it is a known one
  std::string Effort{};       // the row's effort
  bool Restored = false;
  // Why it was not restored: "already alive", or in a fleet run the error
  // of a failed restore or the collision text.
  std::string Skipped{};
  std::string StaleDir{};  // the row's dir when the restore chose another
  std::string BoundBy{};   // "observed-binding" or "newest-transcript"
  std::chrono::nanoseconds BindingAge{0};
  std::string BindingStale{};       // why the stored binding was not trusted
  int Ambiguous = 0;              // non-live candidates, when more than one
  std::string BindingUnverified{};  // the stored session id that was not trusted
};

// Restores one agent (an empty channel matches every channel of the
// agent's rows). Every error path returns the result filled so far.
std::pair<RebootResult, base::Status> Reboot(const base::Context& ctx, std::string_view agent,
                                             std::string_view channel, bool dryRun);

// The rows, in registry order, whose tmux session is gone and whose boot
// identity is an earlier one than bootID.
std::vector<Record> CrashedRecords(const base::Context& ctx, const SessionRegistry& reg, std::string_view bootID);

// Restores every crashed agent: a dry run plans them all first, and agents
// whose plans land on the same conversation are all refused. Fails only
// without a boot identity or with an unreadable registry.
base::Result<std::vector<RebootResult>> RebootAllCrashed(const base::Context& ctx, bool dryRun);

// Session ids running in the panes of all live agent sessions.
LiveSet liveSessionUUIDs(const base::Context& ctx);

}  // namespace vostrel::spawn
