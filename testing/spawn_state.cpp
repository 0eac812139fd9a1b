#include "testing/spawn_state.h"

#include "spawn/registry.h"
#include "spawn/transcript.h"

namespace vostrel::testing {

ScopedSpawnState::ScopedSpawnState(const std::string& home)
    : registry_(spawn::registryFile),
      archive_(spawn::archiveFile),
      lastBoot_(spawn::lastBootFile),
      projects_(spawn::projectsDir) {
  spawn::registryFile = home + "/.spawn/registry.json";
  spawn::archiveFile = home + "/.spawn/registry.archive.jsonl";
  spawn::lastBootFile = home + "/.spawn/last_boot";
  spawn::projectsDir = home + "/.claude/projects";
}

ScopedSpawnState::~ScopedSpawnState() {
  spawn::registryFile = registry_;
  spawn::archiveFile = archive_;
  spawn::lastBootFile = lastBoot_;
  spawn::projectsDir = projects_;
}

}  // namespace vostrel::testing
