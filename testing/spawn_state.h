// Points session control's state files (registry, archive, boot marker) and
// Claude Code's projects folder and settings files into a test's temporary
// home for the life of the object. Those paths are computed once at program
// start from the real HOME (and CLAUDE_CONFIG_DIR), so changing HOME in a
// test does not move them: without this a test would write the user's own
// ~/.spawn.
#pragma once

#include <string>

namespace vostrel::testing {

class ScopedSpawnState {
 public:
  explicit ScopedSpawnState(const std::string& home);
  ~ScopedSpawnState();
  ScopedSpawnState(const ScopedSpawnState&) = delete;
  ScopedSpawnState& operator=(const ScopedSpawnState&) = delete;

 private:
  std::string registry_, archive_, lastBoot_, projects_, claudeConfig_;
};

}  // namespace vostrel::testing
