// Screens and transcripts captured from the real Claude Code, kept in
// testing/claude_code/ (its README says how and from which version). Tests
// check the readers of the pane and of the transcript against them.
#pragma once

#include <map>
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

// One start of the real Claude Code in project_folders.txt: where it was
// started, the folder it wrote its transcript in, and every file it wrote
// (as "HOME/..." or "CLAUDE_CONFIG_DIR/...", ids and pids replaced).
struct CapturedStart {
  std::string label{};
  std::string startedIn{};
  std::string resolved{};
  std::string configDir{};  // CLAUDE_CONFIG_DIR; empty when it was not set
  std::string folder{};
  std::vector<std::string> files{};
  std::string sessionCwd{};  // the "cwd" of its session file
};

inline std::vector<CapturedStart> CapturedStarts() {
  std::vector<CapturedStart> out;
  for (const auto& line : CapturedLines("project_folders.txt")) {
    if (line.starts_with("[") && line.ends_with("]")) {
      out.push_back({.label = line.substr(1, line.size() - 2)});
      continue;
    }
    if (out.empty()) continue;
    CapturedStart& c = out.back();
    if (line.starts_with("  ")) {
      c.files.push_back(line.substr(2));
      continue;
    }
    const std::map<std::string_view, std::string*> fields = {{"started in: ", &c.startedIn},
                                                             {"resolved: ", &c.resolved},
                                                             {"CLAUDE_CONFIG_DIR: ", &c.configDir},
                                                             {"folder: ", &c.folder},
                                                             {"session file names cwd: ", &c.sessionCwd}};
    for (const auto& [prefix, field] : fields) {
      if (line.starts_with(prefix)) *field = line.substr(prefix.size());
    }
  }
  return out;
}

}  // namespace vostrel::testing
