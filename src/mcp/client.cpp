#include "mcp/client.h"

#include <chrono>
#include <utility>

#include "base/strings.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace vostrel::mcp {

namespace {

constexpr std::size_t kMaxAnswer = 8 << 20;  // longest JSON answer or event read
constexpr std::chrono::milliseconds kCloseTimeout{5000};

// Splits a server-sent-event body into the data of its events, fed piece by
// piece. Only `data` matters here: the transport puts one JSON-RPC message in
// each event's data.
class EventData {
 public:
  // Adds bytes; returns the data of every event they completed.
  std::vector<std::string> Feed(std::string_view bytes) {
    std::vector<std::string> out;
    buf_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (hasData_) out.push_back(std::move(data_));
        data_.clear();
        hasData_ = false;
        continue;
      }
      if (line.front() == ':') continue;  // comment, often a keep-alive
      auto colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "data") {
        if (hasData_) data_.push_back('\n');
        data_.append(value);
        hasData_ = true;
      }
    }
    buf_.erase(0, start);
    return out;
  }
  std::size_t Pending() const { return buf_.size() + data_.size(); }

 private:
  std::string buf_;
  std::string data_;
  bool hasData_ = false;
};

bool isEventStream(const std::string& contentType) {
  return base::HasPrefix(base::ToLower(base::TrimSpace(contentType)), "text/event-stream");
}

// The response to request `id` inside one JSON-RPC message (or batch).
std::optional<Json> responseTo(const Json& msg, const Json& id) {
  if (msg.is_array()) {
    for (const auto& m : msg) {
      if (auto r = responseTo(m, id)) return r;
    }
    return std::nullopt;
  }
  Message m = ClassifyMessage(msg);
  if (m.kind == Message::Kind::Response && m.id == id) return msg;
  return std::nullopt;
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
  base::HttpStream& stream = **opened;
  Sent sent;
  sent.status = stream.Status();
  sent.sessionId = base::HeaderValue(stream.ResponseHeaders(), "Mcp-Session-Id");

  // The server no longer knows the session we named: the caller starts a new one.
  if (sent.status == 404 && !s.id.empty()) {
    stream.Close();
    return sent;
  }
  if (sent.status < 200 || sent.status > 299) {
    std::string snippet;
    while (snippet.size() < 300) {
      auto piece = stream.Read();
      if (!piece || piece->empty()) break;
      snippet += *piece;
    }
    stream.Close();
    snippet = base::TrimSpace(base::ValidUTF8(base::TruncateUTF8(snippet, 300)));
    if (snippet.empty()) return base::Fail(base::Errorf("HTTP {}", sent.status));
    return base::Fail(base::Errorf("HTTP {}: {}", sent.status, snippet));
  }

  if (isEventStream(base::HeaderValue(stream.ResponseHeaders(), "Content-Type"))) {
    EventData events;
    for (;;) {
      auto piece = stream.Read();
      if (!piece) return base::Fail(base::Wrap(piece.error(), "reading the response stream"));
      if (piece->empty()) break;
      for (const auto& data : events.Feed(*piece)) {
        auto msg = base::ParseJson(data);
        if (!msg) continue;  // not a JSON-RPC message: nothing we wait for
        if (auto r = responseTo(*msg, id)) {
          stream.Close();
          sent.message = std::move(*r);
          return sent;
        }
        // Notifications and requests from the server on the way: this
        // client offers nothing that needs them.
      }
      if (events.Pending() > kMaxAnswer) {
        stream.Close();
        return base::Fail(base::ErrBodyTooLarge);
      }
    }
    return base::Fail(base::Error("response stream ended without an answer"));
  }

  std::string all;
  for (;;) {
    auto piece = stream.Read();
    if (!piece) return base::Fail(base::Wrap(piece.error(), "reading the response"));
    if (piece->empty()) break;
    all += *piece;
    if (all.size() > kMaxAnswer) {
      stream.Close();
      return base::Fail(base::ErrBodyTooLarge);
    }
  }
  if (base::TrimSpace(all).empty()) return base::Fail(base::Errorf("HTTP {} without an answer", sent.status));
  auto msg = base::ParseJson(all);
  if (!msg) return base::Fail(base::Wrap(msg.error(), "answer is not JSON"));
  auto r = responseTo(*msg, id);
  if (!r) return base::Fail(base::Error("answer does not match the request"));
  sent.message = std::move(*r);
  return sent;
}

base::Result<Json> Client::answer(const Sent& sent, std::string_view method) {
  const Json& m = sent.message;
  if (auto e = m.find("error"); e != m.end()) {
    std::string text = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                           ? (*e)["message"].get<std::string>()
                           : std::string("error");
    std::string code = e->is_object() && e->contains("code") ? base::DumpJson((*e)["code"]) : "?";
    return base::Fail(base::Error(ErrRPC, fmt::format("{}: {} (code {})", method, text, code)));
  }
  const Json& result = m["result"];
  if (!result.is_object()) return base::Fail(base::Errorf("{}: result is not an object", method));
  return result;
}

base::Result<Json> Client::Request(const base::Context& ctx, std::string_view method, Json params) {
  for (int attempt = 0;; attempt++) {
    Session s = session();
    Json id;
    {
      std::lock_guard g(mu_);
      id = ++nextId_;
    }
    std::string body = base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", params}});
    auto sent = post(ctx, s, id, body, false);
    if (!sent) return base::Fail(base::Wrap(sent.error(), "{}", method));
    if (sent->status == 404) {
      // The session is gone and the server never processed the request:
      // open a new session and send it once more.
      if (attempt > 0) return base::Fail(base::Errorf("{}: HTTP 404: session not found", method));
      if (auto st = renewAfter(ctx, s.id); !st) {
        return base::Fail(base::Wrap(st.error(), "{}: renewing the expired session", method));
      }
      continue;
    }
    return answer(*sent, method);
  }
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
    id = ++nextId_;
  }
  Json params = {{"protocolVersion", std::string(kLatestProtocolVersion)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", opts_.name}, {"version", opts_.version}}}};
  std::string body = base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", params}});
  auto sent = post(ctx, Session{}, id, body, true);
  if (!sent) return base::Fail(base::Wrap(sent.error(), "initialize"));
  auto result = answer(*sent, "initialize");
  if (!result) return result;
  auto v = result->find("protocolVersion");
  if (v == result->end() || !v->is_string() || !IsSupportedProtocolVersion(v->get<std::string>())) {
    std::string got = v != result->end() && v->is_string() ? v->get<std::string>() : base::DumpJson(result->value("protocolVersion", Json()));
    return base::Fail(base::Errorf("initialize: unsupported protocol version {}", base::Quote(got)));
  }
  Session s{sent->sessionId, v->get<std::string>()};

  base::HttpRequest note;
  note.method = "POST";
  note.url = opts_.url;
  note.headers = headersFor(s, false);
  note.body = base::DumpJson(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  auto resp = base::HttpDo(ctx, note);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "notifications/initialized"));
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Errorf("notifications/initialized: HTTP {}", resp->status));
  }
  {
    std::lock_guard g(mu_);
    session_ = std::move(s);
  }
  return result;
}

base::Result<std::vector<Json>> Client::ListTools(const base::Context& ctx) {
  std::vector<Json> tools;
  std::string cursor;
  for (;;) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto page = Request(ctx, "tools/list", std::move(params));
    if (!page) return base::Fail(page.error());
    if (auto t = page->find("tools"); t != page->end() && t->is_array()) {
      for (auto& tool : *t) tools.push_back(std::move(tool));
    }
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string() || next->get<std::string>().empty()) return tools;
    if (next->get<std::string>() == cursor) return base::Fail(base::Error("tools/list: server repeated its cursor"));
    cursor = next->get<std::string>();
    if (auto e = ctx.Err()) return base::Fail(base::Wrap(*e, "tools/list"));
  }
}

base::Result<Json> Client::CallTool(const base::Context& ctx, std::string_view name, const Json& arguments) {
  Json params = {{"name", std::string(name)}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  return Request(ctx, "tools/call", std::move(params));
}

void Client::Close(const base::Context& ctx) {
  Session s;
  {
    std::lock_guard g(mu_);
    s = std::exchange(session_, Session{});
  }
  if (s.id.empty()) return;
  base::HttpRequest req;
  req.method = "DELETE";
  req.url = opts_.url;
  req.headers = headersFor(s, false);
  req.timeout = kCloseTimeout;
  (void)base::HttpDo(ctx, req);
}

}  // namespace vostrel::mcp
