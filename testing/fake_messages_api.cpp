/*
 * Serves a fake messages endpoint on a FakeService. ModelAnswer holds scripted blocks plus timing
 * and renders them either as a plain error reply or as a stream of server-sent events with pauses.
 * FakeMessagesApi::Impl answers each POST to /v1/messages: a request that offers tools pops the
 * next answer from the script deque, falling back to a short text, and any other request gets an
 * answer that side builds from the body. The script and the request log share one mutex, and every
 * logged request wakes WaitTurnRequest through the condition variable, so an answer must be pushed
 * before the request it is meant for arrives.
 */
#include "testing/fake_messages_api.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"

namespace vostrel::testing {

namespace {

using namespace std::chrono_literals;
using base::Json;

// Size of one step of a slow stream: silence is cut into pings of this length and Over durations
// into steps of it.
constexpr auto kStep = 1000ms;

// The prefix plus the hex of 12 random bytes, so ids differ from call to call.
std::string newId(const std::string& prefix) { return prefix + base::HexEncode(base::RandomBytes(12)); }

// text cut into at most n pieces at blanks; joined they give text again.
std::vector<std::string> pieces(const std::string& text, std::size_t n) {
  // Each word keeps the blank before it, since the search starts one past start: "a b c" splits
  // into "a", " b", " c", so concatenating the pieces restores the text exactly.
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    auto blank = text.find(' ', start + 1);
    if (blank == std::string::npos) blank = text.size();
    words.push_back(text.substr(start, blank - start));
    start = blank;
  }
  // An empty text still yields one empty piece, so its block still sends one delta.
  if (words.empty()) words.push_back(text);
  // n is clamped to [1, word count]; when there are fewer words than steps, the result has fewer
  // pieces than steps and Render fills the remaining steps with pings.
  n = std::max<std::size_t>(1, std::min(n, words.size()));
  std::vector<std::string> out(n);
  // Word i goes to piece i*n/words, which never decreases and reaches every piece because n <=
  // words: for 3 words and n = 2 the indices are 0, 0, 1, giving "a b" and " c".
  for (std::size_t i = 0; i < words.size(); ++i) out[i * n / words.size()] += words[i];
  return out;
}

// The event name is taken from the data's own "type" member.
void event(SseConn& c, const Json& data) { c.Event(data.value("type", ""), base::DumpJson(data)); }

// Truncates to whole seconds: 1500ms prints "1s".
std::string seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

}  // namespace

ModelAnswer ModelAnswer::Text(std::string text) {
  ModelAnswer a;
  a.blocks_.push_back({"text", std::move(text), {}, {}});
  return a;
}

ModelAnswer ModelAnswer::Thinking(std::string thinking, std::string text) {
  ModelAnswer a;
  a.blocks_.push_back({"thinking", std::move(thinking), {}, {}});
  a.blocks_.push_back({"text", std::move(text), {}, {}});
  return a;
}

ModelAnswer ModelAnswer::Bash(std::string command, std::string description, bool background) {
  Json input = {{"command", std::move(command)}, {"description", std::move(description)}};
  if (background) input["run_in_background"] = true;
  return Tool("Bash", std::move(input));
}

ModelAnswer ModelAnswer::Tool(std::string name, Json input) {
  ModelAnswer a;
  a.blocks_.push_back({"tool_use", {}, std::move(name), std::move(input)});
  return a;
}

ModelAnswer ModelAnswer::Error(int status) {
  ModelAnswer a;
  a.status_ = status;
  return a;
}

ModelAnswer& ModelAnswer::Over(std::chrono::milliseconds d) {
  over_ = d;
  return *this;
}

ModelAnswer& ModelAnswer::Silent(std::chrono::milliseconds d) {
  silent_ = d;
  return *this;
}

// A later thinking or tool block overrides the label and a text block never resets it, so
// Thinking(...) labels as "thinking" although it ends with text.
std::string ModelAnswer::Label() const {
  if (status_ != 200) return "error " + std::to_string(status_);
  std::string label = "text";
  for (const auto& b : blocks_) {
    if (b.type == "thinking") label = "thinking";
    if (b.type == "tool_use") label = "tool " + b.name + (b.input.value("run_in_background", false) ? " (background)" : "");
  }
  if (silent_ > 0ms) label += " after " + seconds(silent_) + " silent";
  if (over_ > 0ms) label += " over " + seconds(over_);
  return label;
}

Reply ModelAnswer::Render(const std::string& model) const {
  if (status_ != 200) {
    const bool overloaded = status_ == 529;
    Json body = {{"type", "error"},
                 {"error",
                  {{"type", overloaded ? "overloaded_error" : "api_error"},
                   {"message", overloaded ? "Overloaded" : "Internal server error"}}}};
    // An error answer sends no stream, so any Silent or Over timing set on it is ignored.
    return Reply(status_, base::DumpJson(body)).Header("x-should-retry", "false");
  }
  // Events and pauses are collected in order into c, and the reply streams them.
  SseConn c;
  event(c, {{"type", "message_start"},
            {"message",
             {{"id", newId("msg_")},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", Json::array()},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  // Silence of 2500ms gives pauses of 1000, 1000 and 500ms, each followed by a ping: three pings
  // in all.
  for (auto left = silent_; left > 0ms; left -= kStep) {
    c.Pause(std::min(left, std::chrono::milliseconds(kStep)));
    event(c, {{"type", "ping"}});
  }
  // The slow part: one step a second, shared out among the blocks of text.
  std::size_t texts = 0;
  // Only thinking and text blocks share the steps; a tool block sends its whole input at once.
  for (const auto& b : blocks_) texts += b.type != "tool_use" ? 1 : 0;
  // Over is rounded up to whole steps: 30s gives 30 steps and 2500ms gives 3.
  const std::size_t steps = over_ > 0ms ? static_cast<std::size_t>((over_ + kStep - 1ms) / kStep) : 0;
  // The pause is over divided evenly by the step count, so the pauses add up to about over: 2500ms
  // over 3 steps pauses 833ms each.
  const auto pause = steps > 0 ? std::chrono::milliseconds(over_.count() / static_cast<long>(steps)) : 0ms;
  std::string stop = "end_turn";
  // Starts at the 1 reported in message_start and grows by one for each text or thinking delta.
  std::size_t outputTokens = 1;
  std::size_t textIndex = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    // Start, delta and stop events of a block all carry its position in blocks_.
    const Json index = static_cast<int>(i);
    if (b.type == "tool_use") {
      stop = "tool_use";
      event(c, {{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "tool_use"}, {"id", newId("toolu_")}, {"name", b.name}, {"input", Json::object()}}}});
      // The tool's arguments go out as one input_json_delta holding the entire serialized input.
      event(c, {{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", base::DumpJson(b.input)}}}});
    } else {
      const bool thinking = b.type == "thinking";
      Json start = thinking ? Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}
                            : Json{{"type", "text"}, {"text", ""}};
      event(c, {{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
      // This block's share of the steps; the last block takes the rest.
      std::size_t mine = steps / texts + (textIndex + 1 == texts ? steps % texts : 0);
      ++textIndex;
      auto parts = pieces(b.text, std::max<std::size_t>(1, mine));
      // Without Over, mine is 0 and the loop runs once, sending the whole text in one delta with
      // no pause.
      for (std::size_t s = 0; s < std::max<std::size_t>(1, mine); ++s) {
        // Steps left over after the text's pieces run out send pings, so the block still lasts its
        // full share of time.
        if (s < parts.size()) {
          Json delta = thinking ? Json{{"type", "thinking_delta"}, {"thinking", parts[s]}}
                                : Json{{"type", "text_delta"}, {"text", parts[s]}};
          event(c, {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
          ++outputTokens;
        } else {
          event(c, {{"type", "ping"}});
        }
        if (mine > 0) c.Pause(pause);
      }
      // A thinking block ends with a signature delta after its text.
      if (thinking) {
        event(c, {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}}});
      }
    }
    event(c, {{"type", "content_block_stop"}, {"index", index}});
  }
  // The stop reason is "tool_use" if any block was a tool call, else "end_turn"; the output token
  // count is the delta count scaled.
  event(c, {{"type", "message_delta"},
            {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
            {"usage", {{"output_tokens", outputTokens * 7}}}});
  event(c, {{"type", "message_stop"}});
  c.Close();
  return Reply().Stream(std::move(c));
}

struct FakeMessagesApi::Impl {
  FakeService svc;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Answers waiting for turn requests, taken from the front; guarded by mu.
  std::deque<ModelAnswer> script;
  // Every request answered, appended once its reply is built; guarded by mu and signalled through
  // cv.
  std::vector<ModelRequest> log;

  // The answer to a side request: the JSON it asked for (the session title
  // is an object of text members), else a short text.
  static Reply side(const Json& body, const std::string& model) {
    std::string text = "OK.";
    if (body.is_object()) {
      const Json config = body.value("output_config", Json::object());
      const Json format = config.is_object() ? config.value("format", Json::object()) : Json::object();
      // Only a json_schema format yields JSON: each string-typed property is set to "Scripted
      // session", so properties {"title": {"type": "string"}} give {"title":"Scripted session"};
      // properties of other types are left out.
      if (format.is_object() && format.value("type", "") == "json_schema") {
        Json out = Json::object();
        const Json schema = format.value("schema", Json::object());
        const Json properties = schema.is_object() ? schema.value("properties", Json::object()) : Json::object();
        for (auto it = properties.begin(); it != properties.end(); ++it) {
          if (it->is_object() && it->value("type", "") == "string") out[it.key()] = "Scripted session";
        }
        text = base::DumpJson(out);
      }
    }
    // A body without "stream": true gets one complete message object; a streamed request, or a
    // body that is not an object, gets the text as a stream.
    if (body.is_object() && !body.value("stream", false)) {
      Json msg = {{"id", newId("msg_")},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                  {"stop_reason", "end_turn"},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}};
      return Reply(200, base::DumpJson(msg));
    }
    return ModelAnswer::Text(text).Render(model);
  }

  Reply messages(const RecordedRequest& req) {
    // A body that does not parse becomes null, so the model falls back to "claude" and the request
    // is not a turn.
    Json body = base::ParseJson(req.body).value_or(Json());
    const std::string model = body.is_object() ? body.value("model", "claude") : "claude";
    ModelRequest r{base::now(), IsTurnRequest(body), "side", body};
    std::optional<ModelAnswer> answer;
    // The script is touched only for turn requests, so side requests never consume a pushed
    // answer.
    if (r.turn) {
      std::lock_guard g(mu);
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      }
    }
    if (r.turn && !answer) answer = ModelAnswer::Text("OK.");
    if (answer) r.answer = answer->Label();
    // Rendering happens outside the lock, which is held only around the script and the log.
    Reply reply = answer ? answer->Render(model) : side(body, model);
    {
      std::lock_guard g(mu);
      // The request is logged after its reply is built, so log order follows the order in which
      // rendering finished.
      log.push_back(std::move(r));
    }
    // Wakes every WaitTurnRequest so it can rescan the log.
    cv.notify_all();
    return reply;
  }
};

FakeMessagesApi::FakeMessagesApi() : impl_(std::make_unique<Impl>()) {
  impl_->svc.On("HEAD", "/api/hello", Reply(200, ""));
  impl_->svc.On("GET", "/api/hello", Reply(200, "{}"));
  // The handler keeps a raw pointer to Impl; svc lives inside that same Impl, so it cannot outlive
  // the pointer.
  impl_->svc.Handle("POST", "/v1/messages", [impl = impl_.get()](const RecordedRequest& req) {
    return impl->messages(req);
  });
  impl_->svc.On("POST", "/v1/messages/count_tokens", Reply(200, R"({"input_tokens":120})"));
}

FakeMessagesApi::~FakeMessagesApi() = default;

std::string FakeMessagesApi::BaseURL() const { return impl_->svc.BaseURL(); }

void FakeMessagesApi::Push(ModelAnswer answer) {
  std::lock_guard g(impl_->mu);
  impl_->script.push_back(std::move(answer));
}

std::size_t FakeMessagesApi::Pending() const {
  std::lock_guard g(impl_->mu);
  return impl_->script.size();
}

void FakeMessagesApi::Clear() {
  std::lock_guard g(impl_->mu);
  impl_->script.clear();
}

std::vector<ModelRequest> FakeMessagesApi::Requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->log;
}

std::size_t FakeMessagesApi::TurnRequests() const {
  std::lock_guard g(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [](const ModelRequest& r) { return r.turn; }));
}

std::optional<ModelRequest> FakeMessagesApi::WaitTurnRequest(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  std::optional<ModelRequest> found;
  // The predicate rescans the whole log on each wake and copies the n-th turn request. With n = 0
  // it never matches, so the call returns nullopt after limit.
  impl_->cv.wait_for(l, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->log) {
      if (r.turn && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeMessagesApi::IsTurnRequest(const base::Json& body) {
  if (!body.is_object()) return false;
  auto tools = body.find("tools");
  // A request counts as a turn only if "tools" is a non-empty array.
  return tools != body.end() && tools->is_array() && !tools->empty();
}

}  // namespace vostrel::testing
