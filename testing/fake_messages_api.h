// A stand-in for the model API that Claude Code talks to, so that the real
// Claude Code can complete turns offline: started with
// ANTHROPIC_BASE_URL=<BaseURL()> and a fake key, it checks the address with
// HEAD /api/hello and sends each request of a turn as
// POST /v1/messages?beta=true with "stream": true, and takes the answer as
// server-sent events (message_start, content_block_start / _delta / _stop,
// message_delta with the stop reason, message_stop; ping while it waits).
//
//   testing::FakeMessagesApi api;
//   api.Push(testing::ModelAnswer::Thinking("Planning.", "Done.").Over(30s));
//   api.Push(testing::ModelAnswer::Bash("ls", "List files"));
//   ... start claude with ANTHROPIC_BASE_URL=api.BaseURL(), type a prompt ...
//   auto req = api.WaitTurnRequest(1);
//
// The test scripts only the requests of the agent's own turns: those that
// offer tools. Each takes the next pushed answer, or a short text that ends
// the turn when none is left. Claude Code's side requests (the session title,
// which it asks for as JSON, and anything else without tools) get a short
// answer of their own and leave the script alone; token counting gets a
// count.
//
// Unscripted paths get 404. An answer streamed over a while ends early when
// Claude Code closes the connection (an Escape), at the next step.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_service.h"

namespace vostrel::testing {

// One answer to a request of a turn.
class ModelAnswer {
 public:
  // A text that ends the turn.
  static ModelAnswer Text(std::string text);
  // A thinking block, then a text that ends the turn.
  static ModelAnswer Thinking(std::string thinking, std::string text);
  // A call of the Bash tool (the stop reason "tool_use"); with background,
  // "run_in_background": true. Claude Code runs it and asks again.
  static ModelAnswer Bash(std::string command, std::string description, bool background = false);
  // A call of any tool with these arguments.
  static ModelAnswer Tool(std::string name, base::Json input);
  // An error status instead of a stream: 529 "overloaded_error", 500
  // "api_error", others "api_error" too. It says "x-should-retry: false",
  // so that Claude Code ends the turn on it at once instead of retrying.
  static ModelAnswer Error(int status);

  // The blocks' deltas spread over d, one step a second, instead of all at
  // once.
  ModelAnswer& Over(std::chrono::milliseconds d);
  // Only pings, one a second, for d after message_start, before the first
  // block.
  ModelAnswer& Silent(std::chrono::milliseconds d);

  // What the answer is, for timelines: "text", "thinking", "tool Bash",
  // "error 529", with " over 30s" when streamed slowly.
  std::string Label() const;
  // The whole reply to one request: the status and, for a stream, its
  // events and pauses. model names the model the request asked for.
  Reply Render(const std::string& model) const;

 private:
  struct Block {
    std::string type;  // "thinking", "text", "tool_use"
    std::string text;  // thinking or text
    std::string name;  // tool
    base::Json input;  // tool
  };
  std::vector<Block> blocks_;
  int status_ = 200;
  std::chrono::milliseconds over_{0};
  std::chrono::milliseconds silent_{0};
};

// A request the stand-in answered, in arrival order.
struct ModelRequest {
  std::chrono::system_clock::time_point at;
  bool turn = false;        // offered tools: a request of the agent's turn
  std::string answer;       // the Label() of the answer it took, or "side"
  base::Json body;          // the request body (null when it was not JSON)
};

class FakeMessagesApi {
 public:
  FakeMessagesApi();
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  // "http://127.0.0.1:PORT", for ANTHROPIC_BASE_URL.
  std::string BaseURL() const;

  // The answer for the next request of a turn that finds the script empty
  // of earlier answers.
  void Push(ModelAnswer answer);
  // Answers pushed and not yet taken.
  std::size_t Pending() const;
  // Drops them (a turn that was interrupted left some behind).
  void Clear();

  // Every request to /v1/messages so far.
  std::vector<ModelRequest> Requests() const;
  // The n-th (1-based) request of a turn; nullopt when it has not come
  // within limit.
  std::optional<ModelRequest> WaitTurnRequest(std::size_t n,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Requests of turns so far.
  std::size_t TurnRequests() const;

  // Whether a request body is one of the agent's turn (it offers tools).
  static bool IsTurnRequest(const base::Json& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::testing
