// Screens and transcripts captured from the real Claude Code, kept in
// testing/claude_code/ (its README says how and from which version). Tests
// check the readers of the pane and of the transcript against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace vostrel::testing {

// The file's text; empty when it cannot be read (the test then fails on
// what it expected to find in it).
inline std::string Captured(std::string_view name) {
  auto text = base::ReadFile(std::string(VOSTREL_SOURCE_DIR) + "/testing/claude_code/" + std::string(name));
  return text ? *text : "";
}

// The lines of a captured transcript, without their line ends.
inline std::vector<std::string> CapturedLines(std::string_view name) {
  std::vector<std::string> out;
  std::string text = Captured(name);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace vostrel::testing
