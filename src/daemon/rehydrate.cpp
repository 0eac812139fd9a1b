/*
 * Two start-up recovery tasks that only log what happened. rehydrateFleet runs the crashed-fleet
 * sweep through rebootAllCrashedFn, but only when consumeBootEpochFn reports a new boot, and
 * counts restored against skipped agents. restoreCoordinator runs the coordinator through
 * coordinateFn under its own deadline and reports success, timeout or failure, quoting the
 * command's final line through lastLine.
 */
#include "daemon/rehydrate.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "daemon/cli.h"
#include "daemon/redact.h"

namespace vostrel::daemon {

// The default binds the sweep to spawn::RebootAllCrashed; tests replace the whole function.
std::function<base::Result<std::vector<spawn::RebootResult>>(const base::Context&)> rebootAllCrashedFn =
    [](const base::Context& ctx) { return spawn::RebootAllCrashed(ctx, false); };

std::string lastLine(std::string_view text) {
  // Trimming the whole text first drops trailing newlines, and the reverse walk returns the last
  // non-blank line: "checking seats\ncoordinator for al is up\n" gives "coordinator for al is up".
  auto lines = base::Split(base::TrimSpace(text), '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::string line = base::TrimSpace(*it); !line.empty()) return line;
  }
  return "(no output)";
}

void rehydrateFleet(const base::Context& root, const config& cfg) {
  auto [changed, boot] = consumeBootEpochFn();
  // The boot is the same as at the last start, so there is nothing to restore and nothing is
  // logged.
  if (!changed) return;
  cfg.log.Printf("rehydrate: boot epoch changed to {} \u2014 restoring the crashed fleet (VSR-928)", boot);
  // The whole sweep shares one deadline of rehydrateLimit, ten minutes by default; the Cancel
  // right after the call releases the context once the sweep returns.
  base::Context ctx = root.WithTimeout(rehydrateLimit);
  auto results = rebootAllCrashedFn(ctx);
  ctx.Cancel();
  if (!results) {
    cfg.log.Printf("rehydrate: sweep failed ({}) \u2014 run `vostrel reboot --all-crashed` to retry",
                   logText(results.error()));
    return;
  }
  if (results->empty()) {
    cfg.log.Print("rehydrate: no crashed agents to restore");
    return;
  }
  int restored = 0, skipped = 0;
  for (const auto& r : *results) {
    // Only the skip reason decides: a result that says both is a skip.
    if (!r.Skipped.empty()) {
      cfg.log.Printf("rehydrate: SKIPPED {}@{} \u2014 {}", logText(r.Agent), logText(r.Channel),
                     logText(r.Skipped));
      ++skipped;
    } else {
      cfg.log.Printf("rehydrate: restored {}@{} on session {}", logText(r.Agent), logText(r.Channel),
                     logText(r.SessionUUID));
      ++restored;
    }
  }
  cfg.log.Printf("rehydrate: {} restored, {} skipped", restored, skipped);
}

void restoreCoordinator(const base::Context& root, const config& cfg) {
  std::string cli = vostrelCLIPath();
  // Without the CLI there is nothing to run, and start-up carries on without a coordinator.
  if (cli.empty()) {
    cfg.log.Print("coordinator restore skipped: vostrel CLI not found next to vostreld or on PATH");
    return;
  }
  base::Context ctx = root.WithTimeout(coordinatorRestoreLimit);
  cmdResult r = coordinateFn(ctx, cli);
  // Done is read before the Cancel below, so it reflects only the deadline or a stop of root, not
  // this cancel.
  bool ended = ctx.Done();
  ctx.Cancel();
  // A zero exit counts as success even if the deadline passed meanwhile; only a non-zero exit is
  // checked against ended.
  if (r.exitCode == 0) {
    cfg.log.Printf("coordinator restore: ok \u2014 {}", logText(lastLine(r.output)));
  } else if (ended) {
    cfg.log.Printf("coordinator restore timed out after {} \u2014 run `vostrel coordinate` to see why",
                   base::FormatDuration(coordinatorRestoreLimit));
  } else {
    cfg.log.Printf(
        "coordinator restore failed (exit {}) \u2014 {}\n  the box is still usable: dispatch is up, and `vostrel "
        "coordinate` will report the cause",
        r.exitCode, logText(lastLine(r.output)));
  }
}

}  // namespace vostrel::daemon
