/*
 * Runs the built proxy as a child on three pipes: tests write JSON-RPC lines to its stdin, Receive
 * splits its stdout into messages, and readErr gathers its stderr into a log that failure messages
 * quote. Bytes read past a newline wait in out_ for the next Receive. Wait drains stderr, reaps
 * the child and keeps leftover stdout; otherwise the destructor kills and reaps it.
 */
#include "testing/proxy_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_env.h"

namespace vostrel::testing {

std::string ProxyBinaryPath() { return std::string(VOSTREL_BIN_DIR) + "/vostrel-proxy"; }

ProxyProcess::ProxyProcess(const std::map<std::string, std::string>& vars, const std::string& dir) {
  const std::string path = ProxyBinaryPath();
  std::vector<std::string> env = ChildEnv(vars);
  int in[2], err[2], out[2];
  // Every end is close-on-exec, so the proxy inherits only what dup2 puts on 0 to 2.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on 0-2 only; every other end closes at exec.
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit codes 126 for a failed chdir and 127 for a failed execve reach the test through Wait.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  ::close(out[1]);
  // With the child's ends closed in this process, the proxy sees end-of-file when CloseStdin runs,
  // and the read ends see it once the proxy exits.
  stdin_ = in[1];
  stderr_ = err[0];
  stdout_ = out[0];
}

ProxyProcess::~ProxyProcess() {
  // Skipped when fork failed or Wait already reaped the child; waitpid after SIGKILL leaves no
  // zombie.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {stdin_, stderr_, stdout_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ProxyProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void ProxyProcess::Signal(int sig) { ::kill(pid_, sig); }

void ProxyProcess::Send(const base::Json& msg) {
  std::string line = base::DumpJson(msg) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(stdin_, rest.data(), rest.size());
    // A partial write leaves the rest in the view for the next pass; an interrupted one retries.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write to the proxy's stdin";
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<base::Json> ProxyProcess::Receive(int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // Buffered lines come first: one read that brings "{a}\n{b}\n{c" yields a now, b on the next
    // call without polling, and keeps "{c" until its newline arrives.
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      auto j = base::ParseJson(line);
      if (!j) {
        ADD_FAILURE() << "not JSON on the proxy's stdout: " << line;
        return std::nullopt;
      }
      return *j;
    }
    // The remaining time is recomputed each pass, so several partial reads together still wait no
    // longer than limitMs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "vostrel-proxy wrote no message for " << limitMs << "ms; log so far:\n" << log_;
      return std::nullopt;
    }
    char buf[4096];
    ssize_t r = ::read(stdout_, buf, sizeof buf);
    if (r <= 0) {
      ADD_FAILURE() << "the proxy's stdout ended; log so far:\n" << log_;
      return std::nullopt;
    }
    out_.append(buf, static_cast<std::size_t>(r));
  }
}

std::optional<base::Json> ProxyProcess::ReceiveAnswer(const base::Json& id, int limitMs) {
  for (;;) {
    // Each Receive gets the full limit again, so a stream of notifications can stretch the total
    // wait past limitMs.
    auto m = Receive(limitMs);
    if (!m) return std::nullopt;
    if (m->is_object() && m->contains("id") && (*m)["id"] == id) return m;
  }
}

bool ProxyProcess::WaitLog(const std::string& text) {
  while (log_.find(text) == std::string::npos) {
    if (!readErr(20000)) return false;
  }
  return true;
}

int ProxyProcess::Wait() {
  // Ends when stderr reaches end-of-file at the proxy's exit, or after 20 seconds of silence,
  // which also records a failure.
  while (readErr(20000)) {
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
  char buf[4096];
  for (ssize_t r; (r = ::read(stdout_, buf, sizeof buf)) > 0;) out_.append(buf, static_cast<std::size_t>(r));
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool ProxyProcess::readErr(int limitMs) {
  pollfd p{stderr_, POLLIN, 0};
  // A hang-up also wakes poll; the read then returns 0 and this returns false without a failure.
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

}  // namespace vostrel::testing
