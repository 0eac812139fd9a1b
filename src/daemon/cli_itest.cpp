// The CLI runners against the stand-in `vostrel` found on PATH.
#include "daemon/cli.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/redact.h"
#include "daemon/test_helpers.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using vostrel::testing::ScopedEnv;
using vostrel::testing::TempDir;
using testhelp::writeFile;
using namespace std::chrono_literals;

class CliRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_.Join("bin");
    ASSERT_TRUE(base::MkdirAll(bin_));
    std::filesystem::copy_file(std::string(VOSTREL_TESTBIN_DIR) + "/vostrel", bin_ + "/vostrel");
    ctl_ = root_.Join("ctl");
    ASSERT_TRUE(base::MkdirAll(ctl_));
    path_.emplace("PATH", (bin_ + ":/usr/bin:/bin").c_str());
    home_.emplace("HOME", root_.Join("home").c_str());
    dirEnv_.emplace("FAKE_VOSTREL_DIR", ctl_.c_str());
    logEnv_.emplace("FAKE_VOSTREL_LOG", root_.Join("calls.log").c_str());
  }
  void control(const std::string& name, const std::string& text) { writeFile(ctl_ + "/" + name, text); }
  std::string calls() {
    auto t = base::ReadFile(root_.Join("calls.log"));
    return t ? *t : "";
  }

  TempDir root_;
  std::string bin_, ctl_;
  std::optional<ScopedEnv> path_, home_, dirEnv_, logEnv_;
};

TEST_F(CliRunners, ArgumentsEnvironmentAndTail) {
  control("coordinate.out", std::string(1000, 'a') + std::string(2000, 'b'));
  control("coordinate.exit", "3");
  auto r = runCoordinateCmd(base::Context::Background(), "ops", "eu.west");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, std::string(2000, 'b'));
  auto r2 = runCoordinateCmd(base::Context::Background(), "ops", "");
  EXPECT_EQ(r2.exitCode, 3);
  auto r3 = runCloneCmd(base::Context::Background(), "https://h/x.git");
  EXPECT_EQ(r3.exitCode, 0);
  std::string log = calls();
  EXPECT_NE(log.find("argv coordinate --as ops --channel eu.west\n"), std::string::npos) << log;
  EXPECT_NE(log.find("argv coordinate --as ops\n"), std::string::npos) << log;
  EXPECT_NE(log.find("argv workspace clone https://h/x.git\n"), std::string::npos) << log;
  // Children see the standard tool directories in front of PATH.
  EXPECT_NE(log.find("env PATH=/opt/homebrew/bin:/usr/local/bin:" + root_.Join("home") + "/.local/bin:"),
            std::string::npos)
      << log;
}

TEST_F(CliRunners, CoordinatorRunnerTrimsBeforeCutting) {
  control("coordinate.out", std::string(1990, 'x') + "  \n\n\n" + std::string(20, '\n'));
  auto r = runCoordinator(base::Context::Background(), bin_ + "/vostrel");
  EXPECT_EQ(r.output, std::string(1990, 'x'));
  auto frame = runCoordinateCmd(base::Context::Background(), "ops", "c");
  EXPECT_EQ(frame.output.size(), 2000u);
}

TEST_F(CliRunners, KilledHeldPipeStartFailureAndMissing) {
  // Killed at the deadline: -1 with what was printed.
  control("coordinate.out", "started\n");
  control("coordinate.sleep", "30");
  auto ctx = base::Context::Background().WithCancel();
  std::thread killer([&] {
    // Once the output is out, the stand-in writes its pid and sleeps.
    while (!base::PathExists(ctl_ + "/coordinate.pid")) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto r = runCoordinateCmd(ctx, "ops", "c");
  killer.join();
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "started\n");
  // A background child holding the output does not hold up the runner.
  control("workspace_clone.bg", "300");
  control("workspace_clone.out", "cloned\n");
  auto c = runCloneCmd(base::Context::Background().WithTimeout(60s), "https://h/x.git");
  EXPECT_EQ(c.exitCode, 0);
  EXPECT_EQ(c.output, "cloned\n");
  // Executable, but it cannot be started: its interpreter does not exist.
  writeFile(bin_ + "/vostrel", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(bin_ + "/vostrel", std::filesystem::perms::owner_all);
  auto ne = runCloneCmd(base::Context::Background(), "https://h/x.git");
  EXPECT_EQ(ne.exitCode, -1);
  EXPECT_EQ(ne.output.rfind(" (", 0), 0u) << ne.output;
  EXPECT_EQ(ne.output.back(), ')');
  ::unlink((bin_ + "/vostrel").c_str());
  auto missing = runCoordinateCmd(base::Context::Background(), "ops", "c");
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_EQ(missing.output, "vostrel CLI not found");
  EXPECT_EQ(seatDirFromCLI(base::Context::Background(), "ops", "c", "").problem,
            "vostrel CLI not found — cannot resolve where this agent works");
}

// A secret across the cut of a tail goes whole: the output is redacted
// before it is cut, so no rule has lost the head it knows the secret by.
TEST_F(CliRunners, ASecretAcrossTheCutOfATailGoesWhole) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvcHMiLCJleHAiOjE4MDAwMDAwMDB9.c2lnbmF0dXJlLXBhcnQ";
  const std::string key = "sk-ant-api03-" + std::string(80, 'Q') + "-AbCdEf12AA";
  const std::string token = "2YotnFZFEjr1zCsicMWpAA9x";
  struct Case {
    const char* what;
    std::string secret;  // its last 12 bytes fall past the cut
    std::string before;
  } cases[] = {
      {"jwt", jwt, "token "},
      {"anthropic key", key, "ANTHROPIC_API_KEY="},
      {"bearer token", token, "Authorization: Bearer "},
  };
  for (const auto& c : cases) {
    const std::string out = c.before + c.secret + std::string(outputTailBytes - 12, '|');
    for (const char* verb : {"coordinate", "workspace_clone"}) {
      control(std::string(verb) + ".out", out);
      auto r = std::string(verb) == "coordinate" ? runCoordinateCmd(base::Context::Background(), "ops", "c")
                                                 : runCloneCmd(base::Context::Background(), "https://h/x.git");
      EXPECT_LE(r.output.size(), outputTailBytes) << c.what << " " << verb;
      EXPECT_EQ(r.output.find(c.secret.substr(c.secret.size() - 12)), std::string::npos)
          << c.what << " " << verb << ": " << r.output.substr(0, 40);
      EXPECT_TRUE(base::HasSuffix(r.output, std::string(outputTailBytes - 12, '|'))) << c.what << " " << verb;
      // A mark across the cut goes whole, never a piece of it.
      for (std::string_view mark : redactionMarks) {
        for (std::size_t k = 1; k < mark.size(); ++k) {
          EXPECT_FALSE(base::HasPrefix(r.output, mark.substr(k))) << c.what << " " << verb << ": " << r.output.substr(0, 20);
        }
      }
    }
  }
  // The names a coordinate run is about stay whole in its tail.
  control("coordinate.out", "coordinating @sk-translator in spawn-sk-translator@docs\n");
  EXPECT_EQ(runCoordinateCmd(base::Context::Background(), "sk-translator", "docs").output,
            "coordinating @sk-translator in spawn-sk-translator@docs\n");
}

TEST_F(CliRunners, SeatDir) {
  struct Case {
    const char* what;
    std::string out, err, exit;
    std::string dir, problem;
  };
  std::vector<Case> cases = {
      {"directory trimmed", "  /work/ops \n", "", "0", "/work/ops", ""},
      {"blank output", "   \n", "", "0", "", "the placement resolver returned no directory"},
      {"failure with its stderr line", "", "  no seat for ops \n", "3", "", "no seat for ops"},
      {"failure without stderr", "", "", "4", "", "exit status 4"},
  };
  for (const auto& c : cases) {
    control("seat_dir.out", c.out);
    control("seat_dir.err", c.err);
    control("seat_dir.exit", c.exit);
    auto got = seatDirFromCLI(base::Context::Background(), "ops", "eu.west", "");
    EXPECT_EQ(got.dir, c.dir) << c.what;
    EXPECT_EQ(got.problem, c.problem) << c.what;
  }
  (void)seatDirFromCLI(base::Context::Background(), "ops", "c", "/d");
  EXPECT_NE(calls().find("argv seat-dir ops eu.west\n"), std::string::npos);
  EXPECT_NE(calls().find("argv seat-dir ops c --dir /d\n"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::daemon
