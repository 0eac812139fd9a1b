#include "workspace/clone_url.h"

namespace vostrel::workspace {

namespace {
constexpr std::string_view kRefused = " \t\r\n;|&$`<>(){}'\"\\*?";
}

bool ValidCloneURL(std::string_view url) {
  constexpr std::string_view scheme = "https://", suffix = ".git";
  if (url.substr(0, scheme.size()) != scheme) return false;
  if (url.size() < suffix.size() || url.substr(url.size() - suffix.size()) != suffix) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Any control byte, not only the listed blanks: the URL reaches a command line.
    if (u < 0x20 || u == 0x7F) return false;
    if (kRefused.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace vostrel::workspace
