// The agents this box could bring back: ran here recently, in a channel, and
// are not running now. Reported beside the live sessions by the daemon's
// liveness pass. Pure: reads no file and runs nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "spawn/registry.h"

namespace vostrel::spawn {

// How far back a row's evidence may lie, and how many keys are reported.
inline constexpr std::chrono::hours listeningWindow{30 * 24};
inline constexpr std::size_t listeningCap = 200;

// Keys agent@channel of recent rows not in live (key -> running), at most
// the 200 with the newest evidence, sorted ascending.
std::vector<std::string> ListeningCandidates(const SessionRegistry& reg,
                                             const std::map<std::string, bool>& live, base::SystemTime now);
// When the row was last known to run: session_seen_at, else spawned_at,
// whichever first parses as a time; nullopt when neither does.
std::optional<base::SystemTime> recordEvidenceAt(const Record& row);
// The row has evidence strictly after the cutoff.
bool restorable(const Record& row, base::SystemTime cutoff);

}  // namespace vostrel::spawn
