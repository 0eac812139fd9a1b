// Execution of one command frame: validation, a deadline that fits its verb,
// the verb's work through session control or the product tool, one log line
// and exactly one acknowledgement.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "daemon/cli.h"
#include "daemon/config.h"
#include "daemon/frame.h"

namespace vostrel::daemon {

// Runs one frame to completion and posts its acknowledgement; never fails.
// Called on the main thread, one frame at a time, under the root context.
void dispatch(const base::Context& root, const config& cfg, const ActuatorFrame& frame);

// The deadline a verb runs under.
std::chrono::nanoseconds engineTimeoutFor(std::string_view verb);

// The acknowledgement status and tail of a kill: a session that survived an
// exit-0 retire is a failure; one that was not there to retire is "ok".
struct killAck {
  std::string status;
  std::string tail;
};
killAck killAckStatus(int exitCode, std::string_view message, bool alive);

// Where a spawn without a directory of its own works: the seat-dir answer,
// which must be an absolute path to a directory, or the problem (redacted,
// then cut to at most 2000 bytes) that keeps the spawn from being tried.
seatDir spawnPlacement(const base::Context& ctx, std::string_view agent, std::string_view channel);

}  // namespace vostrel::daemon
