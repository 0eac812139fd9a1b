// Two one-shot tasks at start: after a reboot of the machine, bring back
// every agent that crashed with it; and on every start, bring back the box's
// coordinator through `vostrel coordinate`. Both only log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/config.h"
#include "daemon/slots.h"
#include "spawn/reboot.h"

namespace vostrel::daemon {

// Slot: crash recovery of the whole fleet (RebootAllCrashed, for real). The
// boot-epoch check and the coordinator runner are slots.h's
// consumeBootEpochFn and coordinateFn.
extern std::function<base::Result<std::vector<spawn::RebootResult>>(const base::Context&)> rebootAllCrashedFn;

// Limits of the two tasks; tests shorten them.
inline std::chrono::milliseconds rehydrateLimit{10 * 60 * 1000};
inline std::chrono::milliseconds coordinatorRestoreLimit{120 * 1000};

// Restores the crashed fleet when the machine booted since the last start.
void rehydrateFleet(const base::Context& root, const config& cfg);
// Runs `vostrel coordinate` once and logs how it went.
void restoreCoordinator(const base::Context& root, const config& cfg);

// The last non-blank line of text, trimmed; "(no output)" when there is none.
std::string lastLine(std::string_view text);

}  // namespace vostrel::daemon
