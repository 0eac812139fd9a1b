/*
 * Binds each daemon slot to its session-control or CLI default and computes the per-verb budgets
 * once, at static initialisation. Daemon code calls through these slots, so tests can swap out a
 * whole function.
 */
#include "daemon/slots.h"

#include "spawn/retire.h"

namespace vostrel::daemon {

std::function<spawn::SpawnReturn(const base::Context&, spawn::SpawnOptions)> spawnFn = spawn::Spawn;
std::function<std::pair<spawn::Result, base::Status>(const base::Context&, std::string_view, std::string_view, bool)>
    retireFn = spawn::Retire;
std::function<std::pair<spawn::RestartResult, base::Status>(
    const base::Context&, std::string_view, std::string_view, bool, const spawn::LeaseCheck&)>
    restartFn = spawn::Restart;
std::function<std::pair<spawn::WakeResult, base::Status>(
    const base::Context&, std::string_view, std::string_view, std::string_view, const spawn::LeaseCheck&)>
    wakeFn = spawn::Wake;
std::function<seatDir(const base::Context&, std::string_view, std::string_view, std::string_view)> seatDirFn =
    seatDirFromCLI;
std::function<cmdResult(const base::Context&, const std::string&)> coordinateFn = runCoordinator;
std::function<spawn::BindingRefresh(const base::Context&)> refreshBindingsFn = spawn::RefreshBindings;
std::function<base::Result<spawn::SessionRegistry>()> loadRegistryFn = spawn::LoadRegistry;
// rehydrateFleet calls this slot once per start and acts only on the changed flag; the boot
// identity goes into its log line.
std::function<std::pair<bool, std::string>()> consumeBootEpochFn = spawn::ConsumeBootEpochChange;

// Session control's timing settings are constants known before any dynamic
// initialisation, so these may be computed here, once.
const std::chrono::nanoseconds defaultBudget = spawn::MaxLaunchDuration();
// These are const globals, so they keep the values computed at start and do not follow any later
// change to session control's timings.
const std::chrono::nanoseconds restartBudget = spawn::MaxRestartDuration();
const std::chrono::nanoseconds wakeBudget = spawn::MaxWakeDuration();

}  // namespace vostrel::daemon
