/*
 * Runs one tool-set check from a snapshot of the proxy's upstream state. When listing fails, it
 * makes one guarded reconnect and one re-list, then installs the listed set only if its hash
 * differs.
 */
#include "proxy/poller.h"


#include "base/ticker.h"
#include "base/log.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

std::chrono::milliseconds toolPollInterval{30000};

void refreshToolsOnce(Proxy& p, const base::Context& ctx) {
  auto seen = p.upstreamState();
  if (!seen.remote) return;  // nothing to poll until set_identity connects
  auto session = seen.remote;
  auto listed = session->ListTools(ctx);
  if (!listed) {
    // Without a bearer there is nothing to reconnect with, and a finished context means the poller
    // is stopping.
    if (seen.bearer.empty() || ctx.Done()) return;
    auto applied = p.connectGuarded(ctx, seen.bearer, connectGuard{seen.identHandle, seen.bearer});
    if (!applied) {
      plog.Printf("tool-refresh reconnect failed (will retry): {}", base::LogValue(applied.error().What()));
      return;
    }
    // The identity moved on meanwhile: its own owner lists its tools.
    if (!*applied) return;
    session = p.upstreamState().remote;
    listed = session->ListTools(ctx);
    if (!listed) {
      plog.Printf("tool-refresh re-list failed (will retry): {}", base::LogValue(listed.error().What()));
      return;
    }
  }
  // The comparison uses the hash in the snapshot taken at the start; buildAndSetTools still
  // refuses a set whose session is no longer current.
  if (localToolSetHash(*listed) == seen.lastToolHash) return;
  if (p.buildAndSetTools(std::move(*listed), session)) {
    plog.Print("upstream tool set changed — sent tools/list_changed");
  }
}

void startToolRefreshPoller(Proxy& p, const base::Context& ctx) {
  p.spawnTask(
      "tool-refresh", ctx,
      [&p](const base::Context& run) { base::RunEvery(run, toolPollInterval, [&] { refreshToolsOnce(p, run); }); },
      true);
}

}  // namespace vostrel::proxy
