// A small MCP server on stdin/stdout built on our server library, for tests
// that talk to it from another process (the SDK client among them).
//
// Tools: "echo" (answers with its arguments as JSON text and as structured
// content), "notify" (sends the custom notification "notifications/claude/channel"
// with the argument "text" as content), "replace_tools" (replaces the tool
// set, adding "extra"), "wait" (returns once its call is cancelled, after sending the
// notification "wait cancelled").
// The after-initialize hook adds the experimental "claude/channel"
// capability and releases one notification queued before the client was
// ready, as the proxy's notification gate does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "mcp/server.h"

using vostrel::base::Context;
using vostrel::base::Json;
using vostrel::base::Result;
using namespace vostrel::mcp;

namespace {

Json objectSchema() { return Json{{"type", "object"}}; }

std::vector<Tool> tools(Server& srv, bool extra) {
  std::vector<Tool> t;
  t.push_back({Json{{"name", "echo"}, {"description", "Echoes its arguments"}, {"inputSchema", objectSchema()}},
               [](const Context&, const Json& p) -> Result<Json> {
                 Json args = p.value("arguments", Json::object());
                 Json r = TextResult(vostrel::base::DumpJson(args));
                 r["structuredContent"] = args;
                 return r;
               }});
  t.push_back({Json{{"name", "notify"}, {"description", "Sends a channel notification"}, {"inputSchema", objectSchema()}},
               [&srv](const Context&, const Json& p) -> Result<Json> {
                 std::string text = p.value("arguments", Json::object()).value("text", "");
                 srv.Notify("notifications/claude/channel", {{"content", text}, {"meta", {{"kind", "test"}}}});
                 return TextResult("sent");
               }});
  t.push_back({Json{{"name", "replace_tools"}, {"description", "Adds the tool extra"}, {"inputSchema", objectSchema()}},
               [&srv](const Context&, const Json&) -> Result<Json> {
                 srv.SetTools(tools(srv, true));
                 return TextResult("replaced");
               }});
  t.push_back({Json{{"name", "wait"}, {"description", "Returns when cancelled"}, {"inputSchema", objectSchema()}},
               [&srv](const Context& ctx, const Json&) -> Result<Json> {
                 std::mutex mu;
                 std::condition_variable cv;
                 std::unique_lock l(mu);
                 ctx.Wait(l, cv, [] { return false; });
                 l.unlock();
                 // Tells the client the cancellation reached the handler.
                 srv.Notify("notifications/claude/channel", {{"content", "wait cancelled"}, {"meta", nullptr}});
                 return TextResult("cancelled");
               }});
  if (extra) {
    t.push_back({Json{{"name", "extra"}, {"description", "Added at run time"}, {"inputSchema", objectSchema()}},
                 [](const Context&, const Json&) -> Result<Json> { return TextResult("extra"); }});
  }
  return t;
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Context root = Context::Background().WithCancel();
  std::thread([set, root] {
    int sig = 0;
    sigwait(&set, &sig);
    root.Cancel();
  }).detach();

  Server srv(ServerOptions{.name = "demo", .version = "0.0.1", .toolsListChanged = true, .instructions = ""});
  srv.SetTools(tools(srv, false));
  srv.AddAfterInitialize([&srv](const Context&, const Json&, const Json&, Json& result) {
    result["capabilities"]["experimental"]["claude/channel"] = Json::object();
    srv.Notify("notifications/claude/channel", {{"content", "queued before initialize"}, {"meta", nullptr}});
  });
  auto st = srv.Serve(root, STDIN_FILENO, STDOUT_FILENO);
  if (!st) {
    std::fprintf(stderr, "mcp_demo_server: fatal: %s\n", st.error().What().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(0);
}
