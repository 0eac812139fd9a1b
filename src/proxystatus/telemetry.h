// The proxy's local telemetry: two counters shared by the presence lease and
// the transcript tail, and the file proxy-telemetry.json in the product home
// that records whether the lease is bound to Claude Code's own session id.
// Every proxy on the box writes the same file; a reader always sees one
// writer's record whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::proxystatus {

// One record per proxy process, handed to the lease and the tail. The free
// functions below accept a missing record: they do nothing and read zeros.
struct proxyTelemetry {
  std::atomic<std::int64_t> inv1Warn{0};   // telemetry passes that found the lease degraded
  std::atomic<std::int64_t> inv2Close{0};  // turns closed on an end-of-turn assistant record
};

struct telemetryCounts {
  std::int64_t inv1Warn = 0;
  std::int64_t inv2Close = 0;
};

void recordInv1Warn(proxyTelemetry* tel);
void recordInv2Close(proxyTelemetry* tel);
telemetryCounts snapshot(const proxyTelemetry* tel);

// The file's whole content, in this key order.
struct Telemetry {
  std::string sessionID;  // session_id
  std::string bindState;  // bind_state: "healthy" or "degraded"
  std::int64_t inv1WarnCount = 0;
  std::int64_t inv2CloseCount = 0;
  std::string updatedAt;  // updated_at: UTC, RFC 3339, whole seconds, "Z"
};

inline constexpr std::string_view kTelemetryFile = "proxy-telemetry.json";

// dir joined with "proxy-telemetry.json".
std::string Path(std::string_view dir);
// Compact JSON of t, no line end.
std::string Encode(const Telemetry& t);
// Replaces the file in dir whole (mode 0644), creating dir and its parents
// (0700) when missing. An empty dir writes nothing.
base::Status Write(const std::string& dir, const Telemetry& t);

}  // namespace vostrel::proxystatus
