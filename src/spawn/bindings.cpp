#include "spawn/bindings.h"

#include <vector>

#include "spawn/list.h"
#include "spawn/procs.h"
#include "spawn/transcript.h"

namespace vostrel::spawn {

namespace {

Record* firstRowFor(SessionRegistry& reg, const std::string& session) {
  for (auto& r : reg.Records) {
    if (r.TmuxSession == session) return &r;
  }
  return nullptr;
}

struct Observation {
  Agent session;
  std::optional<std::string> id;  // nullopt: not observable
  std::string dir;                // the bound transcript's working directory, when known
};

// The row was recorded after the moment ts (both readable times).
bool launchedAfter(const Record& row, const std::string& ts) {
  auto spawned = base::ParseRFC3339(row.SpawnedAt);
  auto since = base::ParseRFC3339(ts);
  return spawned && since && *spawned > *since;
}

// What an observation of session id at ts puts on a row: the id and the
// time, the bound transcript's directory when known, the current boot.
// refresh_failed_at stays: it records the last failure, not the state.
void applyObservation(Record& row, const std::string& id, const std::string& ts, const std::string& dir,
                      const std::optional<std::string>& boot) {
  row.SessionUUID = id;
  row.SessionSeenAt = ts;
  if (!dir.empty()) row.Dir = dir;
  if (boot) row.BootID = *boot;
}

// The working directory of the transcript of session id, empty when unknown.
std::string boundDir(std::string_view agent, const std::string& id) {
  auto t = transcriptByUUID(agent, id);
  return t ? t->Dir : "";
}

}  // namespace

int stampProbeFailure() {
  int marked = 0;
  (void)UpdateRegistry([&](SessionRegistry& reg) {
    if (reg.Records.empty()) return false;
    std::string ts = stamp();
    for (auto& r : reg.Records) r.RefreshFailedAt = ts;
    marked = static_cast<int>(reg.Records.size());
    return true;
  });
  return marked;
}

BindingRefresh RefreshBindings(const base::Context& ctx) {
  auto live = List(ctx);
  if (!live) return {0, stampProbeFailure()};
  if (live->empty()) return {0, 0};

  // Stamped before looking, so the observation never claims to be newer
  // than it is, and a row launched after this moment is recognisably not
  // the one observed.
  const std::string ts = stamp();
  std::vector<Observation> seen;
  seen.reserve(live->size());
  for (const auto& a : *live) {
    Observation o{a, liveSessionUUIDFor(ctx, a.Session), ""};
    if (o.id) o.dir = boundDir(a.Agent, *o.id);
    seen.push_back(std::move(o));
  }
  const auto boot = BootID();

  BindingRefresh out;
  bool loaded = false;
  // A save error is ignored: the next pass observes again.
  (void)UpdateRegistry([&](SessionRegistry& reg) {
    loaded = true;
    for (const auto& o : seen) {
      Record* row = firstRowFor(reg, o.session.Session);
      // Relaunched while we looked: the observation may belong to the pane
      // it replaced. The next pass observes the new one.
      if (row && launchedAfter(*row, ts)) continue;
      if (!o.id) {
        if (row) row->RefreshFailedAt = ts;
        ++out.Failed;
        continue;
      }
      if (!row) {
        Record adopted;
        adopted.SpawnID = NewSpawnID();
        adopted.Agent = o.session.Agent;
        adopted.ChannelSpawned = o.session.Channel;
        adopted.TmuxSession = o.session.Session;
        adopted.SpawnedAt = ts;
        adopted.Runner = "adopted";
        reg.Records.push_back(std::move(adopted));
        row = &reg.Records.back();
      }
      if (row->SessionUUID != *o.id || row->SessionSeenAt.empty()) ++out.Updated;
      applyObservation(*row, *o.id, ts, o.dir, boot);
    }
    return true;
  });
  if (!loaded) return {0, 0};
  return out;
}

bool recordLaunchBinding(std::string_view spawnID, std::string_view agent, const std::string& id) {
  // Stamped before looking, as the liveness pass does.
  const std::string ts = stamp();
  const std::string dir = boundDir(agent, id);
  const auto boot = BootID();
  bool recorded = false;
  auto saved = UpdateRegistry([&](SessionRegistry& reg) {
    for (auto& r : reg.Records) {
      if (r.SpawnID != spawnID) continue;
      applyObservation(r, id, ts, dir, boot);
      recorded = true;
      return true;
    }
    return false;
  });
  return saved && recorded;
}

std::optional<std::chrono::nanoseconds> bindingAge(base::SystemTime now, const Record& row) {
  if (row.SessionUUID.empty() || row.SessionSeenAt.empty()) return std::nullopt;
  auto seen = base::ParseRFC3339(row.SessionSeenAt);
  if (!seen) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *seen);
}

BindingVerdict evaluateBinding(base::SystemTime now, const Record& row) {
  auto age = bindingAge(now, row);
  if (!age) return {false, std::chrono::nanoseconds{0}, "never observed live"};
  auto t = resolveBoundTranscript(row.Agent, row.SessionUUID);
  if (!t) return {false, *age, "bound session has no transcript on disk"};
  auto seen = *base::ParseRFC3339(row.SessionSeenAt);
  if (t->ModTime > seen + bindingGrace) {
    return {false, *age,
            "the bound session was written after the binding was last observed (" +
                base::FormatRFC3339(t->ModTime) + " > " + row.SessionSeenAt +
                ") \u2014 the observation is out of date for that session"};
  }
  return {true, *age, ""};
}

}  // namespace vostrel::spawn
