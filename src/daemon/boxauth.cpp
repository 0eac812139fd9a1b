/*
 * Holds the box's sign-in state behind a mutex: writers replace state and detail together, and
 * readers get both or nothing.
 */
#include "daemon/boxauth.h"

#include "base/strings.h"

namespace vostrel::daemon {

// Example: "  a \n b\n" trims to "a \n b", is cut at the line feed to "a ", then trimmed to "a".
std::string firstLine(std::string_view text) {
  std::string t = base::TrimSpace(text);
  auto nl = t.find('\n');
  if (nl != std::string::npos) t = base::TrimSpace(std::string_view(t).substr(0, nl));
  return t;
}

void boxAuth::set(std::string_view state, std::string_view detail) {
  std::string d = firstLine(detail);
  if (d.size() > 300) d.resize(300);
  std::lock_guard<std::mutex> g(mu_);
  state_ = state;
  detail_ = std::move(d);
}

std::optional<boxAuthReport> boxAuth::report() const {
  std::lock_guard<std::mutex> g(mu_);
  // An empty state means nothing has been set yet.
  if (state_.empty()) return std::nullopt;
  return boxAuthReport{state_, detail_};
}

}  // namespace vostrel::daemon
