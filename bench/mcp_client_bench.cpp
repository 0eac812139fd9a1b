// The MCP client's side of a relayed tool call over streamable HTTP: one
// keep-alive connection to the in-process fake service, whose answer comes
// as an event stream. "Encoded" hands the result on as the server wrote it
// (what the proxy does); "Decoded" builds the value and writes it again (what
// a relay that parses the result pays). CPU time is the calling thread's:
// the client alone, not the service.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/memory.h"
#include "mcp/client.h"
#include "testing/fake_service.h"

namespace {

using namespace vostrel;
using base::Json;

// A result carrying n bytes of text with the quotes, tabs and newlines of source code.
std::string resultOf(std::size_t n) {
  const std::string line = R"(const x = \"value\";\tfoo(bar, 'baz'); // a line of source\n)";
  std::string text;
  while (text.size() < n) text += line;
  text.resize(n);
  while (!text.empty() && text.back() == '\\') text.pop_back();  // never cut an escape in two
  return R"({"content":[{"type":"text","text":")" + text + R"("}]})";
}

class Upstream {
 public:
  Upstream() : svc_({.keepAlive = true}) {
    svc_.Handle("POST", "/mcp", [this](const testing::RecordedRequest& r) {
      auto j = base::ParseJson(r.body);
      if (!j || !j->contains("id")) return testing::Reply(202, "");
      std::string id = base::DumpJson((*j)["id"]);
      if ((*j)["method"] == "initialize") {
        return testing::Reply(200, R"({"jsonrpc":"2.0","id":)" + id +
                                       R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})")
            .Header("Mcp-Session-Id", "bench");
      }
      std::size_t n = (*j)["params"]["arguments"].value("bytes", std::size_t{0});
      std::lock_guard g(mu_);
      const std::string& result = results_.try_emplace(n, resultOf(n)).first->second;
      return testing::Reply(200, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result +
                                     "}\n\n")
          .ContentType("text/event-stream");
    });
  }
  std::string URL() const { return svc_.BaseURL() + "/mcp"; }

 private:
  testing::FakeService svc_;
  std::mutex mu_;
  std::map<std::size_t, std::string> results_;
};

void run(benchmark::State& state, bool encoded) {
  Upstream up;
  mcp::Client c(mcp::ClientOptions{.url = up.URL(), .headers = {{"Authorization", "Bearer t"}}, .name = "bench", .version = "1"});
  auto ctx = base::Context::Background();
  if (!c.Initialize(ctx)) {
    state.SkipWithError("initialize failed");
    return;
  }
  const Json args = {{"bytes", state.range(0)}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (encoded) {
      auto r = c.CallToolEncoded(ctx, "blob", args);
      if (!r) {
        state.SkipWithError("call failed");
        return;
      }
      bytes += std::move(*r).Text().size();
    } else {
      auto r = c.CallTool(ctx, "blob", args);
      if (!r) {
        state.SkipWithError("call failed");
        return;
      }
      bytes += base::DumpJson(*r).size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_CallToolEncoded(benchmark::State& state) { run(state, true); }
void BM_CallToolDecoded(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_CallToolEncoded)->Arg(64)->Arg(1 << 20)->Arg(3 << 20)->UseRealTime();
BENCHMARK(BM_CallToolDecoded)->Arg(64)->Arg(1 << 20)->Arg(3 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the proxy sets it up.
  base::UseOneAllocatorPool();
  // glibc raises its threshold for serving large blocks from fresh mappings
  // once one such block is freed: without this, whichever case runs first
  // pays for page faults that the later ones do not.
  {
    std::vector<char> big(32 << 20);
    benchmark::DoNotOptimize(big.data());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
