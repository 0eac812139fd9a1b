// The built vostrel-proxy, started as Claude Code starts it: no arguments,
// MCP on stdin/stdout, log lines on stderr, a temporary HOME.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/fake_service.h"
#include "testing/home.h"

namespace vostrel::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kProxy = std::string(VOSTREL_BIN_DIR) + "/vostrel-proxy";

// A proxy process with its stdin held open until the test closes it.
class ProxyProcess {
 public:
  ProxyProcess(const std::map<std::string, std::string>& vars, const std::string& dir) {
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    int in[2], err[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(err), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], err[0], err[1], out[0], out[1]}) ::close(fd);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(kProxy.c_str()), nullptr};
      ::execve(kProxy.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    ::close(out[1]);
    stdin_ = in[1];
    stderr_ = err[0];
    stdout_ = out[0];
  }
  ~ProxyProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stderr_, stdout_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void CloseStdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads stderr until it holds text (true) or it ends first (false).
  bool WaitLog(const std::string& text) {
    while (log_.find(text) == std::string::npos) {
      if (!readErr(20000)) return false;
    }
    return true;
  }

  // Waits for the exit; returns the exit status (-1 for a signal death).
  int Wait() {
    while (readErr(20000)) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    char buf[4096];
    for (ssize_t r; (r = ::read(stdout_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<std::size_t>(r));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& Log() const { return log_; }
  const std::string& Out() const { return out_; }

 private:
  bool readErr(int limitMs) {
    pollfd p{stderr_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) {
      ADD_FAILURE() << "vostrel-proxy wrote nothing for " << limitMs << "ms; log so far:\n" << log_;
      return false;
    }
    char buf[4096];
    ssize_t r = ::read(stderr_, buf, sizeof buf);
    if (r <= 0) return false;
    log_.append(buf, static_cast<std::size_t>(r));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1, stderr_ = -1, stdout_ = -1;
  std::string log_, out_;
};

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
    nodeModules = std::string(VOSTREL_SOURCE_DIR) + "/testing/node/node_modules";
    if (!base::IsDir(nodeModules + "/@modelcontextprotocol/sdk")) {
      GTEST_FAIL() << "the MCP SDK is not installed in testing/node (run scripts/setup)";
    }
  }
  base::Json node(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", std::string(VOSTREL_SOURCE_DIR) + "/src/proxy/e2e/relay.cjs"};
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

  // Every upstream tool, across both pages, exactly as the service lists it.
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_THAT(names, ::testing::ElementsAre("whoami", "echo", "fail", "stall", "filler_1", "filler_2"));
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

}  // namespace
}  // namespace vostrel::proxy
