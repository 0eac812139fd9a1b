/*
 * Builds a small MCP JSON-RPC endpoint on a FakeService from two Handle routes. POST /mcp parses
 * the body and answers messages without an id with 202. It dispatches initialize, tools/list,
 * tools/call and ping by method, and answers any other method with a JSON-RPC error. DELETE /mcp
 * answers 200. The tools and the call handler move into the route closure, so FakeUpstream keeps
 * no state of its own.
 */
#include "testing/fake_upstream.h"

#include <utility>

namespace vostrel::testing {

namespace {

Reply rpc(const base::Json& id, base::Json result) {
  // Every successful answer carries the same fixed Mcp-Session-Id header.
  return Reply(200, base::DumpJson(base::Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}))
      .Header("Mcp-Session-Id", "fake-session");
}

}  // namespace

FakeUpstream::FakeUpstream(FakeService& svc, std::vector<base::Json> tools, CallHandler call) {
  svc.Handle("POST", "/mcp", [tools = std::move(tools), call = std::move(call)](const RecordedRequest& r) {
    auto msg = base::ParseJson(r.body);
    if (!msg || !msg->is_object()) return Reply(400, R"({"error":"bad json"})");
    std::string method = msg->value("method", "");
    // A message without an id is a notification: it gets 202 with an empty body whatever its
    // method.
    if (!msg->contains("id")) return Reply(202, "");
    base::Json id = (*msg)["id"];
    base::Json params = msg->value("params", base::Json::object());
    if (method == "initialize") {
      // Echoes the client's protocolVersion, or "" when it sent none.
      return rpc(id, {{"protocolVersion", params.value("protocolVersion", "")},
                      {"capabilities", {{"tools", base::Json::object()}}},
                      {"serverInfo", {{"name", "fake-upstream"}, {"version", "1"}}}});
    }
    if (method == "tools/list") return rpc(id, {{"tools", tools}});
    if (method == "tools/call") {
      std::string name = params.value("name", "");
      base::Json args = params.value("arguments", base::Json::object());
      // Without a call handler, tools/call still succeeds at the JSON-RPC level, with an
      // error-flagged text result.
      return rpc(id, call ? call(name, args, r) : TextResult("no handler", true));
    }
    if (method == "ping") return rpc(id, base::Json::object());
    // -32601 is the JSON-RPC code for an unknown method; error answers carry no session header.
    return Reply(200, base::DumpJson(base::Json{{"jsonrpc", "2.0"},
                                                {"id", id},
                                                {"error", {{"code", -32601}, {"message", "method not found"}}}}));
  });
  svc.Handle("DELETE", "/mcp", [](const RecordedRequest&) { return Reply(200, ""); });
}

base::Json FakeUpstream::TextResult(const std::string& text, bool isError) {
  return {{"content", base::Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

}  // namespace vostrel::testing
