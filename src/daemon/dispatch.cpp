#include "daemon/dispatch.h"

#include <chrono>

#include "daemon/ack.h"
#include "daemon/cli.h"
#include "spawn/session.h"

namespace vostrel::daemon {

// So far this build carries out `coordinate` only; every other verb is
// answered as unknown.
void dispatch(const base::Context& root, const config& cfg, const ActuatorFrame& f) {
  auto reject = [&](const std::string& reason) {
    cfg.log.Printf("rejected id={} verb={}: {}", f.ID, f.Verb, reason);
    postAck(root, cfg, Ack{f.ID, "rejected", -1, reason});
  };
  if (f.Verb != "coordinate") return reject("unknown verb");
  if (auto v = spawn::validate(f.Agent, f.Channel); !v) return reject(v.error().Message());
  base::Context ctx = root.WithTimeout(std::chrono::seconds(120));
  cmdResult r = runCoordinateCmd(ctx, f.Agent, f.Channel);
  ctx.Cancel();
  std::string status = r.exitCode == 0 ? "ok" : "failed";
  cfg.log.Printf("coordinate id={} agent={} channel={} exit={} status={}", f.ID, f.Agent, f.Channel, r.exitCode,
                 status);
  postAck(root, cfg, Ack{f.ID, status, r.exitCode, redact(r.output)});
}

}  // namespace vostrel::daemon
