#include "base/process.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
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

TEST(RunProcess, OutputCapKeepsTheHead) {
  ProcessSpec spec;
  spec.outputCap = 10;
  auto r = sh("head -c 100000 /dev/zero | tr '\\0' x", spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string(10, 'x'));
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
