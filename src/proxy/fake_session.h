// Test doubles of the proxy's upstream side: a scripted session and a dialer
// that hands out sessions in order, installed in place of dialUpstream.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/server.h"
#include "proxy/upstream.h"

namespace vostrel::proxy {

// A scripted upstream session: records what it was asked and answers from
// its script; a call may be held until the test lets it go.
class FakeSession : public UpstreamSession {
 public:
  explicit FakeSession(std::string bearer, std::string instructions = "")
      : bearer(std::move(bearer)), instructions(std::move(instructions)) {}

  std::string Instructions() const override { return instructions; }
  base::Result<std::vector<Json>> ListTools(const base::Context& ctx) override {
    std::function<void()> hook;
    {
      std::lock_guard g(mu);
      ++lists;
      hook = onList;
    }
    // Runs while the listing is under way (for races with a reconnect).
    if (hook) hook();
    if (stallList) {
      std::unique_lock lk(mu);
      ctx.Wait(lk, cv, [] { return false; });
      return base::Fail(*ctx.Err());
    }
    std::lock_guard g(mu);
    if (listError) return base::Fail(base::Error(*listError));
    return tools;
  }
  base::Result<mcp::ToolResult> CallTool(const base::Context&, const std::string& name, const Json& args) override {
    std::unique_lock lk(mu);
    calls.push_back({name, args});
    inCall = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !holdCalls; });
    inCall = false;
    if (closed) return base::Fail(base::Error("session closed"));
    if (callError) return base::Fail(base::Error(*callError));
    // Encoded, as the network client hands results on.
    return mcp::ToolResult::Encoded(callText ? *callText : base::DumpJson(callResult));
  }
  void Close() override {
    std::lock_guard g(mu);
    closed = true;
  }
  bool isClosed() {
    std::lock_guard g(mu);
    return closed;
  }

  std::string bearer, instructions;
  std::vector<Json> tools;
  std::optional<std::string> listError, callError;
  bool stallList = false;
  Json callResult = mcp::TextResult("ok");
  std::optional<std::string> callText;  // when set, the result's exact text instead of callResult's
  std::function<void()> onList;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> calls;
  int lists = 0;
  bool holdCalls = false, inCall = false, closed = false;
};

// Hands out sessions in order and records the bearers it was dialled with.
// With none left it refuses ("refused"); refuse names bearers it refuses.
struct FakeDialer {
  std::mutex mu;
  std::deque<std::shared_ptr<FakeSession>> next;
  std::vector<std::string> bearers;
  std::vector<std::string> urls;
  std::vector<std::string> refuse;
  bool stall = false;
  // Runs before the dial answers (for races with another swap).
  std::function<void(const std::string& bearer)> onDial;

  std::shared_ptr<FakeSession> push(const std::string& bearer, const std::string& instructions = "") {
    auto s = std::make_shared<FakeSession>(bearer, instructions);
    std::lock_guard g(mu);
    next.push_back(s);
    return s;
  }
  std::vector<std::string> dialled() {
    std::lock_guard g(mu);
    return bearers;
  }

  UpstreamDialer slot() {
    return [this](const base::Context& ctx, const std::string& url, const std::string& bearer)
               -> base::Result<std::shared_ptr<UpstreamSession>> {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard g(mu);
        urls.push_back(url);
        bearers.push_back(bearer);
        hook = onDial;
      }
      if (hook) hook(bearer);
      if (stall) {
        ctx.SleepFor(std::chrono::hours(1));
        return base::Fail(*ctx.Err());
      }
      std::lock_guard g(mu);
      for (const auto& r : refuse) {
        if (r == bearer) return base::Fail(base::Error("401 unauthorized"));
      }
      if (next.empty()) return base::Fail(base::Error("refused"));
      auto s = next.front();
      next.pop_front();
      return std::shared_ptr<UpstreamSession>(s);
    };
  }
};

// Installs a dialer in place of dialUpstream for its lifetime.
class ScopedDialer {
 public:
  explicit ScopedDialer(FakeDialer& d) : saved_(dialUpstream) { dialUpstream = d.slot(); }
  ~ScopedDialer() { dialUpstream = saved_; }
  ScopedDialer(const ScopedDialer&) = delete;
  ScopedDialer& operator=(const ScopedDialer&) = delete;

 private:
  UpstreamDialer saved_;
};

}  // namespace vostrel::proxy
