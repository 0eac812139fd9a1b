// One JSON-RPC round trip through the stdio MCP server over pipes: a request
// written, the server's answer read back. "ping" is answered on the reading
// thread; "tools/call" runs on a worker thread, as every tool call does.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "mcp/server.h"

namespace {

using vostrel::base::Context;
using vostrel::base::Json;
using namespace vostrel::mcp;

class Loop {
 public:
  Loop() : srv_(ServerOptions{.name = "bench", .version = "0", .toolsListChanged = true, .instructions = ""}) {
    ::signal(SIGPIPE, SIG_IGN);
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
    in_ = a[1];
    out_ = b[0];
    srvIn_ = a[0];
    srvOut_ = b[1];
    srv_.SetTools({Tool{Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                        [](const Context&, const Json& p) -> vostrel::base::Result<Json> {
                          return TextResult(vostrel::base::DumpJson(p.value("arguments", Json::object())));
                        }}});
    thread_ = std::thread([this] { (void)srv_.Serve(Context::Background(), srvIn_, srvOut_); });
    RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  }
  ~Loop() {
    ::close(in_);
    thread_.join();
    for (int fd : {out_, srvIn_, srvOut_}) ::close(fd);
  }
  // Writes one line and reads until one full line came back.
  void RoundTrip(const std::string& line) {
    std::string s = line + "\n";
    if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return;
      }
      char tmp[65536];
      ssize_t r = ::read(out_, tmp, sizeof tmp);
      if (r <= 0) std::abort();
      buf_.append(tmp, static_cast<std::size_t>(r));
    }
  }

 private:
  Server srv_;
  int in_, out_, srvIn_, srvOut_;
  std::thread thread_;
  std::string buf_;
};

void BM_Ping(benchmark::State& state) {
  Loop loop;
  for (auto _ : state) loop.RoundTrip(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}
BENCHMARK(BM_Ping);

void BM_ToolCall(benchmark::State& state) {
  Loop loop;
  const std::string req =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"channel":"ops","text":"hello there"}}})";
  for (auto _ : state) loop.RoundTrip(req);
}
BENCHMARK(BM_ToolCall);

}  // namespace

BENCHMARK_MAIN();
