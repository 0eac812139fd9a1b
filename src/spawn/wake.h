// Waking an agent: delivering one message to it. A pane that is up only
// has its presence lease confirmed; otherwise the agent is brought back,
// preferably on the conversation it was bound to, else cold, with the message
// as its startup turn. A wake counts only once the agent's lease lands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "spawn/launch.h"
#include "spawn/options.h"

namespace vostrel::spawn {

// Whether the service holds a live presence lease for the agent in the
// channel. An error counts as not live. An empty function means there is no
// way to confirm a lease.
using LeaseCheck =
    std::function<base::Result<bool>(const base::Context& ctx, const std::string& agent, const std::string& channel)>;

// Lease confirmation: checks at once, then every leaseConfirmInterval and
// once more when leaseConfirmWindow ends. Tests shorten them.
inline std::chrono::milliseconds leaseConfirmWindow{30000};
inline std::chrono::milliseconds leaseConfirmInterval{2000};

// The acknowledgement body of a wake.
struct WakeAck {
  std::string Verb = "wake";
  std::string WakeRef{};  // omitted when empty
  bool Woke = false;    // always present
  std::string Mode{};     // omitted when empty
  std::string Reason{};   // omitted when empty
  std::string Session{};  // the Claude Code session id; omitted when empty
};

struct WakeResult {
  std::string Agent{};
  std::string Channel{};
  std::string Session{};  // tmux session name, always filled
  bool Woke = false;
  // "already-live", "resumed", "cold" or "resumed-then-cold"; empty when refused.
  std::string Mode{};
  std::string Reason{};
  std::string SessionUUID{};  // the Claude Code session a resume was tried on
  std::string BoundBy{};      // "observed-binding" when a resume was tried

  WakeAck Ack(std::string_view wakeRef) const;
};

// Compact JSON with the keys in declaration order ("<", ">", "&" written as
// \u escapes, as the service's own encoder does); empty when it cannot be
// encoded.
std::string EncodeWakeAck(const WakeAck& ack);

// The deadline of a wake: two launches and the lease window (487 s).
std::chrono::nanoseconds MaxWakeDuration();

// The error is set only for a refused request (invalid names, blank
// kickoff); every other outcome is in the result, a failure with Woke false.
std::pair<WakeResult, base::Status> Wake(const base::Context& ctx, std::string_view agent,
                                         std::string_view channel, std::string_view kickoff,
                                         const LeaseCheck& check);

// What a lease confirmation found.
enum class LeaseWait {
  Landed,        // the check reported live
  NotLanded,     // the window passed, or ctx ended
  SessionEnded,  // the agent's tmux session is gone: nothing can land any more
};
// Polls check at once and then every interval until it reports live, the
// timeout has passed or ctx ended. Each poll first probes the agent's tmux
// session once; when given, *silence holds what tmux said at the last poll
// when it could not answer (empty when it answered).
LeaseWait confirmLeaseLanded(const base::Context& ctx, const LeaseCheck& check, const std::string& agent,
                             const std::string& channel, std::chrono::nanoseconds timeout,
                             std::chrono::nanoseconds interval, std::string* silence = nullptr);
// The note a lease that never landed gains when tmux could not answer about
// the agent's session at the wait's end: ", and tmux could not say whether
// its session still runs (tmux did not answer: ...)"; empty otherwise.
std::string silenceNote(std::string_view silence);

// The startup text of a resumed and of a cold wake, before the kickoff.
std::string resumedWakePreamble(std::string_view channel);
std::string coldWakePreamble(std::string_view agent, std::string_view channel);

// The launch that wake and crash recovery go through; tests replace it.
extern std::function<SpawnReturn(const base::Context&, SpawnOptions)> launchAgent;

// Why a resume id or effort read back from a registry row, session file or
// transcript cannot go on the typed `claude` command line (the launch's own
// checks); empty when both are fit. Empty values are fit.
std::string unfitForCommandLine(std::string_view agent, std::string_view effort, std::string_view resumeID);

}  // namespace vostrel::spawn
