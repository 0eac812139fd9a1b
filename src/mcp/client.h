// MCP client over the streamable HTTP transport: every message is a POST to
// one endpoint; the server answers with JSON or with a stream of server-sent
// events that carries the response. The session id the server hands out at
// initialize travels on every later request, with the negotiated protocol
// version. Safe to use from several threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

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

class Client {
 public:
  explicit Client(ClientOptions opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a session: initialize with the latest protocol version, then
  // notifications/initialized. Returns the server's initialize result. A
  // server that answers with a version this client does not speak is an error.
  base::Result<Json> Initialize(const base::Context& ctx);

  // Every tool the server lists, following nextCursor page by page; stops
  // with the context's error when ctx ends between pages.
  base::Result<std::vector<Json>> ListTools(const base::Context& ctx);

  // The tools/call result object ({"content", "structuredContent", "isError",
  // "_meta"} as the server sent it). A JSON-RPC error answer is an error
  // (ErrRPC), as is any transport failure.
  base::Result<Json> CallTool(const base::Context& ctx, std::string_view name, const Json& arguments);

  // Ends the session on the server (DELETE), best effort: the answer and any
  // failure are ignored.
  void Close(const base::Context& ctx);

  // A request and its answer; the session is renewed once when the server
  // says it no longer knows it (404).
  base::Result<Json> Request(const base::Context& ctx, std::string_view method, Json params);

 private:
  struct Session {
    std::string id;       // Mcp-Session-Id; empty when the server uses none
    std::string version;  // negotiated protocol version; empty before initialize
  };
  struct Sent {
    int status = 0;
    std::string sessionId;  // Mcp-Session-Id of the answer
    Json message;           // the JSON-RPC response
  };

  Session session() const;
  base::Headers headersFor(const Session& s, bool isInitialize) const;
  base::Result<Sent> post(const base::Context& ctx, const Session& s, const Json& id, const std::string& body,
                          bool isInitialize);
  base::Result<Json> initializeLocked(const base::Context& ctx);
  base::Result<Json> answer(const Sent& sent, std::string_view method);
  base::Status renewAfter(const base::Context& ctx, const std::string& goneId);

  const ClientOptions opts_;
  mutable std::mutex mu_;  // guards session_ and nextId_
  Session session_;
  std::int64_t nextId_ = 0;
  std::mutex renewMu_;  // one initialize at a time
};

}  // namespace vostrel::mcp
