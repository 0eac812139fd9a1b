// The built proxy as the MCP server "vostrel" of the real Claude Code,
// through scripted turns against a local stand-in of the model API. It runs
// only when VOSTREL_REAL_CLAUDE names the real `claude` executable
// (scripts/try-real-turns sets it), never in the default run or CI: Claude
// Code is not part of the build and changes on its own schedule.
//
// Everything stays on this machine: a tmux server of the test's own, a
// temporary HOME, the fake key sk-ant-fake, IS_SANDBOX=1 (Claude Code
// refuses to skip permissions as root without it), ANTHROPIC_BASE_URL at
// the model stand-in on loopback, and the service stand-in for the proxy.
//
// Each scenario prints its timeline (the heartbeats the proxy posted, the
// session file's status, the model requests and what the test did, in
// seconds since the scenario began) and whether the heartbeats read right;
// a scenario that does not fails the test, saying which and why.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "testing/fake_messages_api.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/home.h"
#include "testing/proxy_process.h"
#include "testing/tempdir.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::ModelAnswer;
using testing::Reply;
using Time = std::chrono::system_clock::time_point;

constexpr const char* kFakeKey = "sk-ant-fake";
constexpr const char* kSession = "spawn-ada@ops";
// How soon after the agent's turn ends (its last byte, an Escape, a
// restart) the proxy must say so.
constexpr auto kPromptly = 5s;

Time now() { return std::chrono::system_clock::now(); }
double secs(Time from, Time t) { return std::chrono::duration<double>(t - from).count(); }

struct Beat {
  Time at;
  std::string state, work, reason, session;
  std::string text() const {
    return state + "/" + (work.empty() ? "-" : work) + (reason.empty() ? "" : " (" + reason + ")") + "  session " +
           session.substr(0, 8);
  }
};

struct Note {
  Time at;
  std::string text;
};

// One run of the real Claude Code with the built proxy, and everything it
// was seen to do.
class ClaudeRun {
 public:
  // project: the working directory's name; config: CLAUDE_CONFIG_DIR under
  // the home, empty for none.
  explicit ClaudeRun(std::string claude, std::string project = "project", std::string config = "")
      : claude_(std::move(claude)), projectName_(std::move(project)), config_(std::move(config)) {}
  ~ClaudeRun() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  void Setup() {
    project_ = sb_.Root() + "/" + projectName_;
    ASSERT_TRUE(base::MkdirAll(project_));
    const std::string bin = sb_.Root() + "/real-bin";
    ASSERT_TRUE(base::MkdirAll(bin));
    ASSERT_EQ(::symlink(claude_.c_str(), (bin + "/claude").c_str()), 0);
    std::ofstream(sb_.Home() + "/.profile", std::ios::app) << "export PATH='" << bin << "':\"$PATH\"\n";

    // The service, for the proxy.
    std::string deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
    std::string agent = testing::MakeTestJWT({{"handle", "ada"}});
    write(".vostrel/auth.json", base::DumpJson(Json{{"tokens", {{"access_token", deployer}}}}));
    svc_.On("POST", "/api/agents/resolve", Reply(200, base::DumpJson(Json{{"jwt", agent}})));
    svc_.On("POST", "/api/channels/ops/join", Reply(200, "{}"));
    // The channel's feed and the agent's inbox: open and quiet.
    svc_.Sse("/feed/ops/sse", {});
    svc_.Sse("/api/brint/ada/inbox/sse", {});
    svc_.Handle("POST", "/api/sessions/heartbeat", [this](const testing::RecordedRequest& r) {
      auto j = base::ParseJson(r.body).value_or(Json::object());
      std::lock_guard g(mu_);
      beats_.push_back({now(), j.value("state", ""), j.value("work_state", ""), j.value("work_reason", ""),
                        j.value("session_id", "")});
      return Reply(200, "{}");
    });
    for (const char* path : {"/api/turn_events/live", "/api/worker_events"}) {
      svc_.Handle("POST", path, [this, path](const testing::RecordedRequest& r) {
        auto j = base::ParseJson(r.body).value_or(Json::object());
        note(std::string(path) + " " + j.value("kind", "") + " " + j.value("summary", "").substr(0, 60));
        return Reply(200, "{}");
      });
    }
    upstream_ = std::make_unique<testing::FakeUpstream>(
        svc_, std::vector<Json>{{{"name", "join_channel"}, {"inputSchema", {{"type", "object"}}}}},
        [](const std::string&, const Json& a, const testing::RecordedRequest&) {
          return testing::FakeUpstream::TextResult(base::DumpJson(Json{{"channel", a.value("channel", "")}}));
        });

    // Claude Code as a user who has run it once has it: onboarding done,
    // the key of the environment accepted, the folder trusted, the Bypass
    // Permissions warning accepted, and vostrel-proxy as its MCP server
    // "vostrel" (its stderr kept in ~/proxy.log; exec keeps Claude Code its
    // parent).
    const std::string key = kFakeKey;
    const std::string proxyCmd = "exec '" + testing::ProxyBinaryPath() + "' 2>>\"$HOME/proxy.log\"";
    Json server = {{"type", "stdio"},
                   {"command", "/bin/sh"},
                   {"args", {"-c", proxyCmd}},
                   {"env", {{"VOSTREL_BASE", svc_.BaseURL()}, {"VOSTREL_LEASE_INTERVAL_MS", "5000"}}}};
    Json settings = {{"hasCompletedOnboarding", true}, {"theme", "dark"}};
    settings["customApiKeyResponses"] = {{"approved", {key.substr(key.size() > 20 ? key.size() - 20 : 0)}},
                                         {"rejected", Json::array()}};
    settings["projects"][project_] = {{"hasTrustDialogAccepted", true}};
    settings["mcpServers"]["vostrel"] = server;
    // With CLAUDE_CONFIG_DIR set, Claude Code keeps everything there,
    // .claude.json included.
    write(config_.empty() ? ".claude.json" : config_ + "/.claude.json", base::DumpJson(settings));
    write(configDir() + "/settings.json", R"({"skipDangerousModePermissionPrompt": true})");
    if (!config_.empty()) {
      env_.push_back(std::make_unique<testing::ScopedEnv>("CLAUDE_CONFIG_DIR", (sb_.Home() + "/" + config_).c_str()));
    }
    env_.push_back(std::make_unique<testing::ScopedEnv>("ANTHROPIC_API_KEY", kFakeKey));
    env_.push_back(std::make_unique<testing::ScopedEnv>("ANTHROPIC_BASE_URL", api_.BaseURL().c_str()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("IS_SANDBOX", "1"));
    // Offline: no look for a newer version, no reports.
    env_.push_back(std::make_unique<testing::ScopedEnv>("DISABLE_AUTOUPDATER", "1"));
    env_.push_back(std::make_unique<testing::ScopedEnv>("DISABLE_TELEMETRY", "1"));
    env_.push_back(std::make_unique<testing::ScopedEnv>("DISABLE_ERROR_REPORTING", "1"));
    sampler_ = std::thread([this] { sample(); });
  }

  // Starts Claude Code in a new pane; returns once its session file says
  // it is idle.
  void Start(const std::string& args = "") {
    sb_.Tmux({"new-session", "-d", "-s", kSession, "-x", "220", "-y", "50", "-c", project_});
    keys("claude --dangerously-skip-permissions" + (args.empty() ? "" : " " + args));
    key("Enter");
    note("claude started " + args);
    ASSERT_TRUE(WaitStatus("idle", 60s)) << Pane();
  }
  void keys(const std::string& text) { sb_.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", "-l", text}); }
  void key(const std::string& k) {
    sb_.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", k});
    note("key " + k);
  }
  void Prompt(const std::string& text) {
    keys(text);
    // A slash command's menu takes a moment to settle.
    if (text[0] == '/') std::this_thread::sleep_for(500ms);
    sb_.Tmux({"send-keys", "-t", std::string("=") + kSession + ":", "Enter"});
    note("prompt \"" + text + "\"");
  }
  std::string Pane() const { return sb_.Capture(kSession); }

  // The session file of the Claude Code process now running.
  Json SessionFile() const {
    std::lock_guard g(mu_);
    return file_;
  }
  std::string Status() const { return SessionFile().value("status", ""); }
  bool WaitStatus(const std::string& status, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Status() != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Waits for the status to leave `status`.
  bool WaitNot(const std::string& status, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Status() == status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Kills Claude Code as a crash does, and waits for its proxy to end.
  void Kill() {
    int pid = SessionFile().value("pid", 0);
    ASSERT_GT(pid, 0);
    std::vector<int> children = childrenOf(pid);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    note("claude killed (SIGKILL)");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int c : children) {
      while (alive(c) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    }
    sb_.Tmux({"kill-session", "-t", std::string("=") + kSession});
    std::lock_guard g(mu_);
    file_ = Json::object();
  }

  void note(const std::string& text) {
    std::lock_guard g(mu_);
    notes_.push_back({now(), text});
  }
  std::vector<Beat> Beats(Time from, Time to = Time::max()) const {
    std::lock_guard g(mu_);
    std::vector<Beat> out;
    for (const auto& b : beats_) {
      if (b.at >= from && b.at <= to) out.push_back(b);
    }
    return out;
  }

  // Everything seen from `from` on, in order.
  std::string Timeline(Time from) const {
    std::vector<Note> all;
    {
      std::lock_guard g(mu_);
      for (const auto& n : notes_) {
        if (n.at >= from) all.push_back(n);
      }
      for (const auto& b : beats_) {
        if (b.at >= from) all.push_back({b.at, "beat " + b.text()});
      }
    }
    for (const auto& r : api_.Requests()) {
      if (r.at >= from) all.push_back({r.at, std::string(r.turn ? "model: turn request, answered " : "model: side request, answered ") + r.answer});
    }
    std::stable_sort(all.begin(), all.end(), [](const Note& a, const Note& b) { return a.at < b.at; });
    std::string out;
    for (const auto& n : all) {
      char t[32];
      std::snprintf(t, sizeof t, "%+8.2fs  ", secs(from, n.at));
      out += "  " + std::string(t) + n.text + "\n";
    }
    return out;
  }
  std::string ProxyLog() const { return base::ReadFile(sb_.Home() + "/proxy.log").value_or(""); }

  testing::FakeMessagesApi& Api() { return api_; }

 private:
  // Claude Code's configuration folder, relative to the home.
  std::string configDir() const { return config_.empty() ? ".claude" : config_; }

  void write(const std::string& rel, const std::string& text) {
    std::string path = sb_.Home() + "/" + rel;
    ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
    std::ofstream(path) << text;
  }

  // Follows ~/.claude/sessions/ every 10 ms: the newest file of a live
  // process, and each change of its status or session id.
  void sample() {
    const std::string dir = sb_.Home() + "/" + configDir() + "/sessions";
    std::string lastStatus = "?", lastSession, lastPid;
    while (!stop_) {
      Json best = Json::object();
      if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string name = e->d_name;
          if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
          auto j = base::ParseJson(base::ReadFile(dir + "/" + name).value_or("")).value_or(Json());
          if (!j.is_object() || !alive(j.value("pid", 0))) continue;
          if (best.empty() || j.value("startedAt", 0LL) > best.value("startedAt", 0LL)) best = j;
        }
        ::closedir(d);
      }
      std::string status = best.is_object() && best.contains("status") ? best.value("status", "") : "(none)";
      if (!best.empty() && best.contains("waitingFor")) status += " (" + best.value("waitingFor", "") + ")";
      std::string session = best.value("sessionId", "");
      std::string pid = std::to_string(best.value("pid", 0));
      {
        std::lock_guard g(mu_);
        if (!best.empty()) file_ = best;
      }
      if (!best.empty() && (status != lastStatus || session != lastSession || pid != lastPid)) {
        note("session file: " + status + "  session " + session.substr(0, 8) + "  pid " + pid);
        lastStatus = status;
        lastSession = session;
        lastPid = pid;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  static bool alive(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    return stat.find(") Z") == std::string::npos;
  }
  static std::vector<int> childrenOf(int pid) {
    std::vector<int> out;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        int p = std::atoi(e->d_name);
        if (p <= 0) continue;
        auto stat = base::ReadFile("/proc/" + std::to_string(p) + "/stat").value_or("");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) out.push_back(p);
      }
      ::closedir(d);
    }
    return out;
  }

  std::string claude_;
  std::string projectName_;
  std::string config_;
  testing::TmuxSandbox sb_;
  testing::FakeService svc_;
  testing::FakeMessagesApi api_;
  std::unique_ptr<testing::FakeUpstream> upstream_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::string project_;
  mutable std::mutex mu_;
  std::vector<Beat> beats_;
  std::vector<Note> notes_;
  Json file_ = Json::object();
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// What a scenario checks in the heartbeats; each returns "" when they read
// right, else why not.
std::string noStuck(const std::vector<Beat>& beats) {
  for (const auto& b : beats) {
    if (b.work == "stuck") return "a heartbeat said " + b.text();
  }
  return "";
}
std::string reported(const std::vector<Beat>& beats, const std::function<bool(const Beat&)>& want,
                     const std::string& what) {
  for (const auto& b : beats) {
    if (want(b)) return "";
  }
  return "no heartbeat said " + what;
}
// The last heartbeat says the turn is over: idle, stopped.
std::string endsStopped(const std::vector<Beat>& beats) {
  if (beats.empty()) return "no heartbeat at all";
  const auto& b = beats.back();
  return b.state == "idle" && b.work == "stopped" ? "" : "the last heartbeat said " + b.text();
}
// over is when this test's look saw the file leave "busy": up to two 10 ms
// polls (the sampler's, then the wait's) after Claude Code wrote it, and a
// proxy that reads the file as it changes may beat within that gap.
constexpr auto kLookLag = std::chrono::milliseconds(50);

// The close read from `first` on: it says idle and stopped, within kPromptly
// of the turn's end, and no heartbeat after it says active.
std::string closedPromptly(const std::vector<Beat>& beats, std::vector<Beat>::const_iterator first, Time over) {
  if (first == beats.end()) return "no idle heartbeat after the turn ended";
  if (first->work != "stopped") return "the turn closed as " + first->text();
  if (first->at > over && first->at - over > kPromptly) {
    return "idle only " + std::to_string(secs(over, first->at)) + "s after the turn ended";
  }
  for (auto b = first + 1; b != beats.end(); ++b) {
    if (b->state == "active") return "a turn opened after the close: " + b->text();
  }
  return "";
}

// The turn's close is the first idle heartbeat after the turn's own active
// one: a periodic heartbeat may say idle between Claude Code's file saying
// busy and the turn's first record, before the proxy could know of the turn.
// That close comes once the turn is over, not before.
std::string stoppedPromptly(const std::vector<Beat>& beats, Time over) {
  auto active = std::find_if(beats.begin(), beats.end(), [](const Beat& b) { return b.state == "active"; });
  if (active == beats.end()) return "no active heartbeat for the turn";
  auto first = std::find_if(active, beats.end(), [](const Beat& b) { return b.state == "idle"; });
  if (first != beats.end() && first->at < over - kLookLag) {
    return "idle " + std::to_string(secs(first->at, over)) + "s before the turn ended: " + first->text();
  }
  return closedPromptly(beats, first, over);
}

// A turn whose Claude Code was killed has no close of its own: the new
// proxy's first heartbeat that has read the transcript (one with a work
// state) must already say the turn is over.
// beats are the new proxy's; over is when the new Claude Code came up.
std::string deadTurnStopped(const std::vector<Beat>& beats, Time over) {
  auto first =
      std::find_if(beats.begin(), beats.end(), [](const Beat& b) { return b.state == "active" || !b.work.empty(); });
  if (first != beats.end() && first->state == "active") return "the dead turn read as under way: " + first->text();
  return closedPromptly(beats, first, over);
}
std::string all(std::initializer_list<std::string> verdicts) {
  std::string out;
  for (const auto& v : verdicts) {
    if (!v.empty()) out += (out.empty() ? "" : "; ") + v;
  }
  return out;
}

// The scenarios one run goes through, each reported with its timeline and
// verdict; the run fails at its end when one read wrong.
class Scenarios {
 public:
  explicit Scenarios(ClaudeRun& run) : run(run), api(run.Api()) {}

  // Each scenario starts on an empty script: an interrupted turn leaves
  // answers behind.
  Time begin() {
    api.Clear();
    return now();
  }
  void report(const std::string& name, Time from, const std::string& verdict) {
    std::fprintf(stderr, "\n== %s\n%s  => %s\n", name.c_str(), run.Timeline(from).c_str(),
                 verdict.empty() ? "reads right" : ("WRONG: " + verdict).c_str());
    verdicts.emplace_back(name, verdict);
  }
  // A turn's end as Claude Code sees it: its session file lets go of "busy".
  Time turnOver(std::chrono::milliseconds limit) {
    run.WaitStatus("busy", 30s);
    EXPECT_TRUE(run.WaitNot("busy", limit)) << run.Pane();
    return now();
  }
  // Starts Claude Code; false when it did not come up.
  bool start() {
    Time t0 = now();
    run.Start();
    if (::testing::Test::HasFatalFailure()) return false;
    report("start", t0, "");
    return true;
  }

  void firstTurn() {
    const std::string first = run.SessionFile().value("sessionId", "");
    Time from = begin();
    api.Push(ModelAnswer::Text("Hello there, and welcome.").Over(1s));
    run.Prompt("say hello");
    Time over = turnOver(60s);
    std::this_thread::sleep_for(4s);
    auto beats = run.Beats(from);
    // When the turn's beats went out, beside its end as the file says it.
    std::string measured = "measured: turn over (file not busy) at " + seconds(from, over);
    for (const auto& b : beats) {
      if (b.session == first && (b.state == "active" || b.state == "idle")) {
        measured += ", " + b.state + "/" + (b.work.empty() ? "-" : b.work) + " beat at " + seconds(from, b.at);
      }
    }
    run.note(measured);
    report("first turn of the session (text)", from,
           all({reported(beats, [&](const Beat& b) { return b.state == "active" && b.session == first; },
                         "active for the session's first turn"),
                activeBeforeIdle(beats, first), stoppedPromptly(beats, over)}));
  }

  void escapeBeforeWritten() {
    Time from = begin();
    api.Push(ModelAnswer::Thinking("A long think.", "A long answer.").Over(60s));
    run.Prompt("take your time");
    run.WaitStatus("busy", 30s);
    std::this_thread::sleep_for(2s);
    run.key("Escape");
    Time over = now();
    run.WaitNot("busy", 10s);
    Time idle = now();
    std::this_thread::sleep_for(8s);
    // The prompt is back in the input box.
    run.key("C-u");
    auto beats = run.Beats(from);
    for (const auto& b : beats) {
      if (b.at >= over && b.state == "idle") {
        run.note("measured: Escape -> stopped " + seconds(over, b.at) + " after the key, " + seconds(idle, b.at) +
                 " after the file left busy");
        break;
      }
    }
    report("Escape before anything was written", from, all({noStuck(beats), stoppedPromptly(beats, over)}));
  }

  void clearThenTurn() {
    Time from = begin();
    const std::string old = run.SessionFile().value("sessionId", "");
    run.Prompt("/clear");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (run.SessionFile().value("sessionId", "") == old && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const std::string fresh = run.SessionFile().value("sessionId", "");
    std::this_thread::sleep_for(3s);
    api.Push(ModelAnswer::Text("A fresh start."));
    run.Prompt("start afresh");
    Time over = turnOver(60s);
    std::this_thread::sleep_for(4s);
    auto beats = run.Beats(from);
    std::vector<Beat> fresh_;
    for (const auto& b : beats) {
      if (b.session == fresh) fresh_.push_back(b);
    }
    report("/clear, then a turn", from,
           fresh == old ? "the session id did not change"
                        : all({reported(fresh_, [](const Beat& b) { return b.state == "active"; },
                                        "active under the new session id"),
                               stoppedPromptly(fresh_, over)}));
  }

  void finish() {
    std::string failed;
    for (const auto& [name, verdict] : verdicts) {
      if (!verdict.empty()) failed += "  " + name + ": " + verdict + "\n";
    }
    EXPECT_EQ(failed, "") << "scenarios that read wrong:\n" << failed << "\nproxy log:\n" << run.ProxyLog();
  }

  ClaudeRun& run;
  testing::FakeMessagesApi& api;
  std::vector<std::pair<std::string, std::string>> verdicts;

 private:
  static std::string seconds(Time from, Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.2fs", secs(from, t));
    return buf;
  }
  // The session's first active beat comes before its first idle one.
  static std::string activeBeforeIdle(const std::vector<Beat>& beats, const std::string& session) {
    for (const auto& b : beats) {
      if (b.session != session) continue;
      if (b.state == "active") return "";
      if (b.state == "idle" && b.work == "stopped") return "idle/stopped before any active beat: " + b.text();
    }
    return "";
  }
};

std::string realClaude() { return base::Getenv("VOSTREL_REAL_CLAUDE"); }

TEST(RealClaude, ScriptedTurnsReadRightInTheHeartbeats) {
  const std::string claude = realClaude();
  if (claude.empty()) GTEST_SKIP() << "VOSTREL_REAL_CLAUDE is not set (scripts/try-real-turns sets it)";
  ASSERT_EQ(::access(claude.c_str(), X_OK), 0) << claude << " is not executable";

  ClaudeRun run(claude);
  run.Setup();
  if (::testing::Test::HasFatalFailure()) return;
  Scenarios sc(run);
  auto& api = sc.api;
  auto begin = [&] { return sc.begin(); };
  auto report = [&](const std::string& name, Time from, const std::string& verdict) { sc.report(name, from, verdict); };
  auto turnOver = [&](std::chrono::milliseconds limit) { return sc.turnOver(limit); };
  if (!sc.start()) return;
  sc.firstTurn();
  {
    Time from = begin();
    api.Push(ModelAnswer::Thinking("Weighing the options.", "Option two.").Over(3s));
    run.Prompt("think it over");
    Time over = turnOver(60s);
    std::this_thread::sleep_for(3s);
    auto beats = run.Beats(from);
    report("thinking, then text", from,
           all({reported(beats, [](const Beat& b) { return b.state == "active"; }, "active"), noStuck(beats),
                stoppedPromptly(beats, over)}));
  }
  {
    Time from = begin();
    api.Push(ModelAnswer::Bash("ls", "List the files"));
    api.Push(ModelAnswer::Text("Listed."));
    run.Prompt("list the files");
    Time over = turnOver(60s);
    std::this_thread::sleep_for(3s);
    auto beats = run.Beats(from);
    report("a Bash call", from,
           all({reported(beats, [](const Beat& b) { return b.work == "writing"; }, "writing"), noStuck(beats),
                stoppedPromptly(beats, over)}));
  }
  {
    Time from = begin();
    api.Push(ModelAnswer::Bash("sleep 8", "Wait eight seconds", true));
    api.Push(ModelAnswer::Text("Started it in the background."));
    api.Push(ModelAnswer::Text("The background task is done."));
    run.Prompt("wait in the background");
    EXPECT_TRUE(run.WaitStatus("shell", 60s)) << run.Pane();
    EXPECT_TRUE(run.WaitStatus("busy", 60s)) << run.Pane();
    Time over = turnOver(60s);
    std::this_thread::sleep_for(3s);
    auto beats = run.Beats(from);
    report("a background task", from,
           all({reported(beats, [](const Beat& b) { return b.work == "background"; }, "background"), noStuck(beats),
                endsStopped(beats)}));
    (void)over;
  }
  for (auto length : {30s, 120s}) {
    Time from = begin();
    api.Push(ModelAnswer::Thinking("Working through every case of the migration, one by one.",
                                   "Here is the whole plan, step by step.")
                 .Over(length));
    run.Prompt("plan the migration");
    Time over = turnOver(length + 60s);
    std::this_thread::sleep_for(4s);
    auto during = run.Beats(from, over);
    std::string early;
    for (const auto& b : during) {
      if (b.state == "idle" && b.at > from + 1s && early.empty()) early = "idle while the answer streamed: " + b.text();
    }
    report("a " + std::to_string(length.count()) + " s answer", from,
           all({reported(during, [](const Beat& b) { return b.work == "thinking"; }, "thinking"), noStuck(during),
                early, stoppedPromptly(run.Beats(from), over)}));
  }
  sc.escapeBeforeWritten();
  {
    Time from = begin();
    api.Push(ModelAnswer::Bash("timeout 60 tail -f /dev/null", "Wait on nothing"));
    api.Push(ModelAnswer::Text("Not reached."));
    std::size_t before = api.TurnRequests();
    run.Prompt("wait on nothing");
    api.WaitTurnRequest(before + 1, 30s);
    std::this_thread::sleep_for(3s);
    run.key("Escape");
    Time over = now();
    std::this_thread::sleep_for(8s);
    auto beats = run.Beats(from);
    report("Escape during a tool call", from, all({noStuck(beats), stoppedPromptly(beats, over)}));
  }
  {
    Time from = begin();
    api.Push(ModelAnswer::Bash("true", "Do nothing"));
    api.Push(ModelAnswer::Thinking("Another long think.", "Another long answer.").Over(60s));
    std::size_t before = api.TurnRequests();
    run.Prompt("do nothing, then think");
    api.WaitTurnRequest(before + 2, 30s);
    std::this_thread::sleep_for(2s);
    run.key("Escape");
    Time over = now();
    std::this_thread::sleep_for(8s);
    auto beats = run.Beats(from);
    report("Escape after a fast tool call", from, all({noStuck(beats), stoppedPromptly(beats, over)}));
  }
  for (int status : {529, 500}) {
    Time from = begin();
    api.Push(ModelAnswer::Error(status));
    run.Prompt("try once more");
    turnOver(60s);
    std::this_thread::sleep_for(3s);
    // The failed prompt waits in the box to be sent again.
    run.key("C-u");
    auto beats = run.Beats(from);
    const std::string reason = status == 529 ? "overloaded" : "server_error";
    report("a " + std::to_string(status), from,
           reported(beats, [&](const Beat& b) { return b.work == "errored" && b.reason == reason; },
                    "errored (" + reason + ")"));
  }
  sc.clearThenTurn();
  {
    Time from = begin();
    const std::string id = run.SessionFile().value("sessionId", "");
    api.Push(ModelAnswer::Thinking("A think cut short.", "Never seen.").Over(60s));
    run.Prompt("think for a minute");
    run.WaitStatus("busy", 30s);
    std::this_thread::sleep_for(3s);
    run.Kill();
    // The old proxy is gone: what comes from here on is the new one's.
    Time restarted = now();
    run.Start("--resume " + id);
    Time over = now();
    std::this_thread::sleep_for(30s);
    auto beats = run.Beats(restarted);
    report("restart in the middle of a turn", from, all({noStuck(beats), deadTurnStopped(beats, over)}));
  }

  sc.finish();
}

// A project folder whose name Claude Code turns into "-" characters beyond
// "/" and ".": its transcripts are where Claude Code puts them.
TEST(RealClaude, AFolderNamedLikeMyAppV2) {
  const std::string claude = realClaude();
  if (claude.empty()) GTEST_SKIP() << "VOSTREL_REAL_CLAUDE is not set (scripts/try-real-turns sets it)";
  ClaudeRun run(claude, "my_app v2");
  run.Setup();
  if (::testing::Test::HasFatalFailure()) return;
  Scenarios sc(run);
  if (!sc.start()) return;
  sc.firstTurn();
  sc.escapeBeforeWritten();
  sc.clearThenTurn();
  sc.finish();
}

// CLAUDE_CONFIG_DIR set: Claude Code keeps all its files there, and the
// proxy, inheriting the setting, follows them, across /clear.
TEST(RealClaude, WithCLAUDE_CONFIG_DIR) {
  const std::string claude = realClaude();
  if (claude.empty()) GTEST_SKIP() << "VOSTREL_REAL_CLAUDE is not set (scripts/try-real-turns sets it)";
  ClaudeRun run(claude, "project", "claude-config");
  run.Setup();
  if (::testing::Test::HasFatalFailure()) return;
  Scenarios sc(run);
  if (!sc.start()) return;
  sc.firstTurn();
  sc.clearThenTurn();
  sc.escapeBeforeWritten();
  sc.finish();
}

}  // namespace
}  // namespace vostrel::proxy
