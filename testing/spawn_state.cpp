/*
 * Saves the four session-control path globals and Claude Code's config-dir setting, points the
 * paths into the given home, clears the setting, and puts all five back on destruction; nested
 * objects restore in reverse order of creation, as their scopes end.
 */
#include "testing/spawn_state.h"

#include "claudecode/files.h"
#include "spawn/claude_json.h"
#include "spawn/registry.h"
#include "spawn/transcript.h"

namespace vostrel::testing {

ScopedSpawnState::ScopedSpawnState(const std::string& home)
    : registry_(spawn::registryFile),
      archive_(spawn::archiveFile),
      lastBoot_(spawn::lastBootFile),
      projects_(spawn::projectsDir),
      claudeConfig_(claudecode::configDirSetting()) {
  spawn::registryFile = home + "/.spawn/registry.json";
  spawn::archiveFile = home + "/.spawn/registry.archive.jsonl";
  spawn::lastBootFile = home + "/.spawn/last_boot";
  spawn::projectsDir = home + "/.claude/projects";
  claudecode::configDirSetting().clear();
}

ScopedSpawnState::~ScopedSpawnState() {
  spawn::registryFile = registry_;
  spawn::archiveFile = archive_;
  spawn::lastBootFile = lastBoot_;
  spawn::projectsDir = projects_;
  claudecode::configDirSetting() = claudeConfig_;
}

}  // namespace vostrel::testing
