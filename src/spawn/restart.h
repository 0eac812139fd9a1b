// Restart: retire an agent's session, then restore it as crash recovery
// would, on the conversation it was running, and confirm through the
// presence lease that it came back as itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "spawn/wake.h"

namespace vostrel::spawn {

// The acknowledgement body of a restart.
struct RestartAck {
  std::string Verb = "restart";
  bool Killed = false;    // always present
  bool Restored = false;  // always present
  std::string Reason{};     // omitted when empty
  std::string Session{};    // the tmux session name; omitted when empty
};

struct RestartResult {
  std::string Agent{};
  std::string Channel{};
  std::string Session{};  // tmux session name
  bool Killed = false;  // the old session is gone
  bool Restored = false;
  std::string Reason{};
  std::string SessionUUID{};  // from the restore
  std::string BoundBy{};      // from the restore

  // Both killed and restored: the only successful restart.
  bool Restarted() const { return Killed && Restored; }
  RestartAck Ack() const;
};

// Compact JSON with the keys in declaration order; empty when it cannot be
// encoded.
std::string EncodeRestartAck(const RestartAck& ack);

// The deadline of a restart: a retire, a launch and the lease window (262.8 s).
std::chrono::nanoseconds MaxRestartDuration();

// The error is set only for invalid names; every other outcome is in the
// result.
std::pair<RestartResult, base::Status> Restart(const base::Context& ctx, std::string_view agent,
                                               std::string_view channel, bool force, const LeaseCheck& check);

}  // namespace vostrel::spawn
