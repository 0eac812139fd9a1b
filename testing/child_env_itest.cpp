// Every way a test starts a program with an environment of its own choosing
// hands the program the sanitizer settings and the run's marker, and nothing
// else of the test's.
#include "testing/child_env.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "mcp/node_peer.h"
#include "testing/proxy_process.h"
#include "testing/tempdir.h"

namespace vostrel::testing {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The settings the test's environment holds while alive: the run's own,
// which a sanitized run and the leftover check must keep, else one that
// changes nothing.
class SanitizerSettings {
 public:
  SanitizerSettings() {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "VOSTREL_TEST_RUN"}) {
      std::string value = base::Getenv(name);
      if (value.empty()) value = name == std::string_view("VOSTREL_TEST_RUN") ? "child-env-itest" : "verbosity=0";
      set_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
      want.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<std::string> want;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

std::vector<std::string> splitEnv(std::string_view all, char sep) {
  std::vector<std::string> out;
  for (auto& e : base::Split(all, sep)) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

class ChildEnvReach : public ::testing::Test {
 protected:
  SanitizerSettings settings;
  // A variable of the test's that a child with its own environment must not see.
  ScopedEnv probe{"VOSTREL_CHILD_ENV_PROBE", "1"};
  TempDir dir;
};

TEST_F(ChildEnvReach, ProxyProcess) {
  if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "no /proc here";
  // Without a bearer the proxy waits for its input: its environment can be read.
  ProxyProcess p({{"HOME", dir.Path()}, {"PATH", base::Getenv("PATH")}, {"VOSTREL_BASE", "http://127.0.0.1:9"}},
                 dir.Path());
  // Once it logs, it is the proxy, not the test's fork of itself.
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] ")) << p.Log();
  auto environ = base::ReadFile("/proc/" + std::to_string(p.Pid()) + "/environ");
  ASSERT_TRUE(environ);
  auto env = splitEnv(*environ, '\0');
  EXPECT_THAT(env, IsSupersetOf(settings.want));
  EXPECT_THAT(env, Contains("HOME=" + dir.Path()));
  EXPECT_THAT(env, Not(Contains("VOSTREL_CHILD_ENV_PROBE=1")));
}

TEST_F(ChildEnvReach, OnlyEnvCommand) {
  base::ProcessSpec spec;
  spec.argv = OnlyEnvCommand({"HOME=" + dir.Path()}, {"/usr/bin/env"});
  spec.mergeOutput = false;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
  ASSERT_TRUE(r) << r.error().What();
  auto env = splitEnv(r->out, '\n');
  EXPECT_THAT(env, IsSupersetOf(settings.want));
  EXPECT_THAT(env, Contains("HOME=" + dir.Path()));
  EXPECT_THAT(env, Not(Contains("VOSTREL_CHILD_ENV_PROBE=1")));
}

TEST_F(ChildEnvReach, SdkStdioTransport) {
  if (auto why = mcp::testing::NodeMissing()) GTEST_SKIP() << *why;
  // The server the SDK starts writes down its environment, then becomes the
  // real MCP server.
  const std::string file = dir.Join("env");
  auto out = mcp::testing::RunSdkStdioClient(
      base::Json::array({{{"op", "close"}}}),
      {"/bin/sh", "-c", "env > \"$0\" && exec \"$1\"", file, std::string(VOSTREL_TESTBIN_DIR) + "/mcp_demo_server"});
  ASSERT_EQ(out.size(), 2u);
  auto written = base::ReadFile(file);
  ASSERT_TRUE(written);
  auto env = splitEnv(*written, '\n');
  EXPECT_THAT(env, IsSupersetOf(settings.want));
  EXPECT_THAT(env, Not(Contains("VOSTREL_CHILD_ENV_PROBE=1")));
}

}  // namespace
}  // namespace vostrel::testing
