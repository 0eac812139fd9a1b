// MCP server over a pair of byte streams (standard input and output in the
// program, pipes in tests): newline-delimited JSON-RPC 2.0, one client.
//
// What it offers: a name and version, the tool capability with list-changed
// notifications, an after-initialize hook, replacement of the whole tool set
// at run time, notifications to an initialised client, tool calls on worker
// threads under a cancellable context, ping, and the standard error codes.
// Nothing but MCP messages is ever written to the output.
//
// In a program: build the server, SetTools, then
//   Serve(root, STDIN_FILENO, STDOUT_FILENO)
// where root is the context the program's signal thread cancels on SIGINT
// or SIGTERM: Serve then returns an error; at the end of the input it
// returns success. SIGPIPE must be ignored (a vanished client is a write
// error, not a death).
//
// What one client can make the server hold is bounded: one input line, the
// calls running and waiting, and the output the client has not read yet
// (see the limits below). A client that negotiated 2025-03-26 may send
// JSON-RPC batches (an array, answered with an array); under every other
// revision an array is an invalid request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"

namespace vostrel::mcp {

using base::Json;

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The protocol revision this layer speaks first, and every revision it
// accepts from a peer (newest first).
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::string_view kSupportedProtocolVersions[] = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
bool IsSupportedProtocolVersion(std::string_view v);

// Limits, settable before Serve (tests shorten them):
// the longest input line in bytes; a longer one is answered with a parse
// error and skipped, and the server goes on with the next line.
extern std::size_t maxMessageBytes;
// tool calls running at once; later calls wait their turn in arrival order.
extern std::size_t maxRunningCalls;
// calls waiting for a turn; while this many wait, no more input is read.
extern std::size_t maxWaitingCalls;
// bytes written for the client but not yet taken by it; above this no more
// input is read until the client catches up.
extern std::size_t maxUnreadOutput;
// Once an answer of at least releaseAfterBytes has been written and the
// output has then stayed idle for releaseIdle, the memory it took is handed
// back to the system (releaseFreeMemory). A burst of large answers keeps its
// buffers; a server waiting for its next call does not hold on to them.
extern std::size_t releaseAfterBytes;
extern std::chrono::milliseconds releaseIdle;
extern std::function<void()> releaseFreeMemory;

// A tool call's handler. It gets the call's context (cancelled by the
// client's "notifications/cancelled" for this call or by the server's stop)
// and the request's params ({"name", "arguments", "_meta"}). It returns the
// call's result object ({"content": [...], "isError": ...}), as a value or
// already encoded; an error becomes a JSON-RPC internal error response.
//
// The contract for every handler: it runs on a worker thread beside other
// calls and must do all its waiting under ctx, returning promptly once ctx is
// cancelled. The server waits for every running handler before Serve
// returns, so a handler that ignores its context holds up the program's exit.
using ToolHandler = std::function<base::Result<ToolResult>(const base::Context& ctx, const Json& params)>;

struct Tool {
  Json definition;  // the tools/list entry; must hold a string "name"
  ToolHandler handler;
};

// A result with one text content item, flagged as an error or not.
Json TextResult(std::string_view text, bool isError = false);

// Runs after an initialize request was handled and its result built, before
// the response is written; it may change the result. `id` and `request` are
// the request's id and params.
using AfterInitializeHook =
    std::function<void(const base::Context& ctx, const Json& id, const Json& request, Json& result)>;

struct ServerOptions {
  std::string name;
  std::string version;
  bool toolsListChanged = true;  // advertise and send notifications/tools/list_changed
  std::string instructions;      // served when not empty
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hooks run in the order added. Add them before Serve.
  void AddAfterInitialize(AfterInitializeHook hook);

  // Replaces the whole tool set. Tools are keyed by name: of two entries
  // with the same name the later wins and takes the later place. A client
  // whose initialize has been handled is then sent
  // "notifications/tools/list_changed". Safe from any thread, before or
  // during Serve.
  void SetTools(std::vector<Tool> tools);

  // Queues a notification for the client. It is sent only once the client's
  // initialize has been handled (and never before that initialize's
  // response); otherwise it is dropped and false is returned. Never waits for
  // the write. Safe from any thread.
  bool Notify(std::string method, Json params);

  // Reads requests from inFd and writes responses to outFd until the input
  // ends (returns success) or ctx is cancelled (returns an error wrapping the
  // context's). Read and write failures are errors too, except a failed
  // write once the input has ended: a client that went away mid-call is an
  // orderly end. Tool calls still running are cancelled and waited for
  // before Serve returns; at the end of the input their responses and
  // everything queued are written first, and calls still waiting for a turn
  // are answered with an error without running. One Serve at a time.
  base::Status Serve(const base::Context& ctx, int inFd, int outFd);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vostrel::mcp
