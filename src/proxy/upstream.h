// The upstream side of the proxy: one MCP client session to the service's
// /mcp endpoint, opened under a bearer, and the small pure helpers that
// mirror its tools.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"

namespace vostrel::proxy {

using base::Json;

// One initialised upstream session. Shared by the proxy and every call in
// flight: a reconnect drops the proxy's reference and closes the session,
// but the object lives until the last call that still holds it returns.
// Every operation is safe from any thread, Close included.
class UpstreamSession {
 public:
  virtual ~UpstreamSession() = default;
  // The instructions of the server's initialize result (may be empty).
  virtual std::string Instructions() const = 0;
  // Every tool definition, all pages, in the server's order.
  virtual base::Result<std::vector<Json>> ListTools(const base::Context& ctx) = 0;
  // The call's result object, as the server encoded it when it came over
  // the network; an error for transport, protocol or JSON-RPC failures.
  virtual base::Result<mcp::ToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                                 const Json& arguments) = 0;
  // Best effort: ends the session on the server. Later calls fail.
  virtual void Close() = 0;
};

// Opens and initialises a session to url with "Authorization: Bearer
// <bearer>", as client "vostrel-proxy" at this build's version. Replaceable
// as a whole by tests.
using UpstreamDialer = std::function<base::Result<std::shared_ptr<UpstreamSession>>(
    const base::Context& ctx, const std::string& url, const std::string& bearer)>;
extern UpstreamDialer dialUpstream;
// How long closing a replaced session may take (best effort).
extern std::chrono::milliseconds upstreamCloseTimeout;
// The production dialer over the streamable HTTP MCP client.
base::Result<std::shared_ptr<UpstreamSession>> dialStreamableHTTP(const base::Context& ctx,
                                                                  const std::string& url,
                                                                  const std::string& bearer);

// What a caller saw before reconnecting: the reconnect is applied only while
// the proxy still runs as this identity handle with this bearer.
struct connectGuard {
  std::string handle;
  std::string bearer;
};

// The name of an upstream tool definition; empty when the definition is not
// an object with a text name (such an entry cannot be served and is skipped).
std::string toolName(const Json& definition);

// SHA-1 over the names sorted bytewise and joined with "\n", in lower-case hex.
std::string toolSetHash(std::vector<std::string> names);
// The hash of the local set built from these upstream tools: their names in
// order, then "set_identity".
std::string localToolSetHash(const std::vector<Json>& upstreamTools);

}  // namespace vostrel::proxy
