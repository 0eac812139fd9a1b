// A box in miniature for wake, restart and crash-recovery tests: a temporary
// home with its registry and Claude Code projects directory, a scripted tmux
// that keeps a set of live sessions, and a scripted launch that records every
// request. A live Claude Code session id is declared with livePane().
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "claudecode/files.h"
#include "spawn/launch.h"
#include "spawn/procs.h"
#include "spawn/registry.h"
#include "spawn/session.h"
#include "spawn/timing.h"
#include "spawn/transcript.h"
#include "spawn/wake.h"
#include "testing/home.h"

namespace vostrel::spawn {

using Args = std::vector<std::string>;

// The instant the tests call "now": 2027-01-15T08:00:00Z.
inline constexpr long fixtureNow = 1'800'000'000;

inline std::string stampAt(long unixSeconds) {
  return base::FormatRFC3339(base::SystemTime(std::chrono::seconds(unixSeconds)));
}

class RecoveryFixture : public ::testing::Test {
 protected:
  testing::TestHome home;
  std::set<std::string> alive;          // live tmux sessions
  std::set<std::string> survivors;      // sessions kill-session cannot end
  // When set, what every has-session answers (exit 1): a tmux that cannot
  // be reached.
  std::string tmuxSilent;
  std::vector<Args> tmuxCalls;
  std::vector<SpawnOptions> launches;
  // Scripted launch results, in order; when empty a launch succeeds.
  std::deque<SpawnReturn> launchScript;
  std::string boot = "boot-2";

  void SetUp() override {
    registryFile = home.Join(".spawn/registry.json");
    archiveFile = home.Join(".spawn/registry.archive.jsonl");
    lastBootFile = home.Join(".spawn/last_boot");
    projectsDir = home.Join(".claude/projects");
    settleGap = std::chrono::milliseconds(1);
    retireExitWait = std::chrono::milliseconds(1);
    // Long enough that a loaded machine still fits a few checks into it.
    leaseConfirmWindow = std::chrono::milliseconds(400);
    leaseConfirmInterval = std::chrono::milliseconds(2);
    now = [] { return base::SystemTime(std::chrono::seconds(fixtureNow)); };
    stamp = [] { return stampAt(fixtureNow); };
    bootID = [this]() -> std::optional<std::string> {
      if (boot.empty()) return std::nullopt;
      return boot;
    };
    claudePidFor = [](long pane) -> std::optional<long> { return pane; };
    claudecode::processStartOf = [](long pid) -> std::optional<claudecode::ProcessStart> { return claudecode::ProcessStart{startOf(pid), {}}; };
    tmuxRun = [this](const base::Context&, const Args& args) { return runTmux(args); };
    launchAgent = [this](const base::Context&, SpawnOptions opts) {
      launches.push_back(opts);
      SpawnReturn r;
      if (!launchScript.empty()) {
        r = launchScript.front();
        launchScript.pop_front();
      } else {
        r.result = Result{Outcome::Launched, SessionName(opts.Agent, opts.Channel), "launched", 0, true};
      }
      // A launch that got as far as creating the session leaves its pane up.
      if (r.result.Alive) alive.insert(SessionName(opts.Agent, opts.Channel));
      return r;
    };
  }

  void TearDown() override {
    registryFile = saved.registry;
    archiveFile = saved.archive;
    lastBootFile = saved.lastBoot;
    projectsDir = saved.projects;
    settleGap = saved.gap;
    retireExitWait = saved.exitWait;
    leaseConfirmWindow = saved.window;
    leaseConfirmInterval = saved.interval;
    now = saved.clock;
    stamp = saved.stampText;
    bootID = saved.boot;
    claudePidFor = saved.claudePid;
    claudecode::processStartOf = saved.processStart;
    tmuxRun = saved.tmux;
    launchAgent = saved.launch;
  }

  // Back to an empty box: no sessions, registry, transcripts or records of calls.
  void reset() {
    alive.clear();
    survivors.clear();
    tmuxSilent.clear();
    tmuxCalls.clear();
    launches.clear();
    launchScript.clear();
    std::filesystem::remove_all(home.Join(".spawn"));
    std::filesystem::remove_all(home.Join(".claude"));
  }

  TmuxOutput runTmux(const Args& a) {
    tmuxCalls.push_back(a);
    auto target = [&]() -> std::string {
      for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] == "-t") {
          std::string t = a[i + 1];
          if (!t.empty() && t[0] == '=') t.erase(0, 1);
          if (!t.empty() && t.back() == ':') t.pop_back();
          return t;
        }
      }
      return "";
    };
    const std::string& verb = a.at(0);
    if (verb == "has-session") {
      if (!tmuxSilent.empty()) return {tmuxSilent, 1, {}};
      return alive.count(target()) ? TmuxOutput{"", 0, {}} : TmuxOutput{"can't find session: " + target(), 1, {}};
    }
    if (verb == "kill-session") {
      if (!survivors.count(target())) alive.erase(target());
      return {"", 0, {}};
    }
    if (verb == "list-sessions") {
      if (alive.empty()) return {"no server running", 1, {}};
      std::string out;
      for (const auto& s : alive) out += (out.empty() ? "" : "\n") + std::string("1800000000|:|") + s;
      return {out, 0, {}};
    }
    if (verb == "list-panes") {
      if (!alive.count(target())) return {"can't find session", 1, {}};
      return {std::to_string(panePid(target())), 0, {}};
    }
    return {"", 0, {}};
  }

  // Pane pids are handed out once per session name, from 1000 up.
  long panePid(const std::string& session) {
    auto [it, fresh] = pids.try_emplace(session, 1000 + static_cast<long>(pids.size()));
    return it->second;
  }

  // A live session whose pane runs Claude Code on session id.
  void livePane(const std::string& session, const std::string& id) {
    alive.insert(session);
    const long pid = panePid(session);
    home.Write(".claude/sessions/" + std::to_string(pid) + ".json",
               R"({"sessionId":")" + id + R"(","procStart":")" + startOf(pid) + "\"}");
  }
  // When the scripted process pid started, as its session file says.
  static std::string startOf(long pid) { return std::to_string(70000 + pid); }

  bool typedInto(const std::string& session) const {
    for (const auto& c : tmuxCalls) {
      if (c[0] == "send-keys" && c.size() > 2 && c[2].find(session) != std::string::npos) return true;
    }
    return false;
  }

  // Writes <projects>/<slug of cwd>/<id>.jsonl, headed for agent, modified at
  // unixSeconds; an empty cwd writes no cwd record.
  std::string transcript(const std::string& agent, const std::string& id, const std::string& cwd,
                         long unixSeconds) {
    namespace fs = std::filesystem;
    // A transcript without a cwd record still lives in some project directory.
    fs::path p = fs::path(projectsDir) / (cwd.empty() ? "-nowhere" : claudecode::ProjectFolderName(cwd)) / (id + ".jsonl");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << R"({"type":"agent-setting","agentSetting":")" << agent << R"(","sessionId":")" << id << "\"}\n";
    if (!cwd.empty()) out << R"({"type":"user","cwd":")" << cwd << "\"}\n";
    out.close();
    timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p.string();
  }

  void addRows(const std::vector<Record>& rows) {
    ASSERT_TRUE(UpdateRegistry([&](SessionRegistry& reg) {
      for (auto row : rows) {
        if (row.SpawnID.empty()) row.SpawnID = NewSpawnID();
        if (row.TmuxSession.empty()) row.TmuxSession = SessionName(row.Agent, row.ChannelSpawned);
        if (row.SpawnedAt.empty()) row.SpawnedAt = stampAt(fixtureNow - 3600);
        reg.Records.push_back(row);
      }
      return true;
    }));
  }

 private:
  std::map<std::string, long> pids;
  struct Saved {
    std::string registry = registryFile, archive = archiveFile, lastBoot = lastBootFile, projects = projectsDir;
    std::chrono::milliseconds gap = settleGap, exitWait = retireExitWait, window = leaseConfirmWindow,
                              interval = leaseConfirmInterval;
    std::function<base::SystemTime()> clock = spawn::now;
    std::function<std::string()> stampText = spawn::stamp;
    decltype(bootID) boot = bootID;
    decltype(claudePidFor) claudePid = claudePidFor;
    decltype(claudecode::processStartOf) processStart = claudecode::processStartOf;
    TmuxRunner tmux = tmuxRun;
    decltype(launchAgent) launch = launchAgent;
  } saved;
};

}  // namespace vostrel::spawn
