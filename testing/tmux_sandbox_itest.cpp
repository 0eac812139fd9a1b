// A test that never reaches its sandbox's destructor (killed at ctest's
// timeout, crashed) leaves no tmux server behind: the server is a daemon,
// out of reach of whatever kills the test's own processes.
#include "testing/tmux_sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace vostrel::testing {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody reaps (a container's init may not).
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

int tmuxAt(const std::string& socket, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {"tmux", "-S", socket};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(base::Context::Background().WithTimeout(20s), spec);
  return r ? r->exitCode : -1;
}

TEST(TmuxSandboxLife, AServerEndsWhenItsTestIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The test as ctest kills it: a sandbox with a session, then SIGKILL.
    ::close(fds[0]);
    std::string msg;
    try {
      // Never destroyed: the kill comes first.
      auto* sb = new TmuxSandbox();
      sb->NewSession("left", "sleep 600");
      msg = sb->Root() + "\n" + sb->Tmux({"display-message", "-p", "-t", "=left:", "#{pid} #{pane_pid}"}) + "\n";
    } catch (...) {
      ::_exit(3);
    }
    if (::write(fds[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) ::_exit(4);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  auto lines = base::Split(base::TrimSpace(got), '\n');
  ASSERT_EQ(lines.size(), 2u) << "the sandbox did not start: " << got;
  const std::string root = lines[0];
  const std::string socket = root + "/tmux/tmux-" + std::to_string(::getuid()) + "/default";
  auto pids = base::Split(lines[1], ' ');
  ASSERT_EQ(pids.size(), 2u) << lines[1];
  const pid_t server = std::stoi(pids[0]);
  const pid_t pane = std::stoi(pids[1]);
  // What this test started ends here whatever the verdict.
  struct Cleanup {
    std::string socket, root;
    ~Cleanup() {
      tmuxAt(socket, {"kill-server"});
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } cleanup{socket, root};

  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(processGone(server) && processGone(pane)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(processGone(server)) << "tmux server " << server << " outlived its test";
  EXPECT_TRUE(processGone(pane)) << "pane process " << pane << " outlived its test";
  EXPECT_NE(tmuxAt(socket, {"has-session", "-t", "=left"}), 0);
}

}  // namespace
}  // namespace vostrel::testing
