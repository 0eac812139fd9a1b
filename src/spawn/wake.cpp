/*
 * Delivers one message to an agent, and reports how that went as a result rather than as an error.
 * Wake validates the names and the kickoff, refreshes the bindings, and stops at a lease wait when
 * the agent's tmux session already exists. Otherwise it builds SpawnOptions from the newest
 * registry row, resumes the bound conversation when the binding is current, its transcript exists
 * and its id fits the command line, and falls back to a cold start in every other case. A resumed
 * launch that fails is retired and launched again cold. A launched agent counts as woken only once
 * confirmLeaseLanded sees its lease. Each reason that blocks a resume or a launch is appended to
 * coldReason as "...; ".
 */
#include "spawn/wake.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/strings.h"
#include "spawn/bindings.h"
#include "spawn/registry.h"
#include "spawn/retire.h"
#include "spawn/session.h"
#include "spawn/transcript.h"

namespace vostrel::spawn {

// Defaults to Spawn; it is a mutable global so that tests can swap in a fake launch.
std::function<SpawnReturn(const base::Context&, SpawnOptions)> launchAgent = Spawn;

namespace {

constexpr std::string_view kickoffRequired =
    "kickoff is required \u2014 a wake exists to deliver a message; use spawn for a bare launch";

// A launch counts only when it returned no error and its Outcome is OK.
bool launchOK(const SpawnReturn& r) { return !r.err && OK(r.result.Outcome); }

// A reason list is built as "a; b; "; the last separator goes.
std::string dropTrailingSeparator(std::string s) {
  // "a; b; " becomes "a; b"; a string with no trailing "; ", including an empty one, is returned
  // as it is.
  if (base::HasSuffix(s, "; ")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

WakeAck WakeResult::Ack(std::string_view wakeRef) const {
  // The ack's Session is the Claude Code session id, not the tmux session name held in Session.
  return WakeAck{"wake", std::string(wakeRef), Woke, Mode, Reason, SessionUUID};
}

std::string EncodeWakeAck(const WakeAck& ack) {
  base::Json j;
  j["verb"] = ack.Verb;
  // Keys go in in declaration order; woke is always written, and the string fields only when they
  // are non-empty.
  if (!ack.WakeRef.empty()) j["wake_ref"] = ack.WakeRef;
  j["woke"] = ack.Woke;
  if (!ack.Mode.empty()) j["mode"] = ack.Mode;
  if (!ack.Reason.empty()) j["reason"] = ack.Reason;
  if (!ack.Session.empty()) j["session"] = ack.Session;
  return base::DumpJsonHTMLSafe(j);
}

// Two launches, because a failed resume is followed by a cold relaunch, plus 35 s for lease
// confirmation, which covers the default 30 s window.
std::chrono::nanoseconds MaxWakeDuration() { return 2 * MaxLaunchDuration() + std::chrono::seconds(35); }

std::string resumedWakePreamble(std::string_view channel) {
  return fmt::format(
      "REPLY FIRST: answer the message below with post_channel to {0} as your very first tool call. Posting "
      "needs no join \u2014 the asker is waiting on the answer, not on ceremony. Only after your reply lands: "
      "rejoin channel {0} (join_channel is idempotent \u2014 your live membership did not survive the runtime "
      "restart, and without it you will not hear replies), and read its recent posts for anything else that "
      "arrived while you were down. The message:\n\n",
      channel);
}

std::string coldWakePreamble(std::string_view agent, std::string_view channel) {
  return fmt::format(
      "Call set_identity(handle: '{0}') YOURSELF right now \u2014 DIRECTLY, never via a subagent or a "
      "background task. Then REPLY to the message below IMMEDIATELY: post_channel to {1} as your very next "
      "tool call. Posting needs no join \u2014 the asker is waiting on the answer, not on ceremony. Only after "
      "your reply lands: join channel {1} (so you hear follow-ups), announce you are online, and read its "
      "recent posts for anything else that arrived while you were down. The message:\n\n",
      agent, channel);
}

std::string unfitForCommandLine(std::string_view agent, std::string_view effort, std::string_view resumeID) {
  // The launch builds the command line in one place; ask it, with a model it
  // always accepts and a neutral effort when none is stored.
  auto line = claudeCommandLine(agent, "opus", effort.empty() ? std::string_view("low") : effort, resumeID);
  // Only whether the command line could be built matters; the line itself is discarded.
  if (line) return "";
  return line.error().What();
}

std::string silenceNote(std::string_view silence) {
  if (silence.empty()) return "";
  return ", and tmux could not say whether its session still runs (" + tmuxSilence(silence) + ")";
}

LeaseWait confirmLeaseLanded(const base::Context& ctx, const LeaseCheck& check, const std::string& agent,
                             const std::string& channel, std::chrono::nanoseconds timeout,
                             std::chrono::nanoseconds interval, std::string* silence) {
  // The same tmux session name Wake uses for the agent and channel.
  const std::string session = SessionName(agent, channel);
  auto deadline = base::SteadyClock::now() + timeout;
  for (;;) {
    // A lease the agent left behind may still read live for a while: the
    // pane decides first, when tmux can tell. A tmux that cannot answer
    // leaves the lease to decide, and is asked again at the next poll.
    SessionProbe probe = probeSession(ctx, session);
    // A session that is gone ends the wait at once, before the lease is checked.
    if (probe.state == SessionProbe::Gone) return LeaseWait::SessionEnded;
    // This is rewritten on every poll, so it ends up holding only what the last poll found; it is
    // cleared when tmux answered or ctx has ended.
    if (silence) *silence = probe.state == SessionProbe::Unknown && !ctx.Done() ? probe.words : std::string();
    auto live = check(ctx, agent, channel);
    // A check that failed or returned false counts as not live, and polling goes on.
    if (live && *live) return LeaseWait::Landed;
    if (ctx.Done()) return LeaseWait::NotLanded;
    // The last check falls at the end of the window, not an interval short
    // of it: a lease that lands late in the window still counts.
    auto left = deadline - base::SteadyClock::now();
    if (left <= decltype(left)::zero()) return LeaseWait::NotLanded;
    // Sleeping for min(interval, time left) puts the final check at the deadline: with 30 s and 2
    // s, checks run at about 0, 2, ... up to 30 s. SleepFor returns false when ctx ends during the
    // sleep.
    if (!ctx.SleepFor(std::min<std::chrono::nanoseconds>(interval, left))) return LeaseWait::NotLanded;
  }
}

std::pair<WakeResult, base::Status> Wake(const base::Context& ctx, std::string_view agent,
                                         std::string_view channel, std::string_view kickoff,
                                         const LeaseCheck& check) {
  WakeResult r;
  r.Agent = std::string(agent);
  r.Channel = std::string(channel);
  r.Session = SessionName(agent, channel);
  // Only invalid names and a blank kickoff come back with a failed status.
  if (auto v = validate(agent, channel); !v) {
    r.Reason = v.error().What();
    return {r, v};
  }
  // A kickoff made only of whitespace counts as blank.
  if (base::TrimSpace(kickoff).empty()) {
    r.Reason = std::string(kickoffRequired);
    return {r, base::Fail(base::Error(r.Reason))};
  }
  RefreshBindings(ctx);
  // Formatted once and shared by every not-landed reason below.
  const std::string window = base::FormatDuration(leaseConfirmWindow);

  // When the pane already exists, nothing is launched or typed; only the lease decides what is
  // reported.
  if (sessionExists(ctx, r.Session)) {
    r.Mode = "already-live";
    LeaseWait lease = LeaseWait::NotLanded;
    std::string silence;
    if (check) {
      lease = confirmLeaseLanded(ctx, check, r.Agent, r.Channel, leaseConfirmWindow, leaseConfirmInterval, &silence);
    }
    if (!check) {
      // Without a lease check, a pane that is up is reported woken, unconfirmed.
      r.Woke = true;
      r.Reason = "the pane was already up (no lease rail wired to confirm delivery); nothing sent";
    } else if (lease == LeaseWait::Landed) {
      r.Woke = true;
      r.Reason = "the agent was already live with a confirmed lease \u2014 the channel rail delivers; nothing to wake";
    } else if (lease == LeaseWait::SessionEnded) {
      r.Reason = "the pane was up, but its tmux session ended before a live presence lease landed \u2014 the agent is "
                 "not running; nothing sent";
    } else if (!silence.empty()) {
      r.Reason = fmt::format("the pane was up, but no live presence lease landed within {}{}; nothing sent", window,
                             silenceNote(silence));
    } else {
      r.Reason = fmt::format(
          "the pane is up but no live presence lease landed within {} \u2014 an alive-but-invisible runtime; "
          "`vostrel restart {} {}` to recover it",
          window, agent, channel);
    }
    return {r, {}};
  }

  SpawnOptions opts;
  opts.Agent = r.Agent;
  opts.Channel = r.Channel;
  std::string coldReason;

  std::optional<Record> row;
  // The newest row for this agent in this channel supplies the model, effort, directory and
  // binding.
  if (auto reg = LoadRegistry()) row = reg->FindNewest(agent, channel);
  if (row) {
    // Values read back from the registry end up on a command line typed into
    // a shell: a row holding one the launch would refuse is not used.
    if (auto why = unfitForCommandLine(agent, row->Effort, ""); !why.empty()) {
      // The reason is kept, and the wake goes on as if there were no row.
      coldReason += fmt::format("registry row skipped ({}); ", why);
      row.reset();
    }
  }
  if (row) {
    // A model that does not normalize is dropped, leaving opts.Model unset.
    if (auto [model, ok] = normalizeModel(row->Model); ok) opts.Model = model;
    opts.Effort = row->Effort;
    opts.Dir = row->Dir;
  }
  if (opts.Dir.empty()) {
    if (auto reg = LoadRegistry()) {
      // With no directory yet, the newest row found with an empty channel supplies one, but only
      // when that row has a directory.
      if (auto any = reg->FindNewest(agent, ""); any && !any->Dir.empty()) opts.Dir = any->Dir;
    }
  }

  // Each failed step appends its reason and leaves Mode empty, so the cold branch below takes
  // over.
  if (row && !row->SessionUUID.empty()) {
    auto verdict = evaluateBinding(now(), *row);
    if (!verdict.Current) {
      coldReason += "binding not current (" + verdict.Reason + "); ";
    } else if (auto t = resolveBoundTranscript(agent, row->SessionUUID); !t) {
      coldReason += "bound session has no transcript on disk; ";
    } else if (auto why = unfitForCommandLine(agent, "", t->SessionUUID); !why.empty()) {
      coldReason += fmt::format("bound session cannot be resumed ({}); ", why);
    } else {
      opts.ResumeUUID = t->SessionUUID;
      // The transcript's first cwd takes precedence over the registry directory, when it has one.
      if (!t->Dir.empty()) opts.Dir = t->Dir;
      r.Mode = "resumed";
      r.SessionUUID = t->SessionUUID;
      r.BoundBy = "observed-binding";
      opts.Kickoff = resumedWakePreamble(channel) + std::string(kickoff);
    }
  }

  auto goCold = [&] {
    // Clearing ResumeUUID matters on the retry: without it, the cold relaunch would resume again.
    opts.ResumeUUID.clear();
    opts.Kickoff = coldWakePreamble(agent, channel) + std::string(kickoff);
    opts.ColdWake = true;
  };
  if (r.Mode.empty()) {
    r.Mode = "cold";
    // A cold wake's reason lists why no resume was tried; it is empty when the row had no binding.
    r.Reason = dropTrailingSeparator(coldReason);
    goCold();
  }

  SpawnReturn launched = launchAgent(ctx, opts);
  if (r.Mode == "resumed" && !launchOK(launched)) {
    // The failed resumed pane is withdrawn before the cold relaunch.
    Retire(ctx, agent, channel, true);
    r.Mode = "resumed-then-cold";
    goCold();
    coldReason += "resumed pane never accepted the submit (" + base::TrimSpace(launched.result.Message) +
                  "); withdrew it and delivered cold; ";
    launched = launchAgent(ctx, opts);
  }
  if (!launchOK(launched)) {
    std::string why = launched.result.Message;
    // The launch's message is preferred; the error's text is used only when there is no message.
    if (why.empty() && launched.err) why = launched.err->What();
    r.Woke = false;
    r.Reason = base::TrimSpace(coldReason + "launch failed: " + why);
    return {r, {}};
  }
  std::string silence;
  // Without a lease check, a successful launch alone counts as woken.
  if (LeaseWait lease = check ? confirmLeaseLanded(ctx, check, r.Agent, r.Channel, leaseConfirmWindow,
                                                  leaseConfirmInterval, &silence)
                              : LeaseWait::Landed;
      lease != LeaseWait::Landed) {
    r.Woke = false;
    std::string why;
    if (lease == LeaseWait::SessionEnded) {
      why = "the agent came up, but its tmux session ended before its presence lease landed \u2014 the agent is not "
            "running";
    } else if (!silence.empty()) {
      why = "the agent came up but its presence lease never landed within " + window + silenceNote(silence);
    } else {
      why = "the agent came up but its presence lease never landed within " + window +
            " \u2014 it may not have authenticated as itself (this box may need `vostrel update`)";
    }
    // Whatever blocked a resume comes first in the reason, so a not-woken reply still says why the
    // wake went cold.
    r.Reason = base::TrimSpace(coldReason + why + "; reported not-woken rather than falsely awake");
    return {r, {}};
  }
  r.Woke = true;
  return {r, {}};
}

}  // namespace vostrel::spawn
