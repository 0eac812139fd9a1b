// The built vostrel-proxy, started as Claude Code starts it: no arguments,
// MCP on stdin/stdout, log lines on stderr, a temporary HOME.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "mcp/node_peer.h"
#include "testing/fake_service.h"
#include "testing/fake_upstream.h"
#include "testing/home.h"
#include "testing/proxy_process.h"

namespace vostrel::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kProxy = testing::ProxyBinaryPath();
using testing::ProxyProcess;

class ProxyBinary : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {{"HOME", home.Path()}, {"PATH", base::Getenv("PATH")}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  void writeAuth(const std::string& accessToken) { home.WriteAuth({.accessToken = accessToken, .idToken = "", .refreshToken = ""}); }

  // The proxy gets it as HOME through its own environment; ours stays as it is.
  testing::TestHome home{false};
};

TEST_F(ProxyBinary, FatalStartUpsEndWithTheFatalLineAndStatusOne) {
  testing::FakeService svc;
  svc.On("POST", "/api/agents/resolve", testing::Reply(404, R"({"error":"no such agent"})"));
  svc.On("POST", "/mcp", testing::Reply(401, R"({"error":"bad bearer"})"));
  testing::FakeService hostile;
  hostile.On("POST", "/mcp", testing::Reply(401, "denied\n[vostrel-proxy] forged line\x1b[2J"));
  writeAuth(testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}}));

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string fatal;  // the fatal line starts with this
  } cases[] = {
      {"plain http to another host",
       {{"VOSTREL_BASE", "http://example.com"}},
       R"([vostrel-proxy] fatal: VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://example.com"))"
       "\n"},
      {"agent that cannot be resolved, even with a deployer token",
       {{"VOSTREL_BASE", svc.BaseURL()}, {"VOSTREL_AGENT", "ghost"}},
       "[vostrel-proxy] fatal: agent resolve failed for ghost: no local credential refresh and bootstrap failed "
       "for ghost: bootstrap failed: 404\n"},
      {"service refusing the bearer",
       {{"VOSTREL_BASE", svc.BaseURL()}},
       "[vostrel-proxy] fatal: connect to " + svc.BaseURL() + "/mcp failed (auth?): "},
      {"base holding a password, which the fatal line must not show",
       {{"VOSTREL_BASE", "http://ada:s3cret@" + svc.BaseURL().substr(7)}},
       "[vostrel-proxy] fatal: connect to http://xxxxx@" + svc.BaseURL().substr(7) + "/mcp failed (auth?): "},
      {"service answer that would forge a line and clear the screen",
       {{"VOSTREL_BASE", hostile.BaseURL()}},
       "[vostrel-proxy] fatal: connect to " + hostile.BaseURL() +
           "/mcp failed (auth?): initialize: HTTP 401: denied\\n[vostrel-proxy] forged line\\x1b[2J\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyProcess p(env(c.vars), home.Path());
    EXPECT_EQ(p.Wait(), 1);
    auto at = p.Log().find("[vostrel-proxy] fatal: ");
    ASSERT_NE(at, std::string::npos) << p.Log();
    EXPECT_THAT(p.Log().substr(at), StartsWith(c.fatal));
    EXPECT_EQ(p.Out(), "");  // nothing but MCP on stdout, and no MCP was asked for
    EXPECT_THAT(p.Log(), Not(HasSubstr("s3cret")));
  }
}

TEST_F(ProxyBinary, WithoutAnyTokenItServesAndEndsCleanlyWithItsInput) {
  ProxyProcess p(env({{"VOSTREL_BASE", "http://127.0.0.1:9"}}), home.Path());
  ASSERT_TRUE(p.WaitLog("call set_identity(handle) to authenticate\n"));
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] turn-event tail on\n"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Log(), HasSubstr(std::string("[vostrel] v") + VOSTREL_VERSION + "\n"));
  EXPECT_THAT(p.Log(), HasSubstr("[vostrel-proxy] no bearer at ~/.vostrel/auth.json — call set_identity(handle) "
                                 "to authenticate\n"));
  EXPECT_THAT(p.Log(), ::testing::Not(HasSubstr("fatal")));
  EXPECT_EQ(p.Out(), "");
}

TEST_F(ProxyBinary, ASignalWhileServingIsFatal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ProxyProcess p(env({{"VOSTREL_BASE", "http://127.0.0.1:9"}}), home.Path());
    ASSERT_TRUE(p.WaitLog("call set_identity(handle) to authenticate\n"));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Log(), HasSubstr("[vostrel-proxy] fatal: "));
  }
}

// The official SDK client drives the proxy against the SDK stand-in of the
// service (src/proxy/e2e). Needs Node.js and the SDK installed by scripts/setup.
class ProxyWithSDK : public ProxyBinary {
 protected:
  void SetUp() override {
    // Skipped, as every SDK test is, where the SDK is not installed; CI
    // installs it, so there a missing one fails.
    if (auto why = mcp::testing::NodeMissing()) GTEST_SKIP() << *why;
    nodeModules = mcp::testing::NodeDir() + "/node_modules";
  }
  base::Json node(const std::vector<std::string>& args, const std::string& script = "relay.cjs") {
    std::vector<std::string> argv = {"node", std::string(VOSTREL_SOURCE_DIR) + "/src/proxy/e2e/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessSpec spec;
    spec.argv = argv;
    spec.mergeOutput = false;
    spec.env = base::Environ();
    base::SetEnv(*spec.env, "NODE_PATH", nodeModules);
    auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    if (!r) return {};
    EXPECT_EQ(r->exitCode, 0) << r->err;
    auto j = base::ParseJson(base::TrimSpace(r->out));
    EXPECT_TRUE(j) << r->out << r->err;
    return j ? *j : base::Json();
  }
  std::string nodeModules;
};

TEST_F(ProxyWithSDK, RelaysTheServiceToolsUnderTheAgentsBearer) {
  base::Json tokens = node({"--tokens"});
  writeAuth(tokens["deployer"].get<std::string>());
  base::Json out = node({kProxy, home.Path()});
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\nproxy log:\n" << out["stderr"];

  EXPECT_EQ(out["server"]["name"], "vostrel");
  EXPECT_EQ(out["instructions"], "upstream says: be brief");
  EXPECT_EQ(out["capabilities"]["experimental"]["claude/channel"], base::Json::object());

  // Every upstream tool, across all pages, exactly as the service lists it, then the local set_identity.
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_THAT(names, ::testing::ElementsAre("whoami", "echo", "fail", "stall", "close_stream", "wait_cancel",
                                            "filler_1", "filler_2", "set_identity"));
  EXPECT_EQ(out["tools"][0]["annotations"]["readOnlyHint"], true);

  // The call reached the service under ada's own token, not the deployer's.
  EXPECT_EQ(out["whoami"]["text"], "ada");
  EXPECT_EQ(out["whoami"]["isError"], false);
  EXPECT_EQ(base::ParseJson(out["echo"]["text"].get<std::string>()).value(), (base::Json{{"say", "hi"}, {"n", 2}}));

  // The service forgot the session: the next call opened a new one and succeeded.
  EXPECT_EQ(out["afterForget"]["text"], "ada");
  EXPECT_EQ(out["afterForget"]["isError"], false);
  EXPECT_EQ(out["stats"]["initialized"], 2);

  // A failing tool is a result flagged as an error, not a protocol error.
  EXPECT_EQ(out["fail"]["isError"], true);
  EXPECT_THAT(out["fail"]["text"].get<std::string>(), HasSubstr("upstream fail failed: "));
  EXPECT_THAT(out["fail"]["text"].get<std::string>(), HasSubstr("the service is on fire"));

  // A call whose stream the service closed before answering is answered on
  // the resumed stream.
  EXPECT_EQ(out["closed"]["isError"], false);
  EXPECT_EQ(base::ParseJson(out["closed"]["text"].get<std::string>()).value(), (base::Json{{"k", "v"}}));

  // A call Claude Code cancels is cancelled at the service too.
  EXPECT_EQ(out["waitAborted"], true);
  ASSERT_EQ(out["stats"]["cancelled"].size(), 1u);
  EXPECT_EQ(out["stats"]["cancelled"][0]["caller"], "ada");

  // Closing the client's end of stdin, with a call still stalled upstream, ends the proxy with status 0.
  EXPECT_EQ(out["exitCode"], 0);
  std::string log = out["stderr"].get<std::string>();
  EXPECT_THAT(log, HasSubstr("[vostrel-proxy] resolving agent: ada\n"));
  EXPECT_THAT(log, HasSubstr("[vostrel-proxy] identity bound: @ada (VOSTREL_AGENT)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(tokens["ada"].get<std::string>())));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(tokens["deployer"].get<std::string>())));
}

TEST_F(ProxyWithSDK, TheTmuxSessionItRunsInNamesTheAgent) {
  base::Json tokens = node({"--tokens"});
  writeAuth(tokens["deployer"].get<std::string>());
  // tmux as the proxy sees it inside an agent's session with a channel.
  std::string tmux = home.Write("bin/tmux", "#!/bin/sh\necho 'spawn-ada@ops_team'\n");
  ASSERT_EQ(::chmod(tmux.c_str(), 0755), 0);
  base::Json vars = {{"VOSTREL_AGENT", nullptr}, {"TMUX", "/tmp/tmux-0/default,1,0"}, {"TMUX_PANE", "%1"},
                     {"VOSTREL_TMUX", tmux}};
  base::Json out = node({kProxy, home.Path(), base::DumpJson(vars)});
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\nproxy log:\n" << out["stderr"];

  EXPECT_EQ(out["whoami"]["text"], "ada");
  EXPECT_EQ(out["afterForget"]["text"], "ada");
  EXPECT_EQ(out["exitCode"], 0);
  std::string log = out["stderr"].get<std::string>();
  EXPECT_THAT(log, HasSubstr("[vostrel-proxy] spawn proxy — authenticating as agent: ada\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("identity bound")));
}

TEST_F(ProxyWithSDK, SetIdentitySwitchesTheBearerAndAPostCarriesItsFile) {
  base::Json tokens = node({"--tokens"});
  writeAuth(tokens["deployer"].get<std::string>());
  home.WriteAgentCredential({.handle = "ada", .workspaceRepo = "acme/api", .workspacePrefix = "API"});
  std::string file = home.Write("work/notes.md", "the notes\n");
  testing::FakeService svc;
  svc.On("GET", "/api/deployer/dee", testing::Reply(200, R"({"display_name":"Dee","home_channel":"desk"})"));
  svc.On("GET", "/api/identity/ada@lab", testing::Reply(200, R"({"sizing_notes":"small"})"));
  svc.On("POST", "/api/files", testing::Reply(200, R"({"id":"f_0123456789ab"})"));

  base::Json out = node({kProxy, home.Path(), svc.BaseURL(), file}, "identity.cjs");
  ASSERT_FALSE(out.contains("error")) << out["error"] << "\nproxy log:\n" << out["stderr"];

  // Before the check-in the service saw the deployer; after it, the agent.
  EXPECT_THAT(out["toolsBefore"], ::testing::Contains("set_identity"));
  EXPECT_EQ(out["whoamiBefore"]["text"], "dee");
  EXPECT_EQ(out["setIdentity"]["isError"], false);
  EXPECT_EQ(out["setIdentity"]["text"],
            "Identity set: ada@lab\nDeployer: Dee\nOffice: desk (/dee/office)\nHome channel: desk\n"
            "Project: API (acme/api)\nSizing: small\n\nKeep each memory blob ≤ 64KB. On HTTP 413 from "
            "update_memory, compact aggressively (drop oldest entries, merge duplicates) before retry — there is "
            "no log model in v1, so truncation is the only knob.");
  EXPECT_EQ(out["whoamiAfter"]["text"], "ada");
  EXPECT_GE(out["listChanged"].get<int>(), 1);  // the tools were listed again under the agent

  // The file went up under the agent's bearer; the post carried its id and the project.
  auto upload = svc.WaitRequest("/api/files");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->Header("Authorization"), "Bearer " + tokens["ada"].get<std::string>());
  ASSERT_EQ(upload->parts.size(), 1u);
  EXPECT_EQ(upload->parts[0].filename, "notes.md");
  EXPECT_EQ(upload->parts[0].data, "the notes\n");
  EXPECT_EQ(out["post"]["isError"], false);
  EXPECT_EQ(base::ParseJson(out["post"]["text"].get<std::string>()).value(),
            (base::Json{{"channel", "ops"},
                        {"text", "see attached"},
                        {"attach", {{"files", {"f_0123456789ab"}}}},
                        {"project", "acme/api"}}));
  // The deployer and profile reads went to the service under the agent's bearer.
  auto deployerRead = svc.WaitRequest("/api/deployer/dee");
  ASSERT_TRUE(deployerRead);
  EXPECT_EQ(deployerRead->Header("Authorization"), "Bearer " + tokens["ada"].get<std::string>());

  // Refusals are results flagged as errors, never protocol errors.
  EXPECT_EQ(out["refused"]["isError"], true);
  EXPECT_EQ(out["refused"]["text"], R"(set_identity failed: invalid agent handle "../ada")");
  EXPECT_EQ(out["missingHandle"]["isError"], true);
  EXPECT_EQ(out["missingHandle"]["text"], "handle required");

  EXPECT_EQ(out["exitCode"], 0);
  std::string log = out["stderr"].get<std::string>();
  EXPECT_THAT(log, HasSubstr("[vostrel-proxy] identity set: ada@lab (tuv)\n"));
  EXPECT_THAT(log, HasSubstr("[vostrel-proxy] uploaded " + file + " -> f_0123456789ab\n"));
  EXPECT_THAT(log, HasSubstr("[vostrel-proxy] workspace: API (acme/api) — overrides git remote\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(tokens["ada"].get<std::string>())));
}

// In an agent's tmux session whose agent could not be signed in, the proxy
// starts on the deployer's token; the self-bind then moves the DM inbox to
// the agent of the session. Under an agent's own token it stays.
TEST_F(ProxyBinary, TheSelfBindMovesTheInboxOffTheDeployerOnly) {
  const std::string deployer = testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}});
  const std::string bob = testing::MakeTestJWT({{"handle", "bob"}, {"deployer_id", "dee"}});
  writeAuth(deployer);
  // tmux as the proxy sees it inside the session of ada in channel ops.team.
  std::string tmux = home.Write("bin/tmux", "#!/bin/sh\necho 'spawn-ada@ops_team'\n");
  ASSERT_EQ(::chmod(tmux.c_str(), 0755), 0);
  auto inbox = [](const std::string& handle) { return "/api/brint/" + handle + "/inbox/sse"; };

  struct Case {
    const char* name;
    const char* agent;      // VOSTREL_AGENT
    std::string bootInbox;  // the handle the inbox starts on
    bool rebound;
  } cases[] = {
      {"ada cannot be signed in: the deployer's token, then ada's inbox", "", "dee", true},
      {"bob's own token: bob's inbox throughout", "bob", "bob", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeService svc;
    svc.Handle("POST", "/api/agents/resolve", [&](const testing::RecordedRequest& r) {
      bool isBob = base::ParseJson(r.body).value_or(base::Json()).value("handle", "") == "bob";
      return isBob ? testing::Reply(200, base::DumpJson({{"jwt", bob}})) : testing::Reply(404, "{}");
    });
    testing::FakeUpstream upstream(svc, {}, nullptr);
    for (const char* h : {"dee", "bob", "ada"}) svc.Sse(inbox(h), {testing::SseConn().Hold()});
    std::map<std::string, std::string> vars = {{"VOSTREL_BASE", svc.BaseURL()},
                                               {"TMUX", "/tmp/tmux-0/default,1,0"},
                                               {"TMUX_PANE", "%1"},
                                               {"VOSTREL_TMUX", tmux}};
    if (*c.agent != '\0') vars["VOSTREL_AGENT"] = c.agent;
    ProxyProcess p(env(vars), home.Path());

    auto boot = svc.WaitRequest(inbox(c.bootInbox), 1, std::chrono::seconds(30));
    ASSERT_TRUE(boot) << p.Log();
    EXPECT_EQ(boot->Header("Authorization"), "Bearer " + (c.rebound ? deployer : bob));
    // The self-bind declares the spawn channel's seat: the inbox it left in
    // place reconnects with it.
    if (c.rebound) {
      auto moved = svc.WaitRequest(inbox("ada"), 1, std::chrono::seconds(30));
      ASSERT_TRUE(moved) << p.Log();
      EXPECT_EQ(moved->Header("Authorization"), "Bearer " + deployer);
      EXPECT_EQ(moved->Param("channel"), "ops.team");
      EXPECT_TRUE(p.WaitLog("[vostrel-proxy] dm-inbox subscribed: ada (cursor=0)\n")) << p.Log();
    } else {
      std::optional<testing::RecordedRequest> seated;
      for (std::size_t n = 1; !seated; ++n) {
        auto r = svc.WaitRequest(inbox("bob"), n, std::chrono::seconds(30));
        ASSERT_TRUE(r) << p.Log();
        if (r->Param("channel") == "ops.team") seated = r;
      }
      ASSERT_TRUE(svc.WaitRequest("/api/sessions/heartbeat", 1, std::chrono::seconds(30))) << p.Log();
    }
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(svc.Count(inbox("ada")) > 0, c.rebound);
    EXPECT_EQ(p.Log().find("dm-inbox subscribed: ada") != std::string::npos, c.rebound) << p.Log();
  }
}

TEST_F(ProxyBinary, StartUpTellsWhenTheServiceRunsANewerProxy) {
  testing::FakeService svc;
  // Far enough ahead of this build for the boxed warning.
  svc.On("GET", "/dl/manifest.json", testing::Reply(200, R"({"proxy":{"version":"2.250.0"}})"));
  ProxyProcess p(env({{"VOSTREL_BASE", svc.BaseURL()}}), home.Path());
  ASSERT_TRUE(p.WaitLog("then restart your Claude Code session.\n"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Log(), HasSubstr(std::string("[vostrel] v") + VOSTREL_VERSION + "\n"));
  EXPECT_THAT(p.Log(), HasSubstr(" minors behind server (degraded-WARN — still serving)\n"
                                 "[vostrel]   local proxy: v" + std::string(VOSTREL_VERSION) + "\n"
                                 "[vostrel]   live server (/dl manifest): v2.250.0\n"));
  EXPECT_EQ(p.Out(), "");
}

}  // namespace
}  // namespace vostrel::proxy
