#include "spawn/launch.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "spawn/bindings.h"
#include "spawn/claude_json.h"
#include "spawn/gates.h"
#include "spawn/model.h"
#include "spawn/pane.h"
#include "spawn/procs.h"
#include "spawn/registry.h"
#include "spawn/submit.h"
#include "spawn/timing.h"
#include "spawn/transcript.h"
#include "spawn/warn.h"

namespace vostrel::spawn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::string dur(nanoseconds d) { return base::FormatDuration(d); }

SpawnReturn refused(std::string session, const base::Error& err, int exitCode, bool alive) {
  return {Result{Outcome::Failed, std::move(session), err.What(), exitCode, alive}, err};
}

// A failure after the session exists: the pane stays up for the operator.
SpawnReturn paneLeftUp(std::string session, std::string message, base::Error err) {
  return {Result{Outcome::Failed, std::move(session), std::move(message), 1, true}, std::move(err)};
}

SpawnReturn launched(std::string session, std::string message) {
  return {Result{Outcome::Launched, std::move(session), std::move(message), 0, true}, std::nullopt};
}

}  // namespace

nanoseconds MaxLaunchDuration() {
  return nanoseconds(devChannelsBudget) + postCreateSettle + promptWait + landFloor + std::chrono::seconds(15);
}

nanoseconds MaxColdStartDuration() {
  return nanoseconds(devChannelsBudget) + postCreateSettle + promptWait + startupHardCap + 2 * landFloor +
         std::chrono::seconds(15);
}

std::string spawnInstruction(const SpawnOptions& opts) {
  std::string text =
      !opts.Kickoff.empty()
          ? opts.Kickoff
          : fmt::format("Call set_identity(handle: '{}') YOURSELF right now, then join channel {} and announce you "
                        "are online. Call these tools DIRECTLY in this first turn — do NOT delegate set_identity "
                        "to a subagent or a background task: a subagent's set_identity flips this pane's shared "
                        "MCP proxy identity (identity bleed) and stalls the kickoff.",
                        opts.Agent, opts.Channel);
  std::string vek = base::TrimSpace(opts.SeatVek);
  std::string noVek = base::TrimSpace(opts.NoVekReason);
  if (!vek.empty()) {
    text += fmt::format(
        " THIS SEAT IS FOR: {0}. That is what you are here to close — read it with get_vek({0}) and work its "
        "criteria. If you finish it, say so; do not drift onto unrelated work.",
        vek);
  } else if (!noVek.empty()) {
    text += fmt::format(
        " THIS SEAT DELIBERATELY CARRIES NO VEK. The stated reason: {}. Do not go looking for a vek to attach "
        "yourself to.",
        noVek);
  }
  return text;
}

base::Result<std::string> claudeCommandLine(std::string_view agent, std::string_view model,
                                            std::string_view effort, std::string_view resumeID) {
  static const RE2 effortRE("[A-Za-z0-9._-]{1,32}");
  static const RE2 resumeRE("[A-Za-z0-9-]{1,64}");
  for (unsigned char c : model) {
    if (c == '\'' || c == '"' || c == ' ' || c == '\t' || c < 0x20 || c == 0x7f) {
      return base::Fail(base::Errorf(
          "model {} cannot be typed into the pane: it holds a quote, blank or control character", base::Quote(model)));
    }
  }
  if (!RE2::FullMatch(effort, effortRE)) {
    return base::Fail(base::Errorf("effort {} cannot be typed into the pane: it must match [A-Za-z0-9._-]{{1,32}}",
                                   base::Quote(effort)));
  }
  std::string resume;
  if (!resumeID.empty()) {
    if (!RE2::FullMatch(resumeID, resumeRE)) {
      return base::Fail(base::Errorf("resume session {} is not a plain session id", base::Quote(resumeID)));
    }
    resume = " --resume " + std::string(resumeID);
  }
  return fmt::format(
      "claude --agent {} --model '{}' --effort {}{} --dangerously-skip-permissions "
      "--dangerously-load-development-channels server:vostrel",
      agent, model, effort, resume);
}

namespace {

// A command line typed before the shell has drawn its first prompt (a quiet,
// slow profile; a loaded machine) is echoed above that prompt, and a claude
// that then exits at once leaves no prompt before the typed line to know the
// shell's prompt by when it comes back: that launch could only time out.
// Waiting, bounded, for the pane to show anything puts the prompt first.
void waitForShellToDraw(const base::Context& ctx, std::string_view session) {
  const auto until = Clock::now() + shellDrawWait;
  for (;;) {
    TmuxOutput cap = capturePane(ctx, session);
    if (!cap.ok() || !cap.output.empty() || Clock::now() >= until) return;
    if (!ctx.SleepFor(std::chrono::milliseconds(100))) return;
  }
}

// The prompt glyph counts as Claude Code's once claude runs in the pane. A
// shell draws its own prompt (many with this very glyph) before it draws
// again the command line typed ahead of it and runs it, so for a moment the
// glyph stands alone below the command's echo, and a dialog claude is about
// to show would go unanswered. A shell's prompt that stays shellPromptGrace
// means claude has already ended: it counts then, and the launch finds the
// shell and says so.
class promptWatch {
 public:
  // Whether drawn, claude's part of a capture just taken, is at Claude
  // Code's input prompt. Once claude is found running the pane is captured
  // again and drawn replaced: the capture at hand may show the shell's
  // prompt from just before claude started. A watch that looked after that
  // capture already knows the pane's command.
  bool atPrompt(const base::Context& ctx, std::string_view session, std::string_view commandLine, std::string& drawn,
                const LaunchWatch* watch) {
    if (!paneAtInputPrompt(drawn)) {
      shellSeen_ = false;
      return false;
    }
    if (!isShellCommand(watch ? watch->Command() : paneCurrentCommand(ctx, session))) {
      shellSeen_ = false;
      TmuxOutput again = capturePane(ctx, session);
      if (!again.ok()) return false;
      drawn = claudeDrawn(again.output, commandLine);
      return paneAtInputPrompt(drawn);
    }
    const auto now = Clock::now();
    if (!shellSeen_) {
      shellSeen_ = true;
      shellSince_ = now;
    }
    return now - shellSince_ >= shellPromptGrace;
  }

 private:
  bool shellSeen_ = false;
  Clock::time_point shellSince_;
};

// ps runs for a look only while the claude process is still to be found,
// and at most this many times in a launch.
constexpr int kClaudePidLookups = 4;

// The launch is over (claude ended, or its session did): the wait that saw
// it stops with this.
const base::Sentinel errLaunchOver{"the launch is over"};

// display-message of the pane's current command.
TmuxOutput paneCommand(const base::Context& ctx, std::string_view session) {
  return tmuxRun(ctx, {"display-message", "-p", "-t", paneTarget(session), "#{pane_current_command}"});
}

// A byte of a word: anything but a blank.
bool wordByte(char c) { return c != ' ' && c != '\t'; }

// line cut to its first n characters, never inside a word: a word the cut
// would split is left out whole, and "…" marks the cut.
std::string cutAtWord(std::string_view line, int n) {
  std::size_t i = cutRunes(line, n).size();
  if (i >= line.size()) return std::string(line);
  std::size_t end = i;
  if (wordByte(line[i])) {
    while (end > 0 && wordByte(line[end - 1])) --end;
  }
  return base::TrimSpace(line.substr(0, end)) + (end > 0 ? " \u2026" : "\u2026");
}

}  // namespace

LaunchWatch::LaunchWatch(std::string session, std::string agent, std::string commandLine,
                         std::optional<std::string> spawnID)
    : session_(std::move(session)),
      agent_(std::move(agent)),
      commandLine_(std::move(commandLine)),
      spawnID_(std::move(spawnID)) {}

bool LaunchWatch::MayBind() const {
  return spawnID_ && !bound_ && seen_ && !Over() && (claudePid_ || pidLookups_ < kClaudePidLookups);
}

std::string LaunchWatch::LastLines(const base::Context& ctx) {
  if (TmuxOutput now = capturePaneJoined(ctx, session_); now.ok()) lastPane_ = std::move(now.output);
  return lastPane_.empty() ? std::string() : claudeLastLines(lastPane_, commandLine_);
}

void LaunchWatch::Look(const base::Context& ctx, const TmuxOutput* capture) {
  if (gone_) return;
  const bool captured = capture && capture->ok();
  // The screen changed: keep it with its wrapped rows joined, for the words
  // to pass on should the session end before the next look.
  if (captured && capture->output != lastPlain_) {
    if (TmuxOutput joined = capturePaneJoined(ctx, session_); joined.ok()) {
      lastPane_ = std::move(joined.output);
      lastPlain_ = capture->output;
    }
  }
  TmuxOutput current = paneCommand(ctx, session_);
  if (!current.ok()) {
    command_.clear();
    // tmux has no pane to ask about: one probe tells whether the session
    // itself is gone. A live pane costs no probe. Only tmux's word that the
    // session is not there ends the launch; a tmux that cannot answer is
    // asked again at the next look.
    SessionProbe probe = probeSession(ctx, session_);
    gone_ = probe.state == SessionProbe::Gone;
    silence_ = probe.state == SessionProbe::Unknown ? std::move(probe.words) : std::string();
    return;
  }
  silence_.clear();
  command_ = current.output;
  // Only claude itself counts as seen: a login shell runs other commands in
  // the foreground while it starts.
  if (isClaudeComm(command_)) {
    seen_ = true;
    shellPrinted_.reset();
  } else if (seen_ && isShellCommand(command_)) {
    ended_ = true;
  } else if (isShellCommand(command_)) {
    // A claude that exits at once is never seen running. The shell has the
    // pane then, its prompt back below the typed line: the prompt it drew
    // before that line, or one that closes the same way with another status
    // or clock in it (shellPromptLine). Lines below the typed one without
    // that prompt prove nothing: a login profile still running prints there
    // too, with the typed line waiting for it. A shell that has yet to run
    // the line shows its prompt only for a moment, and a profile's line that
    // happens to close like the prompt stands there only while the profile
    // runs, with whatever it runs beyond the shell's own builtins (sleep,
    // node, git) as the pane's command meanwhile: the prompt must stand
    // shellPromptGrace with the shell the pane's command at every look.
    if (captured) {
      auto below = belowCommandLine(capture->output, commandLine_);
      std::string last;
      if (below) {
        for (const auto& line : base::Split(*below, '\n')) {
          if (std::string t = base::TrimSpace(line); !t.empty()) last = std::move(t);
        }
      }
      if (!shellPromptLine(capture->output, commandLine_, last)) {
        shellPrinted_.reset();
      } else if (!shellPrinted_) {
        shellPrinted_ = Clock::now();
      } else if (Clock::now() - *shellPrinted_ >= shellPromptGrace) {
        ended_ = true;
      }
    }
  } else {
    shellPrinted_.reset();
  }
  if (!MayBind()) return;
  if (!claudePid_) {
    ++pidLookups_;
    auto pane = panePidFor(ctx, session_);
    if (!pane) return;
    claudePid_ = claudePidFor(*pane);
    if (!claudePid_) return;
  }
  auto id = sessionIDForPid(*claudePid_);
  if (!id) return;
  // Once the row is written, or gone to a later launch, the look is done.
  recordLaunchBinding(*spawnID_, agent_, *id);
  bound_ = true;
}

bool waitForPrompt(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                   nanoseconds budget, LaunchWatch* watch) {
  const auto deadline = Clock::now() + budget;
  promptWatch prompt;
  while (true) {
    TmuxOutput cap = capturePane(ctx, session);
    if (watch) {
      watch->Look(ctx, &cap);
      if (watch->Over()) return false;
    }
    if (cap.ok()) {
      std::string drawn = claudeDrawn(cap.output, commandLine);
      if (paneAtBypassWarning(drawn)) return false;
      if (prompt.atPrompt(ctx, session, commandLine, drawn, watch)) return true;
    }
    if (ctx.Done() || Clock::now() >= deadline) return false;
    if (!ctx.SleepFor(panePoll)) return false;
  }
}

base::Status confirmDevChannels(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                                LaunchWatch* watch) {
  const auto deadline = Clock::now() + devChannelsBudget;
  promptWatch prompt;
  while (true) {
    TmuxOutput cap = capturePane(ctx, session);
    // Looked after the capture: a dialog in it is claude's, and claude is
    // seen running before any key is pressed on it.
    if (watch) {
      watch->Look(ctx, &cap);
      if (watch->Over()) return base::Fail(base::Error(errLaunchOver));
    }
    if (cap.ok()) {
      std::string drawn = claudeDrawn(cap.output, commandLine);
      if (paneAtBypassWarning(drawn)) return base::Fail(base::Error(ErrBypassWarning));
      if (paneAtDevChannelsDialog(drawn)) return dismissDevChannels(ctx, session, commandLine, watch);
      if (prompt.atPrompt(ctx, session, commandLine, drawn, watch)) return {};
      // The second look atPrompt may take can find the dialog.
      if (paneAtDevChannelsDialog(drawn)) return dismissDevChannels(ctx, session, commandLine, watch);
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (Clock::now() >= deadline) {
      TmuxOutput last = capturePane(ctx, session);
      const std::string drawn = claudeDrawn(last.output, commandLine);
      if (!last.err && paneAtModal(drawn)) {
        return base::Fail(base::Errorf(
            "an unrecognised dialog is holding the pane after {} (this package only answers the dev-channels gate): {}",
            dur(devChannelsBudget), paneTail(drawn, 6)));
      }
      // Neither dialog nor prompt: the prompt wait decides.
      return {};
    }
    if (!ctx.SleepFor(panePoll)) return base::Fail(*ctx.Err());
  }
}

base::Status dismissDevChannels(const base::Context& ctx, std::string_view session, std::string_view commandLine,
                                LaunchWatch* watch) {
  for (int i = 0; i < dismissAttempts; ++i) {
    sendKey(ctx, session, "Enter");
    const auto pressed = Clock::now();
    while (Clock::now() - pressed < dismissWait) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (!ctx.SleepFor(panePoll)) return base::Fail(*ctx.Err());
      TmuxOutput cap = capturePane(ctx, session);
      // The dialog's last frame may stay on screen after claude ended.
      if (watch) {
        watch->Look(ctx, &cap);
        if (watch->Over()) return base::Fail(base::Error(errLaunchOver));
      }
      if (!cap.ok()) continue;
      if (!paneAtDevChannelsDialog(claudeDrawn(cap.output, commandLine))) return {};
    }
  }
  return base::Fail(
      base::Errorf("the dev-channels permission dialog did not clear after {} confirmations", dismissAttempts));
}

namespace {

// The glyphs prompts close with: sh and bash, root, zsh and csh, the
// Windows-like and fish ones, and what pure, starship, spaceship and
// powerline themes draw.
constexpr std::string_view kPromptClosers[] = {
    "$", "#", "%", ">", "\u276F", "\u279C", "\u2771", "\u00BB", "\u203A", "\u2192", "\u25B6", "\u03BB",
    "\uE0B0", "\uE0B1", "\uE0B4"};

// What of a prompt stays the same from one draw to the next while the status,
// clock or branch in it changes: its closing glyph with the blanks and
// brackets right before it ("] $", " \u276F"). Empty when the prompt closes
// with no such glyph, or when the glyph follows a letter or digit directly
// ("host%"): a profile's "Disk usage 45%" ends that way too, so only the
// whole prompt can tell then.
std::string_view promptClosing(std::string_view prompt) {
  for (std::string_view glyph : kPromptClosers) {
    if (!base::HasSuffix(prompt, glyph)) continue;
    const std::size_t at = prompt.size() - glyph.size();
    std::size_t from = at;
    // Letters, digits and anything beyond ASCII (a status mark such as
    // \u2714 or \u2718) change with what the prompt shows.
    while (from > 0) {
      const auto c = static_cast<unsigned char>(prompt[from - 1]);
      if (c >= 0x80 || std::isalnum(c)) break;
      --from;
    }
    return from == at ? std::string_view() : prompt.substr(from);
  }
  return {};
}

}  // namespace

bool shellPromptLine(std::string_view pane, std::string_view commandLine, std::string_view line) {
  const std::string_view start = commandLine.substr(0, 24);
  if (start.empty() || line.empty()) return false;
  for (auto at = pane.find(start); at != std::string_view::npos; at = pane.find(start, at + 1)) {
    auto bol = pane.rfind('\n', at);
    bol = bol == std::string_view::npos ? 0 : bol + 1;
    std::string_view before = pane.substr(bol, at - bol);
    // A line joined from wrapped rows may hold the terminal's echo of the
    // typed keys before the prompt.
    if (auto echo = before.rfind(commandLine); echo != std::string_view::npos) {
      before.remove_prefix(echo + commandLine.size());
    }
    before = base::TrimSpaceView(before);
    if (before.empty()) continue;
    if (base::HasSuffix(before, line)) return true;
    if (std::string_view closing = promptClosing(before); !closing.empty() && base::HasSuffix(line, closing)) {
      return true;
    }
  }
  return false;
}

std::string claudeLastLines(std::string_view pane, std::string_view commandLine) {
  std::vector<std::string> lines;
  for (const auto& line : base::Split(claudeDrawn(pane, commandLine), '\n')) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  // The shell drew its prompt after claude ended, with the status or clock
  // in it changed maybe. It is known when the line the command line was
  // typed on is still on screen (shellPromptLine).
  while (!lines.empty() && shellPromptLine(pane, commandLine, lines.back())) lines.pop_back();
  std::size_t from = lines.size() > static_cast<std::size_t>(tailLines) ? lines.size() - tailLines : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += cutAtWord(lines[i], tailLineRunes);
  }
  return out;
}

std::string paneCurrentCommand(const base::Context& ctx, std::string_view session) {
  TmuxOutput out = paneCommand(ctx, session);
  return out.ok() ? out.output : "";
}

bool isShellCommand(std::string_view command) {
  std::string name = base::TrimSpace(command);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // A login shell names itself with a leading "-".
  if (base::HasPrefix(name, "-")) name.erase(0, 1);
  for (std::string_view shell : {"sh", "bash", "zsh", "fish", "dash", "ksh", "tcsh"}) {
    if (name == shell) return true;
  }
  return false;
}

namespace {

// Claude Code may write its session file only after the startup turn began:
// a launch that has not bound its row yet looks a little longer, so that the
// row is bound before the next liveness pass. Only a launch that is over
// meanwhile changes the result.
void awaitBinding(const base::Context& ctx, LaunchWatch& watch) {
  const auto deadline = Clock::now() + sessionFileWait;
  while (watch.MayBind()) {
    watch.Look(ctx);
    if (!watch.MayBind() || Clock::now() >= deadline || !ctx.SleepFor(panePoll)) return;
  }
}

}  // namespace

SpawnReturn Spawn(const base::Context& ctx, SpawnOptions opts) {
  if (auto ok = validate(opts.Agent, opts.Channel); !ok) return refused("", ok.error(), -1, false);
  const std::string s = SessionName(opts.Agent, opts.Channel);
  const std::string attach = fmt::format("`vostrel attach {} {}`", opts.Agent, opts.Channel);

  auto home = homeDir();
  if (home) {
    if (auto ok = harnessGate(*home); !ok) return refused(s, ok.error(), -1, false);
  }
  if (sessionExists(ctx, s)) {
    return {Result{Outcome::AlreadyUp, s, "already running (idempotent)", 0, true}, std::nullopt};
  }
  if (home) {
    if (auto ok = SeatGate(ctx, *home, opts.Agent); !ok) return refused(s, ok.error(), -1, false);
  }
  if (base::TrimSpace(opts.Dir).empty()) return refused(s, base::Error(ErrNoWorkingDir), -1, false);

  TmuxOutput created = tmuxRun(ctx, {"new-session", "-d", "-x", "220", "-y", "50", "-s", s, "-c", opts.Dir});
  if (!created.ok()) {
    std::string detail = base::TrimSpace(created.output);
    if (detail.empty()) detail = created.err ? created.err->What() : "non-zero exit";
    int code = created.err ? -1 : created.exit;
    return {Result{Outcome::Failed, s, "new-session failed: " + detail, code, false}, created.err};
  }

  if (auto ok = seedClaudeTrust(opts.Dir); !ok) {
    warnf("could not pre-accept Claude trust for {} ({}) — agent may stall on the first-run trust/bypass dialog; "
          "accept it once manually or re-run after `vostrel update`",
          base::LogValue(opts.Dir), base::LogValue(ok.error()));
  }
  if (auto ok = seedBypassAccepted(); !ok) {
    warnf("could not pre-accept Claude's Bypass Permissions warning ({}) — the launch stops at it if it shows; "
          "accept it once manually",
          base::LogValue(ok.error()));
  }
  std::this_thread::sleep_for(postCreateSettle);
  waitForShellToDraw(ctx, s);

  auto cfg = ResolveSpawnConfig(opts);
  if (!cfg) return paneLeftUp(s, cfg.error().What(), cfg.error());
  auto cmd = claudeCommandLine(opts.Agent, cfg->Model, cfg->Effort, opts.ResumeUUID);
  if (!cmd) return paneLeftUp(s, cmd.error().What(), cmd.error());
  sendLiteral(ctx, s, *cmd);
  sendKey(ctx, s, "Enter");
  LaunchWatch watch(s, opts.Agent, *cmd, recordSpawn(s, cfg->Model, cfg->Effort, opts));

  // A dialog the launch stopped at: the pane shows it.
  auto notSent = [&](const base::Error& err) {
    return paneLeftUp(s, fmt::format("{} — the startup turn was NOT sent. {} shows the pane.", err.What(), attach), err);
  };
  // claude ended (on a box where it cannot reach its service it says so and
  // exits): waiting longer cannot help, and its last words say why.
  auto exited = [&](std::string_view when) {
    std::string lines = watch.LastLines(ctx);
    return paneLeftUp(s,
                      fmt::format("claude exited {}. Its last lines: {} — {} shows the pane, back at its shell.", when,
                                  lines.empty() ? "(none)" : lines, attach),
                      base::Errorf("claude exited in {} during the launch", s));
  };
  // The tmux session ended (killed, or its server stopped): there is no pane
  // left to wait for or to show, only what claude showed last.
  auto sessionEnded = [&](std::string_view when) {
    std::string lines = watch.LastLines(ctx);
    return SpawnReturn{Result{Outcome::Failed, s,
                              fmt::format("the tmux session {} ended during the launch, {}.{}", s, when,
                                          lines.empty() ? "" : " claude's last lines: " + lines),
                              1, false},
                       base::Errorf("tmux session {} ended during the launch", s)};
  };
  struct Stage {
    std::string_view claude, session;  // when claude ended, when its session did
  };
  auto over = [&](Stage when) { return watch.Gone() ? sessionEnded(when.session) : exited(when.claude); };
  // A wait ran out while tmux could not say whether the session exists:
  // whatever the pane showed last, that is the truth to report.
  auto unanswered = [&](Stage when) {
    return paneLeftUp(s,
                      fmt::format("the launch lost sight of the tmux session {} {}; {}", s, when.session,
                                  tmuxSilence(watch.Silence())),
                      base::Errorf("tmux did not answer about {} during the launch", s));
  };
  constexpr Stage beforePrompt{"before it presented a prompt — the startup turn was NOT sent",
                               "before claude presented a prompt — the startup turn was NOT sent"};
  if (auto ok = confirmDevChannels(ctx, s, *cmd, &watch); !ok) {
    if (watch.Over()) return over(beforePrompt);
    if (!watch.Silence().empty()) return unanswered(beforePrompt);
    return notSent(ok.error());
  }
  if (!waitForPrompt(ctx, s, *cmd, promptWait, &watch)) {
    if (watch.Over()) return over(beforePrompt);
    if (!watch.Silence().empty()) return unanswered(beforePrompt);
    if (TmuxOutput last = capturePane(ctx, s); last.ok() && paneAtBypassWarning(claudeDrawn(last.output, *cmd))) {
      return notSent(base::Error(ErrBypassWarning));
    }
    return paneLeftUp(s,
                      fmt::format("claude never presented a prompt in {} — the startup turn was NOT sent. The pane is "
                                  "still up: {} to see why (often: claude --print isn't authed on this box).",
                                  dur(promptWait), attach),
                      base::Errorf("startup prompt never appeared in {} for {}", dur(promptWait), s));
  }
  if (opts.SkipKickoff) return launched(s, "resumed");

  // A shell prompt can look like Claude Code's: never type the instruction
  // into a shell.
  if (std::string command = paneCurrentCommand(ctx, s); isShellCommand(command)) {
    return paneLeftUp(s,
                      fmt::format("claude is not running in the pane (its command is {}) — the startup turn was NOT "
                                  "sent. {} shows the pane.",
                                  command, attach),
                      base::Errorf("claude is not running in {} (pane command {})", s, command));
  }

  const bool found = ResolveTranscript(opts.Agent, opts.Dir).has_value();
  nanoseconds land = effectiveLandBudget(ctx, !found || opts.ColdWake);
  if (!found) land = std::max(land, nanoseconds(2 * landFloor));
  const nanoseconds hardCap = found && !opts.ColdWake ? land : nanoseconds(startupHardCap);

  int code = submitStartupTurn(ctx, s, spawnInstruction(opts), land, hardCap, [&](const TmuxOutput& cap) {
    watch.Look(ctx, &cap);
    return watch.Over();
  });
  constexpr Stage beforeTurn{"before its startup turn started", "before claude's startup turn started"};
  if (code == kTurnClaudeEnded) return over(beforeTurn);
  if (code == kTurnSwallowed && !watch.Silence().empty()) return unanswered(beforeTurn);
  // A resumed launch was bound to its session when it was recorded.
  if ((code == kTurnLanded || code == kTurnWithdrawn) && opts.ResumeUUID.empty()) {
    awaitBinding(ctx, watch);
    if (watch.Over()) return over({"just after its startup turn started", "just after claude's startup turn started"});
  }
  if (code == kTurnLanded) return launched(s, "launched " + opts.Agent + " in " + s);
  if (code == kTurnWithdrawn) {
    return launched(s, "launched " + opts.Agent + " in " + s +
                           " — channel rail delivered the addressed message before the startup submit; kickoff "
                           "withdrawn (agent already mid-turn)");
  }
  std::string hint;
  TmuxOutput last = capturePane(ctx, s);
  if (!last.err && paneAtPlaceholder(claudeDrawn(last.output, *cmd))) {
    hint = " The pane is still at claude's example placeholder — the MCP bridge likely never connected on this box "
           "(often: claude --print isn't authed).";
  }
  return paneLeftUp(
      s,
      fmt::format("startup kickoff was SWALLOWED — @{} is up in #{} but never began its turn (no running turn after "
                  "{}): identity + presence axes MISS, the agent is UNAUTHENTICATED.{} {} shows the idle pane. This "
                  "is the F2 silent-idle failure caught loud — not a false Launched.",
                  opts.Agent, opts.Channel, dur(land), hint, attach),
      base::Errorf("startup turn swallowed for {} (no running turn after {})", s, dur(land)));
}

}  // namespace vostrel::spawn
