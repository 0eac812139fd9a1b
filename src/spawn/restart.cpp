/*
 * Restarts an agent's tmux session in stages: validate the names, refresh bindings, stop the
 * session with Retire, restore it with Reboot, then optionally wait for the presence lease with
 * confirmLeaseLanded. Killed and Restored record how far it got, and Reason says why it stopped.
 * The returned Status fails only on invalid names, so callers read every other outcome from the
 * result. Ack and EncodeRestartAck turn that result into a JSON acknowledgement.
 */
#include "spawn/restart.h"

#include "base/clock.h"
#include "base/strings.h"
#include "spawn/bindings.h"
#include "spawn/launch.h"
#include "spawn/reboot.h"
#include "spawn/retire.h"
#include "spawn/session.h"

namespace vostrel::spawn {

RestartAck RestartResult::Ack() const { return RestartAck{"restart", Killed, Restored, Reason, Session}; }

std::string EncodeRestartAck(const RestartAck& ack) {
  base::Json j;
  j["verb"] = ack.Verb;
  j["killed"] = ack.Killed;
  j["restored"] = ack.Restored;
  // Killed and Restored are always written, while an empty Reason or Session leaves its key out.
  if (!ack.Reason.empty()) j["reason"] = ack.Reason;
  if (!ack.Session.empty()) j["session"] = ack.Session;
  return base::DumpJsonHTMLSafe(j);
}

std::chrono::nanoseconds MaxRestartDuration() {
  // Retire's and launch's own budgets plus a fixed 35 s; the budget test expects the sum to format
  // as 4m22.8s.
  return MaxRetireDuration() + MaxLaunchDuration() + std::chrono::seconds(35);
}

std::pair<RestartResult, base::Status> Restart(const base::Context& ctx, std::string_view agent,
                                               std::string_view channel, bool force, const LeaseCheck& check) {
  RestartResult r;
  r.Agent = std::string(agent);
  r.Channel = std::string(channel);
  r.Session = SessionName(agent, channel);
  if (auto v = validate(agent, channel); !v) {
    r.Reason = v.error().What();
    return {r, v};
  }
  // While the pane still runs, its binding is put on record for the restore.
  RefreshBindings(ctx);

  auto [retired, retireErr] = Retire(ctx, agent, channel, force);
  // Stopping fails on any of three signs: a failed status, an outcome OK rejects, or a session
  // still alive after the kill.
  if (!retireErr || !OK(retired.Outcome) || retired.Alive) {
    std::string why = retired.Message;
    // Falls back to the status text when Retire gave no message.
    if (why.empty() && !retireErr) why = retireErr.error().What();
    r.Reason = "couldn't stop the session: " + why;
    return {r, {}};
  }
  r.Killed = true;
  // A session that was already gone still counts as killed, but the prefix carries that fact into
  // any later failure reason.
  std::string prefix = retired.Outcome == Outcome::AlreadyGone ? "the session was already down; " : "";

  auto [restored, rebootErr] = Reboot(ctx, agent, channel, false);
  // The restore's UUID and binding source are kept even when Reboot fails.
  r.SessionUUID = restored.SessionUUID;
  r.BoundBy = restored.BoundBy;
  if (!rebootErr) {
    r.Reason = prefix + rebootErr.error().What();
    return {r, {}};
  }
  r.Restored = true;
  // Without a lease check, a successful Reboot alone counts as restored.
  if (!check) return {r, {}};
  std::string silence;
  // silence receives tmux's own error text when tmux cannot say whether the session still runs.
  switch (confirmLeaseLanded(ctx, check, r.Agent, r.Channel, leaseConfirmWindow, leaseConfirmInterval, &silence)) {
    case LeaseWait::Landed:
      break;
    case LeaseWait::SessionEnded:
      r.Restored = false;
      r.Reason = prefix +
                 "resumed on the bound session, but its tmux session ended before its presence lease landed \u2014 "
                 "the agent is not running; reported not-restored rather than falsely resumed";
      break;
    case LeaseWait::NotLanded:
      r.Restored = false;
      r.Reason = prefix + "resumed on the bound session, but its presence lease never landed within " +
                 base::FormatDuration(leaseConfirmWindow) +
                 (silence.empty() ? " \u2014 the agent may not have authenticated as itself (this box may need "
                                    "`vostrel update`)"
                                  : silenceNote(silence)) +
                 "; reported not-restored rather than falsely resumed";
      break;
  }
  return {r, {}};
}

}  // namespace vostrel::spawn
