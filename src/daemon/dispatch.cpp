#include "daemon/dispatch.h"

#include <chrono>
#include <exception>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "daemon/ack.h"
#include "daemon/presence.h"
#include "daemon/redact.h"
#include "daemon/slots.h"
#include "daemon/validate.h"
#include "spawn/session.h"

namespace vostrel::daemon {

std::chrono::nanoseconds engineTimeoutFor(std::string_view verb) {
  if (verb == "restart") return restartBudget;
  if (verb == "wake") return wakeBudget;
  if (verb == "spawn") return spawnBudget();
  if (verb == "coordinate") return coordinateBudget;
  return defaultBudget;
}

killAck killAckStatus(int exitCode, std::string_view message, bool alive) {
  if (alive) {
    if (exitCode == 0)
      return {"failed", "kill exited 0 but session survives — overriding to failed (VSR-514)"};
    return {"failed", std::string(message)};
  }
  if (exitCode == 0) return {"ok", std::string(message)};
  if (message.find("No tmux session for") != std::string_view::npos) {
    return {"ok", "already gone (idempotent): " + std::string(message)};
  }
  return {"failed", std::string(message)};
}

namespace {

constexpr std::size_t maxProblemBytes = 2000;

std::string statusOf(bool ok) { return ok ? "ok" : "failed"; }

// The agent's tmux session name, as session control names it.
std::string sessionOf(const ActuatorFrame& f) { return spawn::SessionName(f.Agent, f.Channel); }

Ack runSpawn(const base::Context& ctx, const config& cfg, const ActuatorFrame& f,
             const std::string& confined) {
  std::string dir = confined;
  if (base::TrimSpace(dir).empty()) {
    seatDir placed = spawnPlacement(ctx, f.Agent, f.Channel);
    if (!placed.problem.empty()) {
      // The problem comes redacted, cut after.
      cfg.log.Printf("spawn id={} refused: no placement: {}", logText(f.ID), base::LogValue(placed.problem));
      return {f.ID, "failed", 1, "no working directory for @" + f.Agent + ": " + placed.problem};
    }
    dir = placed.dir;
  }
  spawn::SpawnOptions opts;
  opts.Agent = f.Agent;
  opts.Channel = f.Channel;
  opts.Dir = dir;
  spawn::Result r = spawnFn(ctx, std::move(opts)).result;
  std::string status = statusOf(spawn::OK(r.Outcome));
  cfg.log.Printf("spawn id={} outcome={} exit={} status={}", logText(f.ID), spawn::OutcomeString(r.Outcome),
                 r.ExitCode, status);
  return {f.ID, status, r.ExitCode, redact(r.Message, {f.Agent, f.Channel, sessionOf(f)})};
}

Ack runKill(const base::Context& ctx, const config& cfg, const ActuatorFrame& f) {
  spawn::Result r = retireFn(ctx, f.Agent, f.Channel, f.Force).first;
  killAck k = killAckStatus(r.ExitCode, r.Message, r.Alive);
  cfg.log.Printf("kill id={} outcome={} exit={} status={}", logText(f.ID), spawn::OutcomeString(r.Outcome),
                 r.ExitCode, k.status);
  return {f.ID, k.status, r.ExitCode, redact(k.tail, {f.Agent, f.Channel, sessionOf(f)})};
}

Ack runCoordinate(const base::Context& ctx, const config& cfg, const ActuatorFrame& f) {
  cmdResult r = runCoordinateCmd(ctx, f.Agent, f.Channel);
  std::string status = statusOf(r.exitCode == 0);
  cfg.log.Printf("coordinate id={} agent={} channel={} exit={} status={}", logText(f.ID),
                 logText(f.Agent), logText(f.Channel),
                 r.exitCode, status);
  // The runner redacted the output before it cut it.
  return {f.ID, status, r.exitCode, r.output};
}

Ack runClone(const base::Context& ctx, const config& cfg, const ActuatorFrame& f) {
  cmdResult r = runCloneCmd(ctx, f.CloneURL);
  std::string status = statusOf(r.exitCode == 0);
  cfg.log.Printf("clone id={} exit={} status={}", logText(f.ID), r.exitCode, status);
  return {f.ID, status, r.exitCode, r.output};
}

// The lease check handed to wake and restart, bound to the settings.
spawn::LeaseCheck leaseCheck(const config& cfg) {
  return [&cfg](const base::Context& ctx, const std::string& agent, const std::string& channel) {
    return checkLeaseLanded(ctx, cfg, agent, channel);
  };
}

Ack runRestart(const base::Context& ctx, const config& cfg, const ActuatorFrame& f) {
  spawn::RestartResult r = restartFn(ctx, f.Agent, f.Channel, f.Force, leaseCheck(cfg)).first;
  bool ok = r.Restarted();
  std::string status = statusOf(ok);
  cfg.log.Printf("restart id={} killed={} restored={} status={}", logText(f.ID), r.Killed, r.Restored,
                 status);
  // Each text is redacted before it is encoded: what a rule takes never
  // runs on past its own field, so the record stays JSON.
  spawn::RestartAck a = r.Ack();
  const keptNames keep = {f.Agent, f.Channel, r.Session};
  a.Reason = redact(a.Reason, keep);
  a.Session = redact(a.Session, keep);
  return {f.ID, status, ok ? 0 : 1, spawn::EncodeRestartAck(a)};
}

Ack runWake(const base::Context& ctx, const config& cfg, const ActuatorFrame& f) {
  // The kickoff is typed into a live agent's pane: no control sequence of
  // the sender's may reach the terminal.
  std::string kickoff = base::StripControlBytes(f.Kickoff);
  spawn::WakeResult r = wakeFn(ctx, f.Agent, f.Channel, kickoff, leaseCheck(cfg)).first;
  std::string status = statusOf(r.Woke);
  cfg.log.Printf("wake id={} ref={} mode={} woke={} status={}", logText(f.ID), logText(f.WakeRef),
                 r.Mode, r.Woke,
                 status);
  spawn::WakeAck a = r.Ack(f.WakeRef);
  const keptNames keep = {f.Agent, f.Channel, r.Session};
  a.WakeRef = redact(a.WakeRef, keep);
  a.Mode = redact(a.Mode, keep);
  a.Reason = redact(a.Reason, keep);
  a.Session = redact(a.Session, keep);
  return {f.ID, status, r.Woke ? 0 : 1, spawn::EncodeWakeAck(a)};
}

}  // namespace

seatDir spawnPlacement(const base::Context& ctx, std::string_view agent, std::string_view channel) {
  seatDir placed = seatDirFn(ctx, agent, channel, "");
  if (placed.problem.empty()) {
    // The answer becomes the agent's working directory: a relative path
    // would be taken from wherever the launch happens to run.
    if (placed.dir.empty()) {
      placed.problem = "the placement resolver returned no directory";
    } else if (placed.dir.front() != '/') {
      placed.problem = "the placement resolver returned a path that is not absolute: " + placed.dir;
    } else if (!base::IsDir(placed.dir)) {
      placed.problem =
          "the placement resolver returned a path that is not a directory: " + placed.dir;
    }
  }
  if (!placed.problem.empty()) {
    placed.dir.clear();
    // Redacted before the cut: a secret across it keeps the head its rule
    // knows it by.
    placed.problem = base::TruncateUTF8(
        redact(placed.problem, {agent, channel, spawn::SessionName(agent, channel)}), maxProblemBytes);
  }
  return placed;
}

namespace {

Ack runVerb(const base::Context& ctx, const config& cfg, const ActuatorFrame& f, const std::string& dir) {
  if (f.Verb == "spawn") return runSpawn(ctx, cfg, f, dir);
  if (f.Verb == "kill") return runKill(ctx, cfg, f);
  if (f.Verb == "coordinate") return runCoordinate(ctx, cfg, f);
  if (f.Verb == "clone") return runClone(ctx, cfg, f);
  if (f.Verb == "restart") return runRestart(ctx, cfg, f);
  return runWake(ctx, cfg, f);
}

}  // namespace

void dispatch(const base::Context& root, const config& cfg, const ActuatorFrame& f) {
  frameCheck check = validateFrame(f);
  if (!check.reason.empty()) {
    cfg.log.Printf("rejected id={} verb={}: {}", logText(f.ID), logText(f.Verb),
                   logText(check.reason));
    postAck(root, cfg, Ack{f.ID, "rejected", -1, check.reason});
    return;
  }
  base::Context ctx = root.WithTimeout(engineTimeoutFor(f.Verb));
  Ack ack;
  try {
    ack = runVerb(ctx, cfg, f, check.dir);
  } catch (...) {
    // Whatever one frame's input did, the daemon stays up and the frame is
    // still answered exactly once.
    std::string what = base::ThrownText(std::current_exception());
    const std::string session = sessionOf(f);
    const keptNames keep = {f.Agent, f.Channel, session};
    cfg.log.Printf("{} id={} failed unexpectedly: {}", f.Verb, logText(f.ID), base::Quote(redact(what, keep)));
    ack = Ack{f.ID, "failed", -1, redact("vostreld: unexpected failure: " + what, keep)};
  }
  ctx.Cancel();
  // Under the root context: a frame that used up its deadline is still answered.
  postAck(root, cfg, ack);
}

}  // namespace vostrel::daemon
