// Reads the event log that the Claude Code stand-in (testing/fakes/claude.cpp)
// appends to $HOME/fake-claude.log, one JSON object per line.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace vostrel::testing {

// The stand-in's events of one kind ("start", "submit", ...), in order.
inline std::vector<base::Json> FakeClaudeEvents(const std::string& home, const std::string& kind) {
  std::vector<base::Json> out;
  std::ifstream in(home + "/fake-claude.log");
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJson(line);
    if (j && (*j)["event"] == kind) out.push_back(*j);
  }
  return out;
}

}  // namespace vostrel::testing
