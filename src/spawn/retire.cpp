#include "spawn/retire.h"

#include <optional>
#include <string>
#include <thread>

namespace vostrel::spawn {

std::chrono::milliseconds MaxRetireDuration() { return retireExitWait + 2 * settleGap; }

namespace {

// One existence probe that tells "absent" apart from "could not look".
struct Probe {
  bool present = false;
  std::optional<base::Error> err;  // set when the probe says nothing about the session
};

Probe probe(const base::Context& ctx, std::string_view session) {
  if (auto e = ctx.Err()) return {false, *e};
  auto out = tmuxRun(ctx, probeArgs(session));
  // A cancelled run is killed and reads as a non-zero exit: not an answer.
  if (auto e = ctx.Err()) return {false, *e};
  if (out.err) return {false, *out.err};
  if (out.exit < 0) return {false, base::Error("tmux has-session was ended by a signal")};
  return {out.exit == 0, std::nullopt};
}

// Probe, and while present, twice more settleGap apart (plain sleeps: the
// kill's effect is judged even when the caller is in a hurry).
Probe settled(const base::Context& ctx, std::string_view session) {
  Probe p = probe(ctx, session);
  for (int i = 0; i < 2 && p.present && !p.err; ++i) {
    std::this_thread::sleep_for(settleGap);
    p = probe(ctx, session);
  }
  return p;
}

}  // namespace

std::pair<Result, base::Status> Retire(const base::Context& ctx, std::string_view agent,
                                       std::string_view channel, bool force) {
  if (auto s = validate(agent, channel); !s) {
    return {Result{Outcome::Failed, "", s.error().What(), -1, false}, s};
  }
  std::string s = SessionName(agent, channel);
  std::string key = std::string(agent) + "@" + std::string(channel);

  Probe before = probe(ctx, s);
  if (before.err) {
    return {Result{Outcome::Failed, s, "cannot check tmux session " + s + ": " + before.err->What(), -1, false},
            {}};
  }
  if (!before.present) return {Result{Outcome::AlreadyGone, s, "No tmux session for " + key, 1, false}, {}};

  if (!force) {
    // The pane target "=NAME:" keeps the keys from reaching an agent whose
    // session name merely begins with this one.
    tmuxRun(ctx, {"send-keys", "-t", paneTarget(s), "/exit", "Enter"});
    std::this_thread::sleep_for(retireExitWait);
  }
  tmuxRun(ctx, {"kill-session", "-t", "=" + s});

  Probe after = settled(ctx, s);
  if (after.err) {
    return {Result{Outcome::Failed, s, "kill issued but cannot confirm " + s + " is gone: " + after.err->What(), -1,
                   true},
            {}};
  }
  if (after.present) {
    return {Result{Outcome::Failed, s, "kill issued but session survives \u2014 " + s, 0, true}, {}};
  }
  return {Result{Outcome::Gone, s, "retired " + s, 0, false}, {}};
}

}  // namespace vostrel::spawn
