/*
 * Keeps the session registry as a JSON file that is read whole, changed and written whole on every
 * change. Superseded rows are appended to a separate archive file, and a boot marker sits beside
 * both. decodeRegistry and decodeRow read the file strictly, and encodeRecord writes rows back
 * through the same recordFields table, so that one table fixes both key order and which keys are
 * dropped when empty. SaveRegistry writes to a temporary file, syncs it and renames it into place,
 * so readers see either the old file or the complete new one. One process-wide mutex serialises
 * each load-change-save run by UpdateRegistry or recordSpawn.
 */
#include "spawn/registry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "spawn/model.h"
#include "spawn/warn.h"

namespace vostrel::spawn {

namespace {

// Mode for directories created on the way to the registry, archive and boot marker files.
constexpr mode_t stateDirMode = 0755;

// The record's keys in file order, each with its field; the last three are
// left out of the file when empty.
struct Field {
  // JSON key used both when encoding and when decoding.
  const char* key;
  // Pointer to member, read as r.*member, so one loop serves every field in both directions.
  std::string Record::*member;
  // When true, an empty value is left out on encode; on decode a missing key leaves the field
  // empty either way.
  bool omitEmpty;
};
// The order here is the key order of every saved row and archive line, which the save test checks
// byte for byte; a new field needs one entry here and a larger array size.
constexpr std::array<Field, 13> recordFields{{
    {"spawn_id", &Record::SpawnID, false},
    {"agent", &Record::Agent, false},
    {"channel_spawned", &Record::ChannelSpawned, false},
    {"dir", &Record::Dir, false},
    {"model", &Record::Model, false},
    {"effort", &Record::Effort, false},
    {"tmux_session", &Record::TmuxSession, false},
    {"spawned_at", &Record::SpawnedAt, false},
    {"boot_id", &Record::BootID, false},
    {"runner", &Record::Runner, false},
    {"session_uuid", &Record::SessionUUID, true},
    {"session_seen_at", &Record::SessionSeenAt, true},
    {"refresh_failed_at", &Record::RefreshFailedAt, true},
}};

// Builds the row object key by key from recordFields; a row without a session has the three
// optional keys absent rather than written as empty strings.
base::Json encodeRecord(const Record& r) {
  base::Json j = base::Json::object();
  for (const auto& f : recordFields) {
    const std::string& v = r.*f.member;
    if (f.omitEmpty && v.empty()) continue;
    j[f.key] = v;
  }
  return j;
}

// Names a value's JSON type for error messages; every numeric kind (integer, unsigned, float)
// falls to the default and reads as number.
const char* jsonTypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::binary: return "binary";
    default: return "number";
  }
}

// Strict: a value of another JSON type is an error, never converted. A null
// is an absent value, as for a missing key.
base::Result<Record> decodeRow(const base::Json& j, std::size_t index) {
  // The row index goes into every message, e.g. records[2].agent, so an error points at the
  // offending row.
  if (!j.is_object()) {
    return base::Fail(base::Errorf("records[{}]: want an object, got {}", index, jsonTypeName(j)));
  }
  Record r;
  for (const auto& f : recordFields) {
    auto it = j.find(f.key);
    // A missing key and a null both leave the field empty; keys outside recordFields are never
    // read, so unknown keys are dropped on the next save.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::Errorf("records[{}].{}: want a string, got {}", index, f.key,
                                     jsonTypeName(*it)));
    }
    r.*f.member = it->get<std::string>();
  }
  return r;
}

// Top-level keys other than version and records are ignored, and a missing or null records key
// gives no rows.
base::Result<SessionRegistry> decodeRegistry(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) {
    return base::Fail(base::Errorf("want an object, got {}", jsonTypeName(j)));
  }
  SessionRegistry reg;
  reg.Version = 0;
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    // JsonInt64 yields a value only for an integer that fits int64; an integer beyond that, such
    // as 9223372036854775808, is reported as out of range, and any other type (a string, 1.5) as
    // the wrong type.
    if (auto v = base::JsonInt64(*it)) {
      reg.Version = *v;
    } else if (it->is_number_integer()) {
      return base::Fail(base::Error("version: out of range"));
    } else {
      return base::Fail(base::Errorf("version: want an integer, got {}", jsonTypeName(*it)));
    }
  }
  if (auto it = j.find("records"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(base::Errorf("records: want an array, got {}", jsonTypeName(*it)));
    }
    reg.Records.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto r = decodeRow((*it)[i], i);
      // The first bad row fails the whole load; no partial registry is returned.
      if (!r) return base::Fail(r.error());
      reg.Records.push_back(std::move(*r));
    }
  }
  // A missing version and an explicit 0 both read as 1; SaveRegistry applies the same rule to a
  // registry built in memory.
  if (reg.Version == 0) reg.Version = 1;
  return reg;
}

std::string errnoText(int err) { return std::strerror(err); }

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  // Loops because write may take only part of the buffer; EINTR retries the same remainder, and
  // any other error stops with the path in the message.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("write {}: {}", path, errnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string dumpIndented(const base::Json& j) {
  // Two-space indentation; with the replace handler, invalid UTF-8 in a field is substituted
  // instead of making the dump throw.
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace);
}

std::mutex& registryMutex() {
  // As a function-local static, the mutex exists on first use; it orders threads of this process
  // only, not other processes.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string spawnStateDir() {
  // A non-empty SPAWN_DIR wins outright; an empty one counts as unset.
  if (auto d = base::Getenv("SPAWN_DIR"); !d.empty()) return d;
  auto home = base::UserHomeDir();
  // With no home directory known, the path stays relative and so depends on the working directory.
  if (!home || home->empty()) return ".spawn";
  return base::JoinPath(*home, ".spawn");
}
std::string defaultRegistryFile() { return base::JoinPath(spawnStateDir(), "registry.json"); }
std::string defaultArchiveFile() {
  return base::JoinPath(spawnStateDir(), "registry.archive.jsonl");
}
std::string defaultLastBootFile() { return base::JoinPath(spawnStateDir(), "last_boot"); }

// Set during static initialisation from the environment at that moment; a later change to
// SPAWN_DIR or HOME does not move them.
std::string registryFile = defaultRegistryFile();
std::string archiveFile = defaultArchiveFile();
std::string lastBootFile = defaultLastBootFile();

// The default stamp text is built from the now slot, so a test that replaces only now still gets
// matching stamps.
std::function<std::string()> stamp = [] { return base::FormatRFC3339(now()); };
std::function<std::optional<std::string>()> bootID = realBootID;

std::optional<Record> SessionRegistry::FindNewest(std::string_view agent,
                                                  std::string_view channel) const {
  const Record* best = nullptr;
  // True when a should come before b.
  auto newer = [](const Record& a, const Record& b) {
    // Example: a row seen at 10:00 but spawned at 08:00 beats an unseen row spawned at 11:00,
    // because any observed row comes first. Stamps compare as text, which orders correctly while
    // they share one RFC 3339 format.
    bool aSeen = !a.SessionSeenAt.empty(), bSeen = !b.SessionSeenAt.empty();
    if (aSeen != bSeen) return aSeen;
    if (aSeen && a.SessionSeenAt != b.SessionSeenAt) return a.SessionSeenAt > b.SessionSeenAt;
    return a.SpawnedAt > b.SpawnedAt;
  };
  for (const auto& r : Records) {
    if (r.Agent != agent) continue;
    if (!channel.empty() && r.ChannelSpawned != channel) continue;
    // The comparison is strict, so on a full tie the earlier row in list order is kept.
    if (!best || newer(r, *best)) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<Record> SessionRegistry::FindByTmux(std::string_view session) const {
  for (const auto& r : Records) {
    // Several rows can hold one tmux session (recordSpawn keeps the old one when archiving fails);
    // the first in list order is returned.
    if (r.TmuxSession == session) return r;
  }
  return std::nullopt;
}

void SessionRegistry::Upsert(const Record& row) {
  for (auto& r : Records) {
    // Only the first match is replaced; a row with a new spawn id is always appended.
    if (r.SpawnID == row.SpawnID) {
      r = row;
      return;
    }
  }
  Records.push_back(row);
}

base::Result<SessionRegistry> LoadRegistry() {
  const std::string path = registryFile;
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is a normal first start: an empty registry whose Version defaults to 1.
    if (base::Is(text.error(), base::ErrNotExist)) return SessionRegistry{};
    return base::Fail(text.error());
  }
  auto reg = decodeRegistry(*text);
  // Any parse or shape error is wrapped as corrupt; UpdateRegistry and recordSpawn then stop
  // without saving, so the bad file stays as it is.
  if (!reg) return base::Fail(base::Wrap(reg.error(), "registry is corrupt ({})", path));
  return reg;
}

base::Status SaveRegistry(SessionRegistry reg) {
  if (reg.Version == 0) reg.Version = 1;
  // Rows are written by agent, then spawned_at, whatever order reg had; a later load returns them
  // in this order, not in insertion order.
  std::sort(reg.Records.begin(), reg.Records.end(), [](const Record& a, const Record& b) {
    if (a.Agent != b.Agent) return a.Agent < b.Agent;
    return a.SpawnedAt < b.SpawnedAt;
  });
  const std::string path = registryFile;
  const std::string dir = base::DirName(path);
  // Creates the state directory on the first save.
  if (auto st = base::MkdirAll(dir, stateDirMode); !st) return st;

  base::Json j = base::Json::object();
  j["version"] = reg.Version;
  base::Json rows = base::Json::array();
  for (const auto& r : reg.Records) rows.push_back(encodeRecord(r));
  j["records"] = std::move(rows);
  std::string text = dumpIndented(j);

  std::string tmpl = base::JoinPath(dir, ".registry-XXXXXX.tmp");
  // The 4 tells mkostemps to keep the .tmp suffix after the XXXXXX; the file is created 0600 and
  // rename keeps that mode, so registry.json ends up 0600.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);  // created 0600
  if (fd < 0) {
    return base::Fail(base::Errorf("create temporary file in {}: {}", dir, errnoText(errno)));
  }
  const std::string tmp = tmpl;
  // Unlinks the temporary path on every return. After a successful rename that name no longer
  // exists and the unlink has no effect; after a failure it removes the leftover file.
  struct RemoveTmp {
    const std::string& p;
    ~RemoveTmp() { ::unlink(p.c_str()); }
  } removeTmp{tmp};

  if (auto st = writeAll(fd, text, tmp); !st) {
    ::close(fd);
    return st;
  }
  // The data reaches disk before the rename publishes it, so a crash leaves either the old
  // registry or the complete new one.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("sync {}: {}", tmp, errnoText(e)));
  }
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", tmp, errnoText(errno)));
  // rename replaces registry.json in one step; it fails when a directory occupies that path.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", tmp, path, errnoText(errno)));
  }
  return {};
}

base::Result<int> Archive(SessionRegistry& reg, const std::set<std::string>& ids) {
  // With no ids nothing is opened, so neither the archive file nor its directory is created.
  if (ids.empty()) return 0;
  const std::string path = archiveFile;
  if (auto st = base::MkdirAll(base::DirName(path), stateDirMode); !st) {
    return base::Fail(st.error());
  }
  // Append mode keeps earlier archive lines, and 0644 is masked by the umask when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, errnoText(errno)));

  std::vector<Record> kept;
  int count = 0;
  // Rows are copied into kept, and reg is replaced only after every line has been written and
  // synced. On any failure reg keeps all its rows, while lines already appended stay in the file.
  for (const auto& r : reg.Records) {
    if (!ids.contains(r.SpawnID)) {
      kept.push_back(r);
      continue;
    }
    base::Json line = encodeRecord(r);
    // archived_at comes from the now clock, not from the stamp slot.
    line["archived_at"] = base::FormatRFC3339(now());
    if (auto st = writeAll(fd, base::DumpJson(line) + "\n", path); !st) {
      ::close(fd);
      return base::Fail(st.error());
    }
    // Ids not present in reg are ignored and not counted; e.g. the ids gone and not-there over
    // rows keep and gone return 1.
    ++count;
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("sync {}: {}", path, errnoText(e)));
  }
  reg.Records = std::move(kept);
  ::close(fd);
  return count;
}

// Not recursive: calling UpdateRegistry or recordSpawn while holding this lock deadlocks.
std::unique_lock<std::mutex> LockRegistry() { return std::unique_lock<std::mutex>(registryMutex()); }

base::Status UpdateRegistry(const std::function<bool(SessionRegistry&)>& fn) {
  auto lock = LockRegistry();
  auto reg = LoadRegistry();
  if (!reg) return base::Fail(reg.error());
  // When fn returns false the save is skipped, so a read-only visit never creates or rewrites the
  // file.
  if (!fn(*reg)) return {};
  return SaveRegistry(std::move(*reg));
}

std::optional<std::string> recordSpawn(std::string_view session, std::string_view model, std::string_view effort,
                                       const SpawnOptions& opts) {
  // The boot identity may take a child process: read it before locking.
  std::string boot = BootID().value_or("");
  auto lock = LockRegistry();
  auto reg = LoadRegistry();
  // An unreadable or corrupt registry is left untouched, and this spawn goes unrecorded.
  if (!reg) {
    warnf("registry unreadable, not recording this spawn: {}", base::LogValue(reg.error()));
    return std::nullopt;
  }
  // A launch that resumes a conversation is marked vostrel-reboot; a fresh launch is marked
  // vostrel.
  std::string runner = opts.ResumeUUID.empty() ? "vostrel" : "vostrel-reboot";

  // Only the first row holding this session is archived. If archiving fails, the old row stays and
  // the new one is added beside it.
  if (auto old = reg->FindByTmux(session)) {
    if (auto n = Archive(*reg, {old->SpawnID}); !n) {
      warnf("could not archive the superseded record: {}", base::LogValue(n.error()));
    }
  }
  Record row;
  row.SpawnID = NewSpawnID();
  row.Agent = opts.Agent;
  row.ChannelSpawned = opts.Channel;
  row.Dir = opts.Dir;
  row.Model = std::string(model);
  row.Effort = std::string(effort);
  row.TmuxSession = std::string(session);
  row.SpawnedAt = stamp();
  row.BootID = boot;
  row.Runner = runner;
  if (!opts.ResumeUUID.empty()) {
    row.SessionUUID = opts.ResumeUUID;
    // Because it is seen at spawn time, the resumed row ranks as observed in FindNewest at once.
    row.SessionSeenAt = row.SpawnedAt;
  }
  // The spawn id was just generated, so in practice Upsert appends.
  reg->Upsert(row);
  if (auto st = SaveRegistry(std::move(*reg)); !st) {
    warnf("could not record this spawn in the registry: {}", base::LogValue(st.error()));
    return std::nullopt;
  }
  return row.SpawnID;
}

std::string NewSpawnID() {
  // 8 random bytes hex-encode to 16 lower-case digits; if the source returns fewer, the id becomes
  // t followed by the clock's nanoseconds since the epoch.
  std::string b = base::RandomBytes(8);
  if (b.size() == 8) return base::HexEncode(b);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  return "t" + std::to_string(ns);
}

std::pair<std::string, bool> normalizeModel(std::string_view name) {
  // Trimming happens before the cut, so "  opus[1m] " gives opus, while "opus [1m]" leaves "opus "
  // and fails. A bracket at position 0 is not cut, so "[1m]" fails too.
  std::string m = base::TrimSpace(name);
  if (m.empty()) return {"", true};
  if (auto pos = m.find('['); pos != std::string::npos && pos > 0) m.resize(pos);
  if (ValidModel(m)) return {m, true};
  return {"", false};
}

std::optional<std::string> realBootID() {
#if defined(__APPLE__)
  base::ProcessSpec spec;
  spec.argv = {"/usr/sbin/sysctl", "-n", "kern.bootsessionuuid"};
  spec.mergeOutput = false;
  auto res = base::RunProcess(base::Context::Background(), spec);
  // A failed launch or a non-zero exit of sysctl gives nullopt.
  if (!res || res->exitCode != 0) return std::nullopt;
  std::string id = base::TrimSpace(res->out);
#else
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string id = base::TrimSpace(*text);
#endif
  // Blank output counts as unknown, so an empty id never reaches a row through this path or the
  // boot marker.
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> BootID() { return bootID(); }

bool CrashedSince(const Record& row, std::string_view currentBootID) {
  // An empty id on either side means unknown, never crashed; e.g. a row with boot-a against
  // current boot-b gives true, and against an empty id gives false.
  return !currentBootID.empty() && !row.BootID.empty() && row.BootID != currentBootID;
}

std::pair<bool, std::string> ConsumeBootEpochChange() {
  auto id = BootID();
  // Without an identity nothing is read or written, and the state directory is not created.
  if (!id) return {false, ""};
  const std::string path = lastBootFile;
  auto stored = base::ReadFile(path);
  // White space around the stored marker is ignored.
  if (stored && base::TrimSpace(*stored) == *id) return {false, *id};
  // The marker is rewritten whenever it differs or cannot be read; a failed directory creation or
  // write is ignored.
  if (base::MkdirAll(base::DirName(path), stateDirMode)) {
    (void)base::WriteFileAtomic(path, *id + "\n", 0644);
  }
  // Only a marker that does not exist counts as a first start; a marker that fails to read in any
  // other way, such as a directory in its place, reports a change.
  bool firstStart = !stored && base::Is(stored.error(), base::ErrNotExist);
  return {!firstStart, *id};
}

}  // namespace vostrel::spawn
