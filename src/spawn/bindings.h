// Session bindings: which Claude Code session runs in an agent's tmux
// session, observed from the pane's process tree and Claude Code's session
// file, recorded in the agent's registry row, and judged before a wake,
// restart or crash recovery resumes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "spawn/registry.h"

namespace vostrel::spawn {

// How long after the last observation the bound transcript may still be
// written before the binding counts as out of date.
inline std::chrono::seconds bindingGrace{90};

struct BindingRefresh {
  int Updated = 0;  // rows whose binding changed or was first observed (adopted rows included)
  int Failed = 0;   // live sessions not observable; every row when the listing failed
};

// Observes every live agent session, then records the results in the
// registry: the observation (tmux, ps, session files, transcripts) runs
// first and the registry is locked only to reload, apply and save, so a
// launch recorded meanwhile is never lost. A live session without a row is
// adopted. A corrupt registry is left alone and counts nothing.
BindingRefresh RefreshBindings(const base::Context& ctx);
// Stamps refresh_failed_at on every row; returns how many were stamped.
int stampProbeFailure();
// Records on the row a launch wrote (by its spawn id) the session id the
// launch saw in its own pane's session file, as the liveness pass records an
// observation. A row a later launch has replaced is left alone. Returns
// whether the row was found and saved.
bool recordLaunchBinding(std::string_view spawnID, std::string_view agent, const std::string& id);

// Age of the row's binding; nullopt when it was never observed or its
// observation time does not parse.
std::optional<std::chrono::nanoseconds> bindingAge(base::SystemTime now, const Record& row);

struct BindingVerdict {
  bool Current = false;
  std::chrono::nanoseconds Age{0};
  std::string Reason;  // why not current; empty when current
};
// Whether the stored binding can be trusted: observed, its transcript on
// disk, and that transcript not written more than bindingGrace after the
// last observation.
BindingVerdict evaluateBinding(base::SystemTime now, const Record& row);

}  // namespace vostrel::spawn
