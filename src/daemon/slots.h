// The replaceable functions through which the daemon reaches session control
// and the product tool, and the per-verb deadline budgets. Each slot is bound
// to its default at start and never reassigned by the program; tests replace
// them as a whole. (The keep-warm's refreshFn lives in keepwarm.h.)
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "daemon/cli.h"
#include "spawn/bindings.h"
#include "spawn/launch.h"
#include "spawn/options.h"
#include "spawn/registry.h"
#include "spawn/restart.h"
#include "spawn/session.h"
#include "spawn/wake.h"

namespace vostrel::daemon {

// ctx, options → result record (and an error the daemon does not consult).
extern std::function<spawn::SpawnReturn(const base::Context&, spawn::SpawnOptions)> spawnFn;
// ctx, agent, channel, force → result record, error.
extern std::function<std::pair<spawn::Result, base::Status>(const base::Context&, std::string_view,
                                                            std::string_view, bool)>
    retireFn;
// ctx, agent, channel, force, lease check → result record, error (Restart).
extern std::function<std::pair<spawn::RestartResult, base::Status>(
    const base::Context&, std::string_view, std::string_view, bool, const spawn::LeaseCheck&)>
    restartFn;
// ctx, agent, channel, kickoff, lease check → result record, error (Wake).
extern std::function<std::pair<spawn::WakeResult, base::Status>(
    const base::Context&, std::string_view, std::string_view, std::string_view, const spawn::LeaseCheck&)>
    wakeFn;
// ctx, agent, channel, directory → directory or problem text (seatDirFromCLI).
extern std::function<seatDir(const base::Context&, std::string_view, std::string_view, std::string_view)> seatDirFn;
// ctx, CLI path → output tail and exit code (the coordinator runner).
extern std::function<cmdResult(const base::Context&, const std::string&)> coordinateFn;
// ctx → updated and failed counts (RefreshBindings).
extern std::function<spawn::BindingRefresh(const base::Context&)> refreshBindingsFn;
// → the session registry (LoadRegistry).
extern std::function<base::Result<spawn::SessionRegistry>()> loadRegistryFn;
// → changed flag and boot identity (ConsumeBootEpochChange).
extern std::function<std::pair<bool, std::string>()> consumeBootEpochFn;

// Deadlines of the verbs, computed once at start from session control's
// timing bounds: kill and clone, restart, wake. The spawn bound is taken at
// each dispatch (spawnBudget), coordinate has a fixed 120 s.
extern const std::chrono::nanoseconds defaultBudget;  // 226 s with the defaults
extern const std::chrono::nanoseconds restartBudget;  // 262.8 s
extern const std::chrono::nanoseconds wakeBudget;     // 487 s
inline constexpr std::chrono::seconds coordinateBudget{120};
inline std::chrono::nanoseconds spawnBudget() { return spawn::MaxColdStartDuration(); }

}  // namespace vostrel::daemon
