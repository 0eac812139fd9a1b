#include "mcp/client.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/crypto.h"
#include "base/sse.h"
#include "base/strings.h"
#include "mcp/server.h"

namespace vostrel::mcp {

std::chrono::milliseconds resumeDelay{1000};
std::chrono::milliseconds resumeMinDelay{100};
int resumeAttempts = 3;
int resumeLimit = 1000;
std::chrono::milliseconds noticeTimeout{2000};
int listPageLimit = 1000;

namespace {

constexpr std::size_t kMaxAnswer = 8 << 20;  // longest JSON answer or event read
constexpr std::chrono::milliseconds kCloseTimeout{5000};
// The longest wait between reconnects that a server's `retry` can ask for.
constexpr std::chrono::milliseconds kMaxRetry{10 * 60 * 1000};

bool isEventStream(const std::string& contentType) {
  return base::HasPrefix(base::ToLower(base::TrimSpace(contentType)), "text/event-stream");
}

// A request whose params are already encoded: a request sent again after a
// session renewal only changes its id.
std::string requestBody(const Json& id, std::string_view method, std::string_view paramsText) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", base::DumpJson(id),
                     base::DumpJson(Json(std::string(method))), paramsText);
}

// The start of a body that refused us, for the error text.
std::string snippetOf(base::HttpStream& stream) {
  std::string snippet;
  while (snippet.size() < 300) {
    auto piece = stream.Read();
    if (!piece || piece->empty()) break;
    snippet += *piece;
  }
  stream.Close();
  return base::TrimSpace(base::ValidUTF8(base::TruncateUTF8(snippet, 300)));
}

base::Error statusError(int status, const std::string& snippet) {
  if (snippet.empty()) return base::Errorf("HTTP {}", status);
  return base::Errorf("HTTP {}: {}", status, snippet);
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Client::Session Client::session() const {
  std::lock_guard g(mu_);
  return session_;
}

base::Headers Client::headersFor(const Session& s, bool isInitialize) const {
  base::Headers h = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  for (const auto& kv : opts_.headers) h.push_back(kv);
  if (!s.id.empty()) h.emplace_back("Mcp-Session-Id", s.id);
  if (!isInitialize && !s.version.empty()) h.emplace_back("MCP-Protocol-Version", s.version);
  return h;
}

base::Result<Client::Sent> Client::post(const base::Context& ctx, const Session& s, const Json& id,
                                        const std::string& body, bool isInitialize) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = opts_.url;
  req.headers = headersFor(s, isInitialize);
  req.body = body;
  auto opened = base::HttpOpenStream(ctx, req);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<base::HttpStream> stream = std::move(*opened);
  Sent sent;
  sent.status = stream->Status();
  sent.sessionId = base::HeaderValue(stream->ResponseHeaders(), "Mcp-Session-Id");

  // The server no longer knows the session we named: the caller starts a new one.
  if (sent.status == 404 && !s.id.empty()) {
    stream->Close();
    return sent;
  }
  if (sent.status < 200 || sent.status > 299) return base::Fail(statusError(sent.status, snippetOf(*stream)));

  if (isEventStream(base::HeaderValue(stream->ResponseHeaders(), "Content-Type"))) {
    auto a = awaitAnswer(ctx, s, std::move(stream), id);
    if (!a) return base::Fail(a.error());
    sent.answer = std::move(*a);
    return sent;
  }

  std::string all;
  for (;;) {
    auto piece = stream->Read();
    if (!piece) return base::Fail(base::Wrap(piece.error(), "reading the response"));
    if (piece->empty()) break;
    if (all.empty()) {
      all = std::move(*piece);
    } else {
      all += *piece;
    }
    if (all.size() > kMaxAnswer) {
      stream->Close();
      return base::Fail(base::ErrBodyTooLarge);
    }
  }
  if (base::TrimSpaceView(all).empty()) return base::Fail(base::Errorf("HTTP {} without an answer", sent.status));
  auto a = takeAnswer(ctx, s, std::move(all), id);
  if (!a) return base::Fail(a.error());
  if (!*a) return base::Fail(base::Error("answer does not match the request"));
  sent.answer = std::move(**a);
  return sent;
}

base::Result<Client::Answer> Client::awaitAnswer(const base::Context& ctx, const Session& s,
                                                 std::unique_ptr<base::HttpStream> stream, const Json& id) {
  StreamCursor cur{"", resumeDelay};
  int resumes = 0;
  for (;;) {
    auto end = readStream(ctx, s, *stream, id, cur);
    // A server ends the stream right after the answer: when that end has
    // already arrived the connection stays for the next request. The answer
    // does not wait for an end still to come.
    if (end && end->answer) {
      stream->CloseAfter(std::chrono::milliseconds(0));
    } else {
      stream->Close();
    }
    stream.reset();
    if (!end) return base::Fail(base::Wrap(end.error(), "reading the response stream"));
    if (end->answer) return std::move(*end->answer);
    if (cur.lastId.empty()) {
      // Without an event id there is nothing to resume from.
      if (end->broke) return base::Fail(base::Wrap(*end->broke, "reading the response stream"));
      return base::Fail(base::Error("response stream ended without an answer"));
    }
    // The server closed the stream before the answer, or the connection
    // broke: reconnect after the server's delay and read on from the last
    // event. A few failed reconnects in a row, or too many in all, end the call.
    for (int failed = 0;;) {
      if (++resumes > resumeLimit) {
        return base::Fail(base::Errorf("response stream ended without an answer after {} resumptions", resumeLimit));
      }
      if (!ctx.SleepFor(std::max(cur.retry, resumeMinDelay))) {
        return base::Fail(base::Wrap(*ctx.Err(), "waiting to resume the response stream"));
      }
      bool final = false;
      auto reopened = reopenStream(ctx, s, cur.lastId, final);
      if (reopened) {
        stream = std::move(*reopened);
        break;
      }
      if (final || ctx.Done() || ++failed >= resumeAttempts) {
        return base::Fail(base::Wrap(reopened.error(), "resuming the response stream"));
      }
    }
  }
}

base::Result<Client::StreamEnd> Client::readStream(const base::Context& ctx, const Session& s,
                                                   base::HttpStream& stream, const Json& id, StreamCursor& cur) {
  base::SseOptions o;
  o.dialect = base::SseDialect::Standard;
  o.maxLine = kMaxAnswer;
  o.maxData = kMaxAnswer;
  o.ctx = ctx;
  base::SseReader reader(stream, o);
  for (;;) {
    auto ev = reader.Next();
    if (!ev) {
      if (ctx.Done() || base::Is(ev.error(), base::ErrBodyTooLarge) || base::Is(ev.error(), base::ErrLineTooLong)) {
        return base::Fail(ev.error());
      }
      return StreamEnd{std::nullopt, ev.error()};
    }
    if (!*ev) return StreamEnd{};
    base::SseEvent& e = **ev;
    if (e.hasId) cur.lastId = std::move(e.idText);
    if (e.retryMs >= 0) {
      cur.retry = std::chrono::milliseconds(std::min<std::int64_t>(e.retryMs, kMaxRetry.count()));
    }
    // An event without data only moves the cursor (the server primes it so).
    if (base::TrimSpaceView(e.data).empty()) continue;
    auto a = takeAnswer(ctx, s, std::move(e.data), id);
    if (!a) return base::Fail(a.error());
    if (*a) return StreamEnd{std::move(**a), std::nullopt};
  }
}

base::Result<std::unique_ptr<base::HttpStream>> Client::reopenStream(const base::Context& ctx, const Session& s,
                                                                     const std::string& lastId, bool& final) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = opts_.url;
  req.headers = {{"Accept", "text/event-stream"}};
  for (const auto& kv : opts_.headers) req.headers.push_back(kv);
  if (!s.id.empty()) req.headers.emplace_back("Mcp-Session-Id", s.id);
  if (!s.version.empty()) req.headers.emplace_back("MCP-Protocol-Version", s.version);
  req.headers.emplace_back("Last-Event-ID", lastId);
  auto opened = base::HttpOpenStream(ctx, req);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<base::HttpStream> stream = std::move(*opened);
  int status = stream->Status();
  if (status == 200 && isEventStream(base::HeaderValue(stream->ResponseHeaders(), "Content-Type"))) {
    return stream;
  }
  // A session the server forgot, or a server without resumable streams, will
  // not give the answer however often asked; a busy one may.
  final = (status >= 400 && status < 500 && status != 409 && status != 429) || status == 200;
  if (status == 200) {
    stream->Close();
    return base::Fail(base::Error("HTTP 200 without an event stream"));
  }
  return base::Fail(statusError(status, snippetOf(*stream)));
}

base::Result<std::optional<Client::Answer>> Client::takeAnswer(const base::Context& ctx, const Session& s,
                                                              std::string&& text, const Json& id) {
  // An answer is taken apart without decoding its result, which may be
  // large and is often only passed on. Anything else (a request of the
  // server, a notification, a batch) is small and decoded whole.
  if (base::TrimSpaceView(text).starts_with('{')) {
    auto members = base::ScanJsonObject(text);
    if (!members) return base::Fail(base::Wrap(members.error(), "answer is not JSON"));
    // As when decoding, a repeated member counts with its last value.
    const base::JsonMember* version = nullptr;
    const base::JsonMember* idMember = nullptr;
    const base::JsonMember* result = nullptr;
    const base::JsonMember* error = nullptr;
    bool hasMethod = false;
    for (const auto& m : *members) {
      if (m.key == "jsonrpc") version = &m;
      else if (m.key == "id") idMember = &m;
      else if (m.key == "result") result = &m;
      else if (m.key == "error") error = &m;
      else if (m.key == "method") hasMethod = true;
    }
    if (!hasMethod && (result != nullptr || error != nullptr)) {
      // A response: ours when well formed and carrying our id; any other is dropped.
      auto small = [](const base::JsonMember* m) { return m == nullptr ? Json() : base::ParseJson(m->value).value_or(Json()); };
      Json got = small(idMember);
      if (small(version) != "2.0" || !(got.is_string() || got.is_number()) || got != id ||
          (result != nullptr) == (error != nullptr)) {
        return std::optional<Answer>();
      }
      Answer a;
      if (error != nullptr) {
        a.error = small(error);
        return std::optional<Answer>(std::move(a));
      }
      // The result stays where it lies in the text it came in, which is cut
      // after it. Line ends can only be whitespace between its tokens, and
      // it must stay on one line.
      std::size_t start = static_cast<std::size_t>(result->value.data() - text.data());
      std::size_t len = result->value.size();
      members->clear();
      text.resize(start + len);
      for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
      }
      a.result = std::move(text);
      a.resultAt = start;
      return std::optional<Answer>(std::move(a));
    }
  }
  auto msg = base::ParseJson(text);
  if (!msg) return base::Fail(base::Wrap(msg.error(), "answer is not JSON"));
  return takeParsed(ctx, s, std::move(*msg), id);
}

std::optional<Client::Answer> Client::takeParsed(const base::Context& ctx, const Session& s, Json&& msg,
                                                 const Json& id) {
  auto one = [&](Json&& j) -> std::optional<Answer> {
    Message m = ClassifyMessage(std::move(j));
    if (m.kind == Message::Kind::Response && m.valid && m.id == id) {
      Answer a;
      a.error = std::move(m.error);
      if (a.error.is_null()) a.result = base::DumpJson(m.result);
      return a;
    }
    if (m.kind == Message::Kind::Request) answerServer(ctx, s, m);
    // Notifications on the way: this client offers nothing that needs them.
    return std::nullopt;
  };
  if (!msg.is_array()) return one(std::move(msg));
  for (auto& item : msg) {
    if (auto m = one(std::move(item))) return m;
  }
  return std::nullopt;
}

void Client::answerServer(const base::Context& ctx, const Session& s, Message& request) {
  Json reply = request.method == "ping" ? ResponseMessage(std::move(request.id), Json::object())
                                        : ErrorMessage(std::move(request.id), kMethodNotFound, "Method not found");
  // Best effort: a server that misses it times its own request out.
  (void)postMessage(ctx.WithTimeout(noticeTimeout), s, base::DumpJson(reply));
}

base::HttpRequest Client::shortRequest(std::string method, const Session& s) const {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = opts_.url;
  req.headers = headersFor(s, false);
  // Only the status matters: whatever body comes with it is cut short.
  req.maxBody = 64 << 10;
  req.truncateBody = true;
  return req;
}

base::Status Client::postMessage(const base::Context& ctx, const Session& s, const std::string& body) {
  base::HttpRequest req = shortRequest("POST", s);
  req.body = body;
  auto resp = base::HttpDo(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Fail(base::Errorf("HTTP {}", resp->status));
  return {};
}

void Client::tellCancelled(const Session& s, const Json& id) {
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/cancelled";
  note["params"] = Json{{"requestId", id}, {"reason", "the caller no longer waits for the answer"}};
  // The caller's context is over: this post gets a short one of its own.
  (void)postMessage(base::Context::Background().WithTimeout(noticeTimeout), s, base::DumpJson(note));
}

void Client::endSession(const base::Context& ctx, const Session& s) {
  if (s.id.empty()) return;
  base::HttpRequest req = shortRequest("DELETE", s);
  req.timeout = kCloseTimeout;
  (void)base::HttpDo(ctx, req);
}

base::Status Client::checkResult(const Answer& a, std::string_view method) {
  if (!a.error.is_null()) {
    const Json& e = a.error;
    std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                           ? e["message"].get<std::string>()
                           : std::string("error");
    std::string code = e.is_object() && e.contains("code") ? base::DumpJson(e["code"]) : "?";
    return base::Fail(base::Error(ErrRPC, fmt::format("{}: {} (code {})", method, text, code)));
  }
  if (a.resultAt >= a.result.size() || a.result[a.resultAt] != '{') {
    return base::Fail(base::Errorf("{}: result is not an object", method));
  }
  return {};
}

base::Result<Json> Client::resultValue(Answer& a, std::string_view method) {
  if (auto st = checkResult(a, method); !st) return base::Fail(st.error());
  auto value = base::ParseJson(std::string_view(a.result).substr(a.resultAt));
  if (!value) return base::Fail(base::Wrap(value.error(), "{}: answer is not JSON", method));
  return value;
}

base::Result<Client::Answer> Client::exchange(const base::Context& ctx, std::string_view method, const Json& params) {
  const std::string paramsText = base::DumpJson(params);
  for (int attempt = 0;; attempt++) {
    Json id;
    Session s;
    {
      std::lock_guard g(mu_);
      if (closed_) return base::Fail(base::Wrap(base::Error(ErrClientClosed), "{}", method));
      s = session_;
      id = ++nextId_;
    }
    // Nothing is sent for a caller that is already gone.
    if (auto e = ctx.Err()) return base::Fail(base::Wrap(*e, "{}", method));
    std::string body = requestBody(id, method, paramsText);
    auto sent = post(ctx, s, id, body, false);
    if (!sent) {
      // The server may be working on it: tell it the answer is no longer wanted.
      if (ctx.Done()) tellCancelled(s, id);
      return base::Fail(base::Wrap(sent.error(), "{}", method));
    }
    if (sent->status == 404) {
      // The session is gone and the server never processed the request:
      // open a new session and send it once more.
      if (attempt > 0) return base::Fail(base::Errorf("{}: HTTP 404: session not found", method));
      if (auto st = renewAfter(ctx, s.id); !st) {
        return base::Fail(base::Wrap(st.error(), "{}: renewing the expired session", method));
      }
      continue;
    }
    return std::move(sent->answer);
  }
}

base::Result<Json> Client::Request(const base::Context& ctx, std::string_view method, Json params) {
  auto a = exchange(ctx, method, params);
  if (!a) return base::Fail(a.error());
  return resultValue(*a, method);
}

base::Status Client::renewAfter(const base::Context& ctx, const std::string& goneId) {
  std::lock_guard g(renewMu_);
  if (session().id != goneId) return {};  // another thread renewed it meanwhile
  auto r = initializeLocked(ctx);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Json> Client::Initialize(const base::Context& ctx) {
  std::lock_guard g(renewMu_);
  return initializeLocked(ctx);
}

base::Result<Json> Client::initializeLocked(const base::Context& ctx) {
  Json id;
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Fail(base::Wrap(base::Error(ErrClientClosed), "initialize"));
    id = ++nextId_;
  }
  Json params = {{"protocolVersion", std::string(kLatestProtocolVersion)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", opts_.name}, {"version", opts_.version}}}};
  auto sent = post(ctx, Session{}, id, requestBody(id, "initialize", base::DumpJson(params)), true);
  if (!sent) return base::Fail(base::Wrap(sent.error(), "initialize"));
  // A session the server opened for an initialize we refuse is ended, not left behind.
  auto refuse = [&](base::Error err) -> base::Result<Json> {
    endSession(base::Context::Background().WithTimeout(noticeTimeout), Session{sent->sessionId, ""});
    return base::Fail(std::move(err));
  };
  auto result = resultValue(sent->answer, "initialize");
  if (!result) return refuse(result.error());
  auto v = result->find("protocolVersion");
  if (v == result->end() || !v->is_string() || !IsSupportedProtocolVersion(v->get<std::string>())) {
    std::string got = v != result->end() && v->is_string() ? v->get<std::string>() : base::DumpJson(result->value("protocolVersion", Json()));
    return refuse(base::Errorf("initialize: unsupported protocol version {}", base::Quote(base::TruncateUTF8(got, 64))));
  }
  Session s{sent->sessionId, v->get<std::string>()};

  std::string note = base::DumpJson(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  if (auto st = postMessage(ctx, s, note); !st) return refuse(base::Wrap(st.error(), "notifications/initialized"));
  bool closed;
  {
    std::lock_guard g(mu_);
    closed = closed_;
    if (!closed) session_ = s;
  }
  // Closed while this session was being opened: it ends with the client.
  if (closed) return refuse(base::Wrap(base::Error(ErrClientClosed), "initialize"));
  return result;
}

base::Result<std::vector<Json>> Client::ListTools(const base::Context& ctx) {
  std::vector<Json> tools;
  std::string cursor;
  // Digests of the cursors seen: a server that cycles through several is
  // caught as surely as one that repeats the last.
  std::unordered_set<std::string> seen;
  for (int pages = 0;; ++pages) {
    if (pages >= listPageLimit) return base::Fail(base::Errorf("tools/list: more than {} pages", listPageLimit));
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page = Request(ctx, "tools/list", std::move(params));
    if (!page) return base::Fail(page.error());
    if (auto t = page->find("tools"); t != page->end() && t->is_array()) {
      for (auto& tool : *t) tools.push_back(std::move(tool));
    }
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string() || next->get_ref<const std::string&>().empty()) return tools;
    cursor = std::move(next->get_ref<std::string&>());
    if (!seen.insert(base::SHA1Hex(cursor)).second) {
      return base::Fail(base::Error("tools/list: the server repeated a cursor"));
    }
    if (auto e = ctx.Err()) return base::Fail(base::Wrap(*e, "tools/list"));
  }
}

namespace {

Json callParams(std::string_view name, const Json& arguments) {
  Json params = {{"name", std::string(name)}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  return params;
}

}  // namespace

base::Result<Json> Client::CallTool(const base::Context& ctx, std::string_view name, const Json& arguments) {
  return Request(ctx, "tools/call", callParams(name, arguments));
}

base::Result<ToolResult> Client::CallToolEncoded(const base::Context& ctx, std::string_view name,
                                                 const Json& arguments) {
  auto a = exchange(ctx, "tools/call", callParams(name, arguments));
  if (!a) return base::Fail(a.error());
  if (auto st = checkResult(*a, "tools/call"); !st) return base::Fail(st.error());
  return ToolResult::Encoded(std::move(a->result), a->resultAt);
}

void Client::Close(const base::Context& ctx) {
  Session s;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    s = std::exchange(session_, Session{});
  }
  endSession(ctx, s);
}

}  // namespace vostrel::mcp
