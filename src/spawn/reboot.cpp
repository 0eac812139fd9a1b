#include "spawn/reboot.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "spawn/bindings.h"
#include "spawn/launch.h"
#include "spawn/list.h"
#include "spawn/procs.h"
#include "spawn/session.h"
#include "spawn/wake.h"

namespace vostrel::spawn {

namespace {

// Names read back from the registry reach tmux and the command line only
// when they are names this program could have made. An empty channel stands
// for every channel of the agent.
base::Status checkStoredNames(std::string_view agent, std::string_view channel) {
  if (!ValidAgentName(agent)) return base::Fail(base::Error("invalid agent (charset)"));
  if (!channel.empty() && !ValidChannelName(channel)) return base::Fail(base::Error("invalid channel (charset)"));
  return {};
}

// A stored tmux session name is probed only when it decodes to valid names.
bool wellFormedSessionName(std::string_view name) {
  constexpr std::string_view prefix = "spawn-";
  if (!base::HasPrefix(name, prefix)) return false;
  auto [agent, channel] = splitKey(DecodeSessionKey(name.substr(prefix.size())));
  return checkStoredNames(agent, channel).has_value() && SessionName(agent, channel) == name;
}

}  // namespace

LiveSet liveSessionUUIDs(const base::Context& ctx) {
  LiveSet live;
  auto sessions = List(ctx);
  if (!sessions) return live;
  for (const auto& a : *sessions) {
    if (auto id = liveSessionUUIDFor(ctx, SessionName(a.Agent, a.Channel))) live.insert(*id);
  }
  return live;
}

std::pair<RebootResult, base::Status> Reboot(const base::Context& ctx, std::string_view agent,
                                             std::string_view channel, bool dryRun) {
  RebootResult r;
  r.Agent = std::string(agent);
  r.Channel = std::string(channel);
  auto fail = [&r](base::Error e) { return std::pair<RebootResult, base::Status>{r, base::Fail(std::move(e))}; };
  if (agent.empty()) return fail(base::Error("agent is required"));
  if (auto v = checkStoredNames(agent, channel); !v) return fail(v.error());

  r.Session = SessionName(agent, channel);
  RefreshBindings(ctx);
  if (sessionExists(ctx, r.Session)) {
    r.Skipped = "already alive";
    return fail(ErrAlreadyAlive);
  }
  auto reg = LoadRegistry();
  if (!reg) return fail(reg.error());
  std::optional<Record> row = reg->FindNewest(agent, channel);
  std::string dirHint = row ? row->Dir : "";

  std::optional<Transcript> target;
  if (row && !row->SessionUUID.empty()) {
    auto verdict = evaluateBinding(now(), *row);
    r.BindingAge = verdict.Age;
    if (verdict.Current) {
      if (auto t = resolveBoundTranscript(agent, row->SessionUUID)) {
        target = t;
        r.BoundBy = "observed-binding";
      }
    } else {
      r.BindingStale = verdict.Reason;
      r.BindingUnverified = row->SessionUUID;
    }
  }
  if (!target) {
    target = resolveRestoreTarget(agent, dirHint, liveSessionUUIDs(ctx));
    if (!target) return fail(ErrNoTranscript);
    r.BoundBy = "newest-transcript";
    if (int n = countRestoreCandidates(agent, liveSessionUUIDs(ctx)); n > 1) r.Ambiguous = n;
  }
  if (!r.BindingStale.empty() && r.Ambiguous > 1) {
    return fail(base::Errorf(
        "refusing to guess: the stored binding is not current ({}) and {} sessions could be this agent's with "
        "nothing to distinguish them. Restoring would risk giving {} another channel's conversation",
        r.BindingStale, r.Ambiguous, agent));
  }

  r.SessionUUID = target->SessionUUID;
  r.Dir = target->Dir;
  if (r.Dir.empty() && row) r.Dir = row->Dir;
  if (row && !row->Dir.empty() && !sameDir(row->Dir, r.Dir)) r.StaleDir = row->Dir;
  if (r.Dir.empty()) return fail(base::Errorf("cannot determine working directory for {}", agent));
  if (row) {
    if (auto [model, ok] = normalizeModel(row->Model); ok) r.Model = model;
    r.Effort = row->Effort;
  }
  // The session id comes from a transcript and the effort from the
  // registry; both are typed into a shell as part of the command line.
  if (auto why = unfitForCommandLine(agent, r.Effort, r.SessionUUID); !why.empty()) {
    return fail(base::Errorf("refusing to restore {}: {}", agent, why));
  }
  if (dryRun) return {r, {}};

  SpawnOptions opts;
  opts.Agent = r.Agent;
  opts.Channel = r.Channel;
  opts.Dir = r.Dir;
  opts.Model = r.Model;
  opts.Effort = r.Effort;
  opts.ResumeUUID = r.SessionUUID;
  opts.SkipKickoff = true;
  SpawnReturn launched = launchAgent(ctx, opts);
  if (launched.err) return fail(*launched.err);
  if (!OK(launched.result.Outcome)) return fail(base::Errorf("restore failed: {}", launched.result.Message));
  r.Restored = true;
  return {r, {}};
}

std::vector<Record> CrashedRecords(const base::Context& ctx, const SessionRegistry& reg, std::string_view bootID) {
  std::vector<Record> crashed;
  for (const auto& row : reg.Records) {
    if (row.TmuxSession.empty() || row.BootID.empty() || !CrashedSince(row, bootID)) continue;
    // A name this program could not have made is never handed to tmux; the
    // row is kept so that its restore is refused with a reason.
    if (wellFormedSessionName(row.TmuxSession) && sessionExists(ctx, row.TmuxSession)) continue;
    crashed.push_back(row);
  }
  return crashed;
}

base::Result<std::vector<RebootResult>> RebootAllCrashed(const base::Context& ctx, bool dryRun) {
  auto boot = BootID();
  if (!boot || boot->empty()) {
    return base::Fail(
        base::Error("cannot determine the current boot epoch \u2014 refusing to guess whether the box rebooted"));
  }
  auto reg = LoadRegistry();
  if (!reg) return base::Fail(reg.error());
  std::vector<Record> crashed = CrashedRecords(ctx, *reg, *boot);

  // Plan every restore before launching any, and note which agents each
  // conversation would go to. Two rows for one agent and channel are one
  // claimant, not a collision with itself.
  std::vector<RebootResult> plans;
  std::map<std::string, std::vector<std::string>> claimants;
  for (const auto& row : crashed) {
    auto [plan, err] = Reboot(ctx, row.Agent, row.ChannelSpawned, true);
    if (!err) {
      plan.Skipped = err.error().What();
    } else if (!plan.SessionUUID.empty()) {
      auto& keys = claimants[plan.SessionUUID];
      std::string key = row.Agent + "@" + row.ChannelSpawned;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    plans.push_back(std::move(plan));
  }

  std::vector<RebootResult> results;
  for (std::size_t i = 0; i < crashed.size(); ++i) {
    RebootResult& plan = plans[i];
    if (!plan.Skipped.empty()) {
      results.push_back(plan);
      continue;
    }
    if (auto c = claimants.find(plan.SessionUUID); c != claimants.end() && c->second.size() > 1) {
      std::string keys;
      for (const auto& k : c->second) keys += (keys.empty() ? "" : " and ") + k;
      plan.Skipped = "collision: " + keys + " both resolve to session " + plan.SessionUUID +
                     " \u2014 restoring either would put two panes on one conversation; nothing distinguishes "
                     "them, so refusing both";
      plan.Restored = false;
      results.push_back(plan);
      continue;
    }
    if (dryRun) {
      results.push_back(plan);
      continue;
    }
    auto [done, err] = Reboot(ctx, crashed[i].Agent, crashed[i].ChannelSpawned, false);
    if (!err) done.Skipped = err.error().What();
    results.push_back(std::move(done));
  }
  return results;
}

}  // namespace vostrel::spawn
