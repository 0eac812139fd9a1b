// MCP client over the streamable HTTP transport: every message is a POST to
// one endpoint; the server answers with JSON or with a stream of server-sent
// events that carries the response. The session id the server hands out at
// initialize travels on every later request, with the negotiated protocol
// version. Safe to use from several threads at once.
//
// On a response stream the client answers the server's `ping` and refuses
// any other request of the server with "method not found" (it offers no
// client capabilities). A stream that ends before the answer, after the
// server sent an event id, is resumed with GET and Last-Event-ID after the
// server's `retry` delay. A call whose context ends while the server has it
// is cancelled there too, with notifications/cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"

namespace vostrel::mcp {

using base::Json;

struct ClientOptions {
  std::string url;       // the MCP endpoint, e.g. https://host/mcp
  base::Headers headers;  // sent on every request (the bearer goes here)
  std::string name;       // clientInfo
  std::string version;
};

// A JSON-RPC error answer from the server; the error's text carries the
// server's message and code.
inline const base::Sentinel ErrRPC{"MCP server answered with an error"};
// The client was closed: no request is sent any more.
inline const base::Sentinel ErrClientClosed{"MCP session closed"};

// Settings, shortened by tests.
// Resuming a response stream: the wait before reconnecting when the server
// named none, the fewest milliseconds waited whatever it named, how many
// reconnects in a row may fail to open a stream, and how many one call may
// make in all.
extern std::chrono::milliseconds resumeDelay;
extern std::chrono::milliseconds resumeMinDelay;
extern int resumeAttempts;
extern int resumeLimit;
// Limit of the best-effort posts that tell the server about a cancelled
// call or answer its requests, and of ending a session.
extern std::chrono::milliseconds noticeTimeout;
// Most pages one tool listing follows.
extern int listPageLimit;

class Client {
 public:
  explicit Client(ClientOptions opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a session: initialize with the latest protocol version, then
  // notifications/initialized. Returns the server's initialize result. A
  // server that answers with a version this client does not speak is an
  // error; a session the server opened for a refused initialize is ended.
  base::Result<Json> Initialize(const base::Context& ctx);

  // Every tool the server lists, following nextCursor page by page; stops
  // with the context's error when ctx ends between pages, and with an error
  // when a cursor comes back or the pages do not end.
  base::Result<std::vector<Json>> ListTools(const base::Context& ctx);

  // The tools/call result object ({"content", "structuredContent", "isError",
  // "_meta"} as the server sent it). A JSON-RPC error answer is an error
  // (ErrRPC), as is any transport failure.
  base::Result<Json> CallTool(const base::Context& ctx, std::string_view name, const Json& arguments);
  // The same result, encoded: the server's own text of the object (checked,
  // on one line), for a caller that passes it on rather than reading it.
  base::Result<ToolResult> CallToolEncoded(const base::Context& ctx, std::string_view name, const Json& arguments);

  // Ends the session on the server (DELETE), best effort: the answer and any
  // failure are ignored. Requests after Close fail with ErrClientClosed, and
  // a session a renewal opens meanwhile is ended too.
  void Close(const base::Context& ctx);

  // A request and its answer; the session is renewed once when the server
  // says it no longer knows it (404).
  base::Result<Json> Request(const base::Context& ctx, std::string_view method, Json params);

 private:
  struct Session {
    std::string id;       // Mcp-Session-Id; empty when the server uses none
    std::string version;  // negotiated protocol version; empty before initialize
  };
  // The server's answer to one of our requests.
  struct Answer {
    Json error;               // the error object; null when a result came
    std::string result;       // the result's JSON text, on one line, from resultAt on
    std::size_t resultAt = 0;  // what comes before is the rest of the message
  };
  struct Sent {
    int status = 0;
    std::string sessionId;  // Mcp-Session-Id of the answer
    Answer answer;
  };
  // Where a response stream stands, for resuming it.
  struct StreamCursor {
    std::string lastId;  // the last event id seen; empty: nothing to resume from
    std::chrono::milliseconds retry;
  };
  struct StreamEnd {
    std::optional<Answer> answer;      // set when the answer arrived
    std::optional<base::Error> broke;  // the stream broke instead of ending cleanly
  };

  Session session() const;
  base::Headers headersFor(const Session& s, bool isInitialize) const;
  base::Result<Sent> post(const base::Context& ctx, const Session& s, const Json& id, const std::string& body,
                          bool isInitialize);
  base::Result<Answer> awaitAnswer(const base::Context& ctx, const Session& s, std::unique_ptr<base::HttpStream> stream,
                                   const Json& id);
  base::Result<StreamEnd> readStream(const base::Context& ctx, const Session& s, base::HttpStream& stream,
                                     const Json& id, StreamCursor& cur);
  base::Result<std::unique_ptr<base::HttpStream>> reopenStream(const base::Context& ctx, const Session& s,
                                                               const std::string& lastId, bool& final);
  base::Result<std::optional<Answer>> takeAnswer(const base::Context& ctx, const Session& s, std::string&& text,
                                                 const Json& id);
  std::optional<Answer> takeParsed(const base::Context& ctx, const Session& s, Json&& msg, const Json& id);
  void answerServer(const base::Context& ctx, const Session& s, Message& request);
  base::HttpRequest shortRequest(std::string method, const Session& s) const;
  base::Status postMessage(const base::Context& ctx, const Session& s, const std::string& body);
  void tellCancelled(const Session& s, const Json& id);
  void endSession(const base::Context& ctx, const Session& s);
  base::Result<Json> initializeLocked(const base::Context& ctx);
  base::Result<Answer> exchange(const base::Context& ctx, std::string_view method, const Json& params);
  static base::Status checkResult(const Answer& a, std::string_view method);
  static base::Result<Json> resultValue(Answer& a, std::string_view method);
  base::Status renewAfter(const base::Context& ctx, const std::string& goneId);

  const ClientOptions opts_;
  mutable std::mutex mu_;  // guards session_, closed_ and nextId_
  Session session_;
  bool closed_ = false;
  std::int64_t nextId_ = 0;
  std::mutex renewMu_;  // one initialize at a time
};

}  // namespace vostrel::mcp
