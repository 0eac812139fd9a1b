#include "base/process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "testing/fds.h"
#include "testing/tempdir.h"

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

Result<ProcessResult> sh(const std::string& script, ProcessSpec spec = {}, const Context& ctx = Context::Background()) {
  spec.argv = {"/bin/sh", "-c", script};
  return RunProcess(ctx, spec);
}

TEST(RunProcess, ExitStatusAndOutputStreams) {
  auto r = sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "out\nerr\n");

  ProcessSpec apart;
  apart.mergeOutput = false;
  r = sh("echo out; echo err >&2", apart);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(RunProcess, SignalledChildReportsMinusOne) {
  auto r = sh("kill -TERM $$");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, -1);
}

TEST(RunProcess, StartFailureIsAnErrorNotAStatus) {
  ProcessSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  spec.argv = {"no-such-program-anywhere"};
  r = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("executable file not found"), std::string::npos);
}

TEST(RunProcess, RefusesNulInArguments) {
  ProcessSpec spec;
  spec.argv = {"/bin/echo", std::string("a\0b", 3)};
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNulInArgument));
}

TEST(RunProcess, EnvironmentDirAndStdin) {
  testing::TempDir dir;
  ProcessSpec spec;
  spec.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  spec.dir = dir.Path();
  auto r = sh("echo \"$ONLY:$HOME:$(pwd)\"; cat", spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "this::" + dir.Path() + "\n");  // stdin is empty, HOME not inherited
}

TEST(RunProcess, CancellationKillsTheWholeGroup) {
  testing::TempDir dir;
  std::string marker = dir.Join("grandchild-alive");
  auto ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // The grandchild would create the marker after 1 s unless the group is killed.
  auto r = sh("(sleep 1; touch " + marker + ") & sleep 30", {}, ctx);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, -1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(PathExists(marker));
}

TEST(RunProcess, GrandchildHoldingThePipeDoesNotHangTheCaller) {
  ProcessSpec spec;
  spec.drainGrace = 50ms;
  // The background sleep keeps stdout open long after the child exits; it
  // escapes the group kill so only the drain bound can end the read.
  auto r = sh("echo started; setsid sleep 5 & exit 0", spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "started\n");
}

TEST(RunProcess, OutputCapKeepsTheTail) {
  struct Case {
    std::size_t cap;
    std::string script;
    std::string want;
  };
  const std::string errorLine = "fatal: the one line that says why\n";
  std::vector<Case> cases = {
      // A command that prints more than the cap before its error line: the
      // error line is what survives.
      {4 << 20, "head -c 5242880 /dev/zero | tr '\\0' x; echo 'fatal: the one line that says why'",
       std::string((4 << 20) - errorLine.size(), 'x') + errorLine},
      {10, "head -c 100000 /dev/zero | tr '\\0' x; printf 'tail!'", "xxxxxtail!"},
      {10, "printf short", "short"},
      {0, "echo gone", ""},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.outputCap = c.cap;
    auto r = sh(c.script, spec);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->out.size(), c.want.size()) << c.script;
    EXPECT_TRUE(r->out == c.want) << c.script << " kept ..." << r->out.substr(r->out.size() > 40 ? r->out.size() - 40 : 0);
  }
}

TEST(RunProcess, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // Descriptors a library opened without close-on-exec: a plain pipe and a
  // socket, as libcurl's own are.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  std::vector<int> open = testing::OpenDescriptors();
  for (int fd : {fds[0], fds[1], sock}) {
    EXPECT_NE(std::find(open.begin(), open.end(), fd), open.end()) << fd;
  }
  EXPECT_EQ(testing::DescriptorsSeenByChild(open), std::vector<int>{});
  for (int fd : {fds[0], fds[1], sock}) ::close(fd);
}

// A program's exit: StopChildren kills what runs and starts nothing more.
// Run in a forked child of the test, since it ends RunProcess for the whole
// process (and before this test has started any thread of its own).
TEST(RunProcessDeathTest, StopChildrenKillsEveryRunningChildAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const std::string pidFile = dir.Join("pid");
  EXPECT_EXIT(
      {
        std::thread([&] {
          ProcessSpec spec;
          spec.argv = {"/bin/sh", "-c", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                                            " && exec sleep 300"};
          (void)RunProcess(Context::Background(), spec);
        }).detach();
        for (int i = 0; i < 3000 && !PathExists(pidFile); ++i) std::this_thread::sleep_for(10ms);
        StopChildren(std::chrono::seconds(10));
        ProcessSpec late;
        late.argv = {"/bin/true"};
        auto refused = RunProcess(Context::Background(), late);
        std::_Exit(!refused && Is(refused.error(), ErrCanceled) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  auto text = ReadFile(pidFile);
  ASSERT_TRUE(text) << "the child never started";
  pid_t pid = std::stoi(*text);
  // Gone, or a zombie left for its new parent to reap.
  bool dead = ::kill(pid, 0) != 0;
  if (!dead) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    dead = !stat || stat->find(") Z ") != std::string::npos;
  }
  EXPECT_TRUE(dead) << "pid " << pid << " outlived StopChildren";
}

TEST(RunProcess, ChildGetsDefaultSignalsEvenWhenParentIgnoresThem) {
  std::signal(SIGTERM, SIG_IGN);
  auto r = sh("kill -TERM $$; exit 0");
  std::signal(SIGTERM, SIG_DFL);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, -1);
}

TEST(LookPath, FindsExecutablesOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("tool"), "#!/bin/sh\n", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir.Join("plain"), "x", 0644));
  EXPECT_EQ(*LookPathIn("tool", "/nonexistent:" + dir.Path()), dir.Join("tool"));
  EXPECT_FALSE(LookPathIn("plain", dir.Path()));
  EXPECT_FALSE(LookPathIn("tool", "/nonexistent"));
}

}  // namespace
}  // namespace vostrel::base
