// The built vostrel-proxy, started as Claude Code starts it: no arguments,
// MCP on stdin/stdout, log lines on stderr, the given environment only (and
// the sanitizer settings, see child_env.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace vostrel::testing {

// Path of the built program.
std::string ProxyBinaryPath();

// A proxy process with its stdin held open until the test closes it. Killed
// and reaped when the object dies.
class ProxyProcess {
 public:
  ProxyProcess(const std::map<std::string, std::string>& vars, const std::string& dir);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void CloseStdin();
  void Signal(int sig);
  // Writes one JSON-RPC message, newline-terminated, to the proxy's stdin.
  void Send(const base::Json& msg);
  // The next message the proxy writes on stdout; nullopt (and a test
  // failure) when none comes within the limit or stdout ends.
  std::optional<base::Json> Receive(int limitMs = 20000);
  // Messages until the answer to id; earlier ones (notifications) are dropped.
  std::optional<base::Json> ReceiveAnswer(const base::Json& id, int limitMs = 20000);

  // Reads stderr until it holds text (true) or it ends first (false).
  bool WaitLog(const std::string& text);
  // Waits for the exit; returns the exit status (-1 for a signal death).
  int Wait();
  const std::string& Log() const { return log_; }
  // What stdout held after the exit, beyond the messages already received.
  const std::string& Out() const { return out_; }

 private:
  bool readErr(int limitMs);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1, stderr_ = -1, stdout_ = -1;
  std::string log_, out_;
};

}  // namespace vostrel::testing
