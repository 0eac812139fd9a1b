/*
 * Starts the daemon's five background tasks on one heap-held base::TaskSet bound to root and
 * cfg.log; the first three are spawned to run until the stop, the last two as one-shot tasks.
 */
#include "daemon/tasks.h"

#include "base/tasks.h"
#include "daemon/deathwatch.h"
#include "daemon/keepwarm.h"
#include "daemon/liveness.h"
#include "daemon/rehydrate.h"

namespace vostrel::daemon {

void startBackgroundTasks(const base::Context& root, const config& cfg) {
  // Never destroyed: the daemon ends with _Exit, its tasks with root.
  auto* tasks = new base::TaskSet(root, cfg.log);
  auto start = [&](const char* name, bool untilStop, void (*task)(const base::Context&, const config&)) {
    // run holds cfg by reference, so cfg must outlive every task; task is a plain function
    // pointer.
    auto run = [&cfg, task](const base::Context& ctx) { task(ctx, cfg); };
    if (untilStop) {
      tasks->SpawnUntilStop(name, run);
    } else {
      tasks->Spawn(name, run);
    }
  };
  start("heartbeat", true, refreshHeartbeat);
  start("liveness", true, reconcileLiveness);
  start("deathwatch", true, deathWatch);
  start("coordinator restore", false, restoreCoordinator);
  start("rehydrate", false, rehydrateFleet);
}

}  // namespace vostrel::daemon
