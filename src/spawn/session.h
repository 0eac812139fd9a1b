// Session names, the tmux runner and the outcome of a session action.
//
// Every agent lives in a detached tmux session named after its handle and
// channel. Every tmux command of session control goes through the tmuxRun
// slot, so tests can replace tmux as a whole.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::spawn {

inline const base::Sentinel ErrTmuxNotFound{"tmux not found on PATH"};

// "spawn-" + agent, then "@" + channel with "." written "_" when a channel is given.
std::string SessionName(std::string_view agent, std::string_view channel);
// The channel part of a session name: "." written as "_".
std::string EncodeSessionChannel(std::string_view channel);
// Takes a session name without "spawn-"; every "_" after the first "@" becomes ".".
std::string DecodeSessionKey(std::string_view key);
std::string DecodeSessionChannel(std::string_view channel);
// Splits a key at the first "@"; without one the channel is empty.
std::pair<std::string, std::string> splitKey(std::string_view key);
// "invalid agent (charset)" / "invalid channel (charset)".
base::Status validate(std::string_view agent, std::string_view channel);
bool ValidAgentName(std::string_view agent);
bool ValidChannelName(std::string_view channel);

// The tmux executable: VOSTREL_TMUX, then PATH, then the product's own copy.
base::Result<std::string> TmuxPath();
// VOSTREL_TMUX, else <home>/.vostrel/bin/tmux when executable.
base::Result<std::string> PlacedTmux();
// TmuxPath(), or the bare name "tmux" when it fails.
std::string TmuxBin();

// What one tmux run gave: its output even when it failed, its exit status
// (-1 when tmux could not run or was ended by a signal) and an error when
// starting or waiting for it failed (ErrTmuxNotFound when it is missing).
struct TmuxOutput {
  std::string output;  // stdout and stderr together, trimmed
  int exit = 0;
  std::optional<base::Error> err;
  // A tmux command succeeded only with no error and exit status 0.
  bool ok() const { return !err && exit == 0; }
};
using TmuxRunner =
    std::function<TmuxOutput(const base::Context&, const std::vector<std::string>&)>;
TmuxOutput realTmuxRun(const base::Context& ctx, const std::vector<std::string>& args);

// Slots: replaceable as a whole by tests.
extern TmuxRunner tmuxRun;
extern std::function<base::Result<std::string>()> homeDir;

// Arguments of the exact-name existence probe: has-session -t =NAME.
std::vector<std::string> probeArgs(std::string_view name);
bool sessionExists(const base::Context& ctx, std::string_view name);

// What one exact-name probe tells of a session. Gone only when tmux says so:
// it cannot find the session, or no server runs on its socket. Any other
// failure (tmux missing, ended by a signal, a socket it cannot connect to,
// a socket folder it refuses, a cancelled context) says nothing about the
// session: unknown, with tmux's words.
struct SessionProbe {
  enum State { Present, Gone, Unknown } state = Unknown;
  std::string words;  // what tmux said when the state is Unknown
};
SessionProbe judgeProbe(const TmuxOutput& out);
SessionProbe probeSession(const base::Context& ctx, std::string_view name);
// tmux says the session does not exist (probeSession gives Gone); false
// under a cancelled context.
bool sessionGone(const base::Context& ctx, std::string_view name);
// "tmux did not answer: " and its words, cut to a few hundred characters.
std::string tmuxSilence(std::string_view words);
// Probe, and while alive, twice more settleGap apart.
bool settledAlive(const base::Context& ctx, std::string_view name);
// The exact-name target of a pane command: "=NAME:" (tmux matches -t by
// prefix otherwise, and keys could reach another agent whose name extends
// this one).
std::string paneTarget(std::string_view session);

// Timing settings of session control; tests shorten them.
extern std::chrono::milliseconds settleGap;

enum class Outcome : int {
  Failed = 0,
  Launched = 1,
  AlreadyUp = 2,
  Gone = 3,
  AlreadyGone = 4,
  Ambiguous = 5,
};
std::string OutcomeString(Outcome o);
// True for launched, already_up, gone and already_gone.
bool OK(Outcome o);

struct Result {
  spawn::Outcome Outcome = Outcome::Failed;
  std::string Session;
  std::string Message;
  int ExitCode = 0;
  bool Alive = false;
};

}  // namespace vostrel::spawn
