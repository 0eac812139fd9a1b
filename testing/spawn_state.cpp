#include "testing/spawn_state.h"

#include "spawn/claude_json.h"
#include "spawn/registry.h"
#include "spawn/transcript.h"

namespace vostrel::testing {

ScopedSpawnState::ScopedSpawnState(const std::string& home)
    : registry_(spawn::registryFile),
      archive_(spawn::archiveFile),
      lastBoot_(spawn::lastBootFile),
      projects_(spawn::projectsDir),
      claudeConfig_(spawn::claudeConfigDir) {
  spawn::registryFile = home + "/.spawn/registry.json";
  spawn::archiveFile = home + "/.spawn/registry.archive.jsonl";
  spawn::lastBootFile = home + "/.spawn/last_boot";
  spawn::projectsDir = home + "/.claude/projects";
  spawn::claudeConfigDir.clear();
}

ScopedSpawnState::~ScopedSpawnState() {
  spawn::registryFile = registry_;
  spawn::archiveFile = archive_;
  spawn::lastBootFile = lastBoot_;
  spawn::projectsDir = projects_;
  spawn::claudeConfigDir = claudeConfig_;
}

}  // namespace vostrel::testing
