// For tests: a Server serving over pipes on its own thread, and the client
// end of those pipes. Header-only so that any folder's tests can use it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "mcp/server.h"

namespace vostrel::mcp::testing {

class PipePeer {
 public:
  // Longest wait for one line before the test is failed instead of hanging.
  static constexpr int kReadLimitMs = 20000;

  explicit PipePeer(Server& srv) : srv_(srv), ctx_(base::Context::Background().WithCancel()) {
    ::signal(SIGPIPE, SIG_IGN);
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) ADD_FAILURE() << "pipe failed";
    toServer_ = a[1];
    serverIn_ = a[0];
    serverOut_ = b[1];
    fromServer_ = b[0];
  }
  ~PipePeer() {
    if (thread_.joinable()) {
      ctx_.Cancel();
      thread_.join();
    }
    for (int fd : {toServer_, serverIn_, serverOut_, fromServer_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Start() {
    thread_ = std::thread([this] { status_ = srv_.Serve(ctx_, serverIn_, serverOut_); });
  }

  void SendRaw(const std::string& line) { SendBytes(line + "\n"); }
  void SendBytes(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::write(toServer_, s.data() + off, s.size() - off);
      if (w <= 0) {
        ADD_FAILURE() << "write to server failed";
        return;
      }
      off += static_cast<std::size_t>(w);
    }
  }
  void Send(const base::Json& j) { SendRaw(base::DumpJson(j)); }
  void Request(int id, const std::string& method, base::Json params = base::Json::object()) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }
  void Notification(const std::string& method, base::Json params = base::Json::object()) {
    Send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  // The next message from the server; nullopt (and a test failure) when none
  // arrives in time or the output ended.
  std::optional<base::Json> Read() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = base::ParseJson(line);
        if (!j) {
          ADD_FAILURE() << "server wrote a line that is not JSON: " << line;
          return std::nullopt;
        }
        return *j;
      }
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, kReadLimitMs) <= 0) {
        ADD_FAILURE() << "no message from the server";
        return std::nullopt;
      }
      char tmp[65536];
      ssize_t r = ::read(fromServer_, tmp, sizeof tmp);
      if (r <= 0) {
        ADD_FAILURE() << "server output ended";
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<std::size_t>(r));
    }
  }

  // Initializes and returns the result.
  base::Json Initialize(const std::string& version = "2025-11-25") {
    Request(0, "initialize",
            {{"protocolVersion", version},
             {"capabilities", base::Json::object()},
             {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    auto r = Read();
    if (!r || !r->contains("result")) {
      ADD_FAILURE() << "initialize failed";
      return {};
    }
    Notification("notifications/initialized");
    return (*r)["result"];
  }

  // Ends the input and waits for Serve; returns what it returned.
  base::Status CloseInput() {
    EndInput();
    return Wait();
  }
  // Ends the input without waiting.
  void EndInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }
  // Cancels the server's context and waits for Serve.
  base::Status Cancel() {
    ctx_.Cancel();
    return Wait();
  }
  // Closes the end the server's output is read from: its next write fails.
  void CloseOutputReader() {
    ::close(fromServer_);
    fromServer_ = -1;
  }
  // Waits for Serve to return by itself; returns what it returned.
  base::Status Wait() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

  // Reads and drops whatever the server writes until done is set, as a
  // client that keeps reading does.
  void DrainUntil(const std::atomic<bool>& done) {
    char tmp[65536];
    while (!done.load()) {
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(fromServer_, tmp, sizeof tmp) <= 0) return;
    }
  }

  // Everything the server wrote after Serve returned (and the output closed).
  std::vector<base::Json> ReadRest() {
    ::close(serverOut_);
    serverOut_ = -1;
    std::vector<base::Json> out;
    char tmp[65536];
    for (ssize_t r; (r = ::read(fromServer_, tmp, sizeof tmp)) > 0;) buf_.append(tmp, static_cast<std::size_t>(r));
    for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1)) {
      auto j = base::ParseJson(buf_.substr(0, nl));
      if (j) out.push_back(*j);
      else ADD_FAILURE() << "server wrote a line that is not JSON";
    }
    return out;
  }

 private:
  Server& srv_;
  base::Context ctx_;
  int toServer_ = -1, serverIn_ = -1, serverOut_ = -1, fromServer_ = -1;
  std::thread thread_;
  base::Status status_;
  std::string buf_;
};

}  // namespace vostrel::mcp::testing
