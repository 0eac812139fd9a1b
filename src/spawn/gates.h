// The two gates a launch passes before it creates anything: the harness gate
// (was this box set up with Claude Code among its harnesses?) and the seat
// gate (is the agent seated on this box, per the service, else per the local
// seat mirror?). Both allow the launch when they lack the data to judge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/service.h"

namespace vostrel::spawn {

inline const base::Sentinel ErrHarnessRefused{"harness refused"};
inline const base::Sentinel ErrSeatRefused{"seat refused"};

// Used when neither VOSTREL_BASE nor identity.json names a base.
inline constexpr std::string_view DefaultServiceBase = base::DefaultServiceBase;

// Where an agent is seated, as the service serves it and the mirror stores it.
struct SeatRow {
  std::string RunsOn{};  // runs_on: "mac" or "cloud"
  std::string Model{};   // model
  std::string HeavyModel{};
  std::string Toolset{};
  std::int64_t SessionBudget = 0;
  std::string Box{};  // box handle of the box the agent is seated on
  std::string UpdatedAt{};
  std::string UpdatedBy{};
  bool operator==(const SeatRow&) const = default;
};

// What the seat lookup answered: the status, and the row when it was 200.
struct SeatAnswer {
  std::optional<SeatRow> row;
  int status = 0;
};
using SeatFetcher = std::function<base::Result<SeatAnswer>(
    const base::Context& ctx, const std::string& base, const std::string& token,
    const std::string& agent)>;
// Slot: the seat lookup, GET <base>/api/agents/<agent>/seat.
extern SeatFetcher fetchSeat;
base::Result<SeatAnswer> realFetchSeat(const base::Context& ctx, const std::string& base,
                                       const std::string& token, const std::string& agent);
// Overall limit of one seat lookup.
extern std::chrono::milliseconds seatFetchTimeout;
inline constexpr std::size_t seatBodyCap = 8192;

// Refuses (wrapping ErrHarnessRefused) when identity.json lists harnesses
// and none of them is claude.
base::Status harnessGate(const std::string& home);
// identity.json's harnesses; nullopt when the file is missing or malformed.
std::optional<std::vector<std::string>> harnessStamp(const std::string& home);

// Refuses (wrapping ErrSeatRefused) an agent seated elsewhere.
base::Status SeatGate(const base::Context& ctx, const std::string& home, std::string_view agent);
// (base URL, deployer id token); the token is empty when missing or expired.
std::pair<std::string, std::string> seatAuth(const std::string& home);
// True when the token's exp is missing, unreadable or not after now.
bool jwtPastExp(std::string_view token, base::SystemTime now);
// Whether the deployer's token may be sent to this base: https, or http to
// a loopback host.
bool seatBaseTrusted(std::string_view base);
// The base without user name or password, for messages.
std::string baseForLog(std::string_view base);

std::string seatMirrorPath(const std::string& home, std::string_view agent);
// The mirror's row; nullopt when missing, malformed or without runs_on.
std::optional<SeatRow> ReadSeatMirror(const std::string& home, std::string_view agent);
base::Result<SeatRow> decodeSeatRow(std::string_view text);
base::Status judgeSeat(std::string_view agent, const std::optional<SeatRow>& row);

// This machine's name in the service, from its host name.
std::string BoxHandle();
std::string boxHandleFrom(std::string_view host);

}  // namespace vostrel::spawn
