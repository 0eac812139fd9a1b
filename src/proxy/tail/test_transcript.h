// Test helpers for the transcript tail: transcript lines as Claude Code
// writes them, and a tail whose callbacks and sink write one log of events.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "proxy/tail/tail.h"

namespace vostrel::proxy::tail::testlines {

using base::Json;

inline std::string line(const Json& j) { return base::DumpJson(j); }

inline std::string user(const std::string& text) {
  return line({{"type", "user"}, {"timestamp", "2026-01-02T03:04:05.000Z"},
               {"message", {{"role", "user"}, {"content", text}}}});
}
inline std::string toolResult(const Json& content) {
  return line({{"type", "user"},
               {"message", {{"role", "user"},
                            {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                      {"content", content}}})}}}});
}
inline std::string assistant(const Json& block, const std::string& stop = "") {
  Json msg = {{"role", "assistant"}, {"content", Json::array({block})}};
  if (!stop.empty()) msg["stop_reason"] = stop;
  return line({{"type", "assistant"}, {"timestamp", "2026-01-02T03:04:06.000Z"}, {"message", msg}});
}
inline std::string text(const std::string& t, const std::string& stop = "") {
  return assistant({{"type", "text"}, {"text", t}}, stop);
}
inline std::string thinking(const std::string& t) { return assistant({{"type", "thinking"}, {"thinking", t}}); }
inline std::string toolUse(const std::string& name, const Json& input = Json::object()) {
  return assistant({{"type", "tool_use"}, {"id", "t1"}, {"name", name}, {"input", input}});
}
inline std::string result(const std::string& subtype) {
  return line({{"type", "result"}, {"subtype", subtype}, {"timestamp", "2026-01-02T03:04:07.000Z"}});
}
inline std::string systemRecord(const std::string& subtype) {
  return line({{"type", "system"}, {"subtype", subtype}});
}
inline std::string apiError(int status, const std::string& t) {
  return line({{"type", "assistant"}, {"isApiErrorMessage", true}, {"apiErrorStatus", status},
               {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", t}}})}}}});
}
inline std::string queueOp(const std::string& op, const std::string& content = "") {
  Json j = {{"type", "queue-operation"}, {"operation", op}};
  if (!content.empty()) j["content"] = content;
  return line(j);
}
inline std::string channelNote(const std::string& body) {
  return user("<channel source=\"vostrel\" update_id=\"u1\">\n" + body + "\n</channel>");
}
// Claude Code's note that the user pressed Escape, as it writes it: a text
// block in a user record, tied to the message it cut short.
inline std::string interrupted(const std::string& t) {
  return line({{"type", "user"},
               {"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", t}}})}}},
               {"rowSource", "harness"},
               {"interruptedMessageId", "msg_1"},
               {"timestamp", "2026-01-02T03:04:08.000Z"}});
}
// Claude Code's session file as the tail reads it.
inline claudecode::ClaudeSessionFile claudeFile(const std::string& status, const std::string& sessionID = "s") {
  claudecode::ClaudeSessionFile f;
  f.pid = 4242;
  f.sessionId = sessionID;
  f.status = status;
  f.procStart = "29742";
  return f;
}

// A sink that runs the function set for each call; an unset one gives the
// base's answer (nothing, or an empty narration summary).
struct fnSink : tailSink {
  std::function<std::string(std::string_view)> narration;
  std::function<void(const parsedFrame&)> frame;
  std::function<void(const std::string& threadID, const parsedFrame&)> turn;
  std::function<void(const std::string& name, const std::string& scope)> skill;
  std::function<void(const std::string& updateID, const std::string& kind)> receipts;

  std::string narrationSummary(std::string_view text) override { return narration ? narration(text) : ""; }
  void workerFrame(const parsedFrame& f, const std::set<std::string>&, const std::string&,
                   Clock::time_point) override {
    if (frame) frame(f);
  }
  void turnEvent(const std::string& threadID, const parsedFrame& f) override {
    if (turn) turn(threadID, f);
  }
  void skillUsage(const std::string& name, const std::string& scope) override {
    if (skill) skill(name, scope);
  }
  void receipt(const std::string& updateID, const std::string& kind) override {
    if (receipts) receipts(updateID, kind);
  }
};

// A tail with a bearer and every callback and sink call recorded, in order, as
// short texts: "open", "closed", "state thinking", "frame tool_use#1 Bash",
// "post t1 tool_use#1", "swap s1", ...
struct recordedTail {
  std::vector<std::string> events;
  std::vector<std::string> narrations;  // texts handed to the narration hook
  std::vector<std::string> payloads;    // payloads of posted turn events
  std::vector<std::string> turnIDs;     // turn ids of the frames, in order
  std::string thread;                   // the active DM thread
  std::string token = "tok";            // the bearer
  // Claude Code's session file as the tail reads it; none unless a test sets one.
  std::optional<claudecode::ClaudeSessionFile> claude;
  std::shared_ptr<fnSink> sink = std::make_shared<fnSink>();
  std::unique_ptr<turnEventTail> t;

  recordedTail() {
    t = std::make_unique<turnEventTail>("http://127.0.0.1:1", [this] { return token; },
                                        [] { return std::string("tunnel-designer"); },
                                        [this] { return thread; });
    t->onTurnBoundary = [this](bool open) { events.push_back(open ? "open" : "closed"); };
    t->onWorkState = [this](const std::string& s) { events.push_back("state " + s); };
    t->onSessionSwap = [this](const std::string& old) { events.push_back("swap " + old); };
    t->tel = std::make_shared<proxystatus::proxyTelemetry>();
    t->sink = sink;
    t->claudeSession = [this] { return claude; };
    sink->frame = [this](const parsedFrame& f) {
      events.push_back("frame " + std::string(f.kind) + "#" + std::to_string(f.turnSeq) +
                       (f.summary.empty() ? "" : " " + f.summary) +
                       (f.degraded == 0 ? "" : " (degraded " + std::to_string(f.degraded) + ")"));
      turnIDs.push_back(f.turnID);
    };
    sink->turn = [this](const std::string& th, const parsedFrame& f) {
      events.push_back("post " + th + " " + std::string(f.kind) + "#" + std::to_string(f.turnSeq));
      payloads.emplace_back(f.payload);
    };
    sink->narration = [this](std::string_view s) {
      narrations.emplace_back(s);
      return std::string(s);
    };
    sink->skill = [this](const std::string& name, const std::string& scope) {
      events.push_back("skill " + name + " " + scope);
    };
    sink->receipts = [this](const std::string& id, const std::string& kind) {
      events.push_back("receipt " + kind + " " + id);
    };
  }
  std::int64_t inv2Close() const { return proxystatus::snapshot(t->tel.get()).inv2Close; }
  std::vector<std::string> take() {
    auto out = std::move(events);
    events.clear();
    return out;
  }
};

// Captures log lines for one test (the sink runs on any thread).
struct logCapture {
  logCapture() {
    base::Logger::SetSink([this](std::string_view l) {
      std::lock_guard g(mu);
      lines_.emplace_back(l);
    });
  }
  ~logCapture() { base::Logger::ResetSink(); }
  std::vector<std::string> lines() const {
    std::lock_guard g(mu);
    return lines_;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines_;
};

// Shortens the background task cap for one test; gives the old one back.
class shortBgTaskCap {
 public:
  explicit shortBgTaskCap(std::chrono::milliseconds cap) { bgTaskCap = cap; }
  ~shortBgTaskCap() { bgTaskCap = saved_; }
  shortBgTaskCap(const shortBgTaskCap&) = delete;
  shortBgTaskCap& operator=(const shortBgTaskCap&) = delete;

 private:
  std::chrono::milliseconds saved_ = bgTaskCap;
};

// What a tail's thread reported (its callbacks, its sink), waited for from
// the test's thread.
class reports {
 public:
  void add(std::string e) {
    {
      std::lock_guard g(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits (generously) until e was reported, as report number from or
  // later; returns the number of reports up to and including it, 0 when it
  // never came.
  std::size_t waitFor(const std::string& e, std::size_t from = 0) {
    std::unique_lock l(mu_);
    std::size_t at = 0;
    cv_.wait_for(l, std::chrono::seconds(30), [&] {
      auto it = std::find(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())),
                          events_.end(), e);
      if (it != events_.end()) at = static_cast<std::size_t>(it - events_.begin()) + 1;
      return at > 0;
    });
    return at;
  }
  std::size_t count() {
    std::lock_guard g(mu_);
    return events_.size();
  }
  std::vector<std::string> events() {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace vostrel::proxy::tail::testlines
