#include "proxystatus/telemetry.h"

#include "base/files.h"
#include "base/json.h"

namespace vostrel::proxystatus {

void recordInv1Warn(proxyTelemetry* tel) {
  if (tel != nullptr) tel->inv1Warn.fetch_add(1, std::memory_order_relaxed);
}

void recordInv2Close(proxyTelemetry* tel) {
  if (tel != nullptr) tel->inv2Close.fetch_add(1, std::memory_order_relaxed);
}

telemetryCounts snapshot(const proxyTelemetry* tel) {
  if (tel == nullptr) return {};
  return {tel->inv1Warn.load(std::memory_order_relaxed), tel->inv2Close.load(std::memory_order_relaxed)};
}

std::string Path(std::string_view dir) { return base::JoinPath(dir, kTelemetryFile); }

std::string Encode(const Telemetry& t) {
  base::Json j = base::Json::object();
  j["session_id"] = t.sessionID;
  j["bind_state"] = t.bindState;
  j["inv1_warn_count"] = t.inv1WarnCount;
  j["inv2_close_count"] = t.inv2CloseCount;
  j["updated_at"] = t.updatedAt;
  return base::DumpJsonHTMLSafe(j);
}

base::Status Write(const std::string& dir, const Telemetry& t) {
  if (dir.empty()) return {};
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  // Several proxies share the file: each writes a temporary file of its own
  // and renames it over the target, so no writer truncates under a reader
  // or under another writer.
  return base::WriteFileAtomic(Path(dir), Encode(t), 0644);
}

}  // namespace vostrel::proxystatus
