#include "daemon/tasks.h"

#include <exception>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "daemon/deathwatch.h"
#include "daemon/keepwarm.h"
#include "daemon/liveness.h"
#include "daemon/rehydrate.h"

namespace vostrel::daemon {

std::chrono::milliseconds taskRestartDelay{30000};

std::string thrownText(std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  what = base::TruncateUTF8(what, 300);
  if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
  return what;
}

void runGuarded(const base::Context& root, const config& cfg, std::string_view name, bool untilStop,
                const std::function<void()>& task) {
  for (;;) {
    try {
      task();
      return;
    } catch (...) {
      std::string what = base::Quote(thrownText(std::current_exception()));
      if (root.Done()) return;
      if (!untilStop) {
        cfg.log.Printf("{}: stopped by an unexpected failure: {}", name, what);
        return;
      }
      cfg.log.Printf("{}: unexpected failure: {} — starting again in {}", name, what,
                     base::FormatDuration(taskRestartDelay));
    }
    if (!root.SleepFor(taskRestartDelay)) return;
  }
}

void startBackgroundTasks(const base::Context& root, const config& cfg) {
  auto start = [&](std::string_view name, bool untilStop, void (*task)(const base::Context&, const config&)) {
    std::thread([root, &cfg, name, untilStop, task] {
      runGuarded(root, cfg, name, untilStop, [&] { task(root, cfg); });
    }).detach();
  };
  start("heartbeat", true, refreshHeartbeat);
  start("liveness", true, reconcileLiveness);
  start("deathwatch", true, deathWatch);
  start("coordinator restore", false, restoreCoordinator);
  start("rehydrate", false, rehydrateFleet);
}

}  // namespace vostrel::daemon
