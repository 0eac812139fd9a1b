// The session registry: one row per agent session that session control
// launched or adopted, in <state dir>/registry.json; rows a later launch
// supersedes move to the append-only registry.archive.jsonl. Beside them the
// boot marker last_boot tells the daemon, once per start, whether the
// machine rebooted.
//
// Nothing stays in memory between calls: every change loads the file,
// changes it and saves it whole. Within this process those sequences are
// serialised by one lock (UpdateRegistry / LockRegistry); hold it only
// across load-change-save, never across tmux, ps or transcript scans.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "spawn/options.h"

namespace vostrel::spawn {

// One registry row. Every field is text; the JSON keys follow the field
// order below, and the last three are omitted when empty.
struct Record {
  std::string SpawnID{};         // spawn_id
  std::string Agent{};           // agent
  std::string ChannelSpawned{};  // channel_spawned
  std::string Dir{};             // dir
  std::string Model{};           // model
  std::string Effort{};          // effort
  std::string TmuxSession{};     // tmux_session
  std::string SpawnedAt{};       // spawned_at (time-stamp text)
  std::string BootID{};          // boot_id
  std::string Runner{};          // runner: "vostrel", "vostrel-reboot" or "adopted"
  std::string SessionUUID{};     // session_uuid, omitted when empty
  std::string SessionSeenAt{};   // session_seen_at, omitted when empty
  std::string RefreshFailedAt{}; // refresh_failed_at, omitted when empty; never cleared

  bool operator==(const Record&) const = default;
};

// The content of registry.json.
struct SessionRegistry {
  std::int64_t Version = 1;
  std::vector<Record> Records;

  // The agent's newest row (of every channel when channel is empty): an
  // observed row before an unobserved one, then the later session_seen_at,
  // then the later spawned_at.
  std::optional<Record> FindNewest(std::string_view agent, std::string_view channel) const;
  // The first row, in list order, for this tmux session.
  std::optional<Record> FindByTmux(std::string_view session) const;
  // Replaces the first row with the same SpawnID, else appends.
  void Upsert(const Record& row);
};

// State directory: SPAWN_DIR when set, else ~/.spawn (relative ".spawn"
// when no home directory is known).
std::string spawnStateDir();
std::string defaultRegistryFile();
std::string defaultArchiveFile();
std::string defaultLastBootFile();

// The three file paths, computed once at start. Tests point them elsewhere.
extern std::string registryFile;
extern std::string archiveFile;
extern std::string lastBootFile;

// A missing file reads as version 1 without rows. A file that is not a JSON
// object of the expected shape (a value of the wrong type included) fails
// with "registry is corrupt (<path>): <why>"; other read errors come back as
// they are.
base::Result<SessionRegistry> LoadRegistry();
// Writes the whole file (rows sorted by agent, then spawned_at) through a
// flushed ".registry-*.tmp" file renamed over registry.json (mode 0600).
base::Status SaveRegistry(SessionRegistry reg);
// Moves the rows with these spawn ids to the archive file (one compact JSON
// line each, with archived_at) and drops them from reg. The caller saves
// reg. On failure reg is unchanged; lines already written stay archived.
base::Result<int> Archive(SessionRegistry& reg, const std::set<std::string>& ids);

// The lock that serialises every load-change-save of the registry in this
// process. Not recursive.
[[nodiscard]] std::unique_lock<std::mutex> LockRegistry();
// Locks, loads, applies fn, and saves when fn returns true. A load error
// (a corrupt registry included) is returned without calling fn, so a
// corrupt file is never overwritten. fn must not take the lock itself.
base::Status UpdateRegistry(const std::function<bool(SessionRegistry&)>& fn);

// Records a launch after its command line was typed: archives the row that
// held this tmux session and adds a fresh one. A launch that resumes a
// session is bound to it from the start (the same conversation goes on), so
// a pane that dies before the next liveness pass is still resumed. Failures
// are warnings only. Returns the new row's spawn id, nullopt when no row was
// saved.
std::optional<std::string> recordSpawn(std::string_view session, std::string_view model, std::string_view effort,
                                       const SpawnOptions& opts);

// 16 lower-case hex digits from the secure random source.
std::string NewSpawnID();
// A stored model name made fit to launch with: trimmed, a bracketed suffix
// cut, and accepted only when it is a known model. An empty name is ok.
std::pair<std::string, bool> normalizeModel(std::string_view name);

// Slots: the clock (the one every program reads), the time-stamp text and
// the boot identity.
using base::now;
extern std::function<std::string()> stamp;
extern std::function<std::optional<std::string>()> bootID;
// The machine's boot identity (macOS: kern.bootsessionuuid; Linux: the
// kernel's boot_id); nullopt when it cannot be read.
std::optional<std::string> realBootID();
// What the bootID slot returns; every reader goes through it.
std::optional<std::string> BootID();

// True when both ids are known and differ: the row's session died with an
// earlier boot.
bool CrashedSince(const Record& row, std::string_view currentBootID);
// Compares the boot identity with last_boot and records it there. Changed is
// false on the first start on a machine (no marker yet) and when the
// identity is unknown (then nothing is written and the id is empty).
std::pair<bool, std::string> ConsumeBootEpochChange();

}  // namespace vostrel::spawn
