// For tests: MCP peers from the official TypeScript SDK, run with node from
// testing/node (node_modules installed there by `npm ci --prefix testing/node`).
//
//   if (auto why = mcp::testing::NodeMissing()) GTEST_SKIP() << *why;
//   mcp::testing::SdkHttpServer up({"--page-size", "2"});
//   ... up.URL() is "http://127.0.0.1:PORT/mcp"; up.Forget(); up.Log() ...
//
// Header-only so that any folder's tests can use it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"

extern char** environ;

namespace vostrel::mcp::testing {

inline std::string NodeDir() { return std::string(VOSTREL_SOURCE_DIR) + "/testing/node"; }

// Why the SDK peers cannot run here; nullopt when they can.
inline std::optional<std::string> NodeMissing() {
  // CI installs the SDK: a missing one there is a setup fault and must fail
  // the tests that need it, not skip them.
  if (!base::Getenv("CI").empty()) return std::nullopt;
  if (!base::LookPath("node")) return "node is not on PATH";
  if (::access((NodeDir() + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), R_OK) != 0) {
    return "the MCP SDK is not installed: run npm ci --prefix testing/node";
  }
  return std::nullopt;
}

// testing/node/mcp_http_server.mjs in a child process. It ends when this
// object dies (its standard input closes).
class SdkHttpServer {
 public:
  explicit SdkHttpServer(const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    auto node = base::LookPath("node");
    std::vector<std::string> argv = {node.value_or("node"), NodeDir() + "/mcp_http_server.mjs", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (pid_ < 0 || port_ <= 0) ADD_FAILURE() << "the SDK HTTP server did not start";
  }
  ~SdkHttpServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  SdkHttpServer(const SdkHttpServer&) = delete;
  SdkHttpServer& operator=(const SdkHttpServer&) = delete;

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return Origin() + "/mcp"; }

  // Drops every session: the next request naming one gets 404.
  void Forget() { control("POST", "/control/forget", ""); }
  // Replaces the filler tools with these definitions.
  void SetTools(const base::Json& tools) { control("POST", "/control/tools", base::DumpJson(tools)); }
  // The MCP requests seen: [{"method","session","protocol","authorization","status"}, ...].
  base::Json Log() {
    auto j = base::ParseJson(control("GET", "/control/log", ""));
    return j ? *j : base::Json::array();
  }
  // What the hidden tools saw: [{"event","tool","reason"}, ...].
  base::Json Events() {
    auto j = base::ParseJson(control("GET", "/control/events", ""));
    return j ? *j : base::Json::array();
  }
  // Waits (generously) until the hidden tool `tool` reported `event`; the
  // entry, or nullopt when it never came.
  std::optional<base::Json> WaitEvent(const std::string& event, const std::string& tool) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (const auto& e : Events()) {
        if (e.value("event", "") == event && e.value("tool", "") == tool) return e;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    base::HttpRequest req;
    req.method = method;
    req.url = Origin() + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    req.timeout = std::chrono::seconds(10);
    auto r = base::HttpDo(base::Context::Background(), req);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "control request " << path << " failed";
      return "";
    }
    return r->body;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Runs testing/node/mcp_stdio_client.mjs with the scenario `steps` against
// the server command `argv`; returns the JSON lines it printed.
inline std::vector<base::Json> RunSdkStdioClient(const base::Json& steps, const std::vector<std::string>& argv,
                                                 std::optional<std::vector<std::string>> env = std::nullopt) {
  base::ProcessSpec spec;
  spec.argv = {"node", NodeDir() + "/mcp_stdio_client.mjs", "--script", base::DumpJson(steps), "--"};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.env = std::move(env);
  spec.mergeOutput = false;
  std::vector<base::Json> out;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::minutes(2)), spec);
  if (!r) {
    ADD_FAILURE() << "SDK client did not run: " << r.error().What();
    return out;
  }
  if (r->exitCode != 0) ADD_FAILURE() << "SDK client exited with " << r->exitCode << ": " << r->err;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r->out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto j = base::ParseJson(std::string_view(r->out).substr(start, nl - start));
    if (j) out.push_back(*j);
    else ADD_FAILURE() << "SDK client printed a line that is not JSON";
  }
  return out;
}

}  // namespace vostrel::mcp::testing
