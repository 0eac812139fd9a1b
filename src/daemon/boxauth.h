// Whether this box can sign itself in: written by the token keep-warm and the
// stream supervisor, read by the liveness report.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::daemon {

// The record sent as the liveness report's "auth" object.
struct boxAuthReport {
  std::string state;   // "ok" or "signed_out"
  std::string detail;  // omitted from JSON when empty
};

class boxAuth {
 public:
  // Stores state and the first line of detail, cut to 300 bytes.
  void set(std::string_view state, std::string_view detail);
  void signedOut(std::string_view detail) { set("signed_out", detail); }
  void ok() { set("ok", ""); }
  // nullopt while nothing has been set.
  std::optional<boxAuthReport> report() const;

 private:
  mutable std::mutex mu_;
  std::string state_;
  std::string detail_;
};

// The text trimmed, up to its first line feed, trimmed again.
std::string firstLine(std::string_view text);

}  // namespace vostrel::daemon
