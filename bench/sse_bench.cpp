// Throughput of the server-sent-events reader over a large recorded stream.
#include <benchmark/benchmark.h>

#include <string>

#include "base/sse.h"

namespace {

using namespace vostrel;

// A recorded actuator stream: frames, keep-alive comments and a few big
// payloads, about 8 MiB in all, handed out in 16 KiB chunks as a socket would.
std::string recordedStream() {
  std::string s;
  std::string big(64 << 10, 'k');
  for (int i = 1; s.size() < (8 << 20); ++i) {
    s += "event: action\n";
    s += R"(data: {"id":"frame-)" + std::to_string(i) +
         R"(","verb":"spawn","agent":"tunnel-designer","channel":"eu.west","dir":"/Users/al/work/app"})" "\n";
    s += "id: " + std::to_string(i) + "\n\n";
    s += ": keepalive\n\n";
    if (i % 100 == 0) s += "data: " + big + "\n\n";
  }
  return s;
}

class Replay : public base::HttpStream {
 public:
  explicit Replay(const std::string& data, std::size_t piece = 16 << 10) : data_(data), piece_(piece) {}
  int Status() const override { return 200; }
  const base::Headers& ResponseHeaders() const override { return h_; }
  base::Result<std::string> Read() override {
    std::size_t n = std::min<std::size_t>(piece_, data_.size() - pos_);
    std::string chunk = data_.substr(pos_, n);
    pos_ += n;
    return chunk;
  }
  void Close() override {}

 private:
  const std::string& data_;
  std::size_t piece_;
  base::Headers h_;
  std::size_t pos_ = 0;
};

void runDialect(benchmark::State& state, base::SseDialect d) {
  static const std::string stream = recordedStream();
  for (auto _ : state) {
    Replay body(stream);
    base::SseOptions o;
    o.dialect = d;
    o.maxLine = 1 << 20;
    std::size_t events = 0;
    o.onLine = [] {};
    base::SseReader r(body, o);
    for (;;) {
      auto ev = r.Next();
      if (!ev || !*ev) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_SseActuator(benchmark::State& state) { runDialect(state, base::SseDialect::Actuator); }
void BM_SseInbox(benchmark::State& state) { runDialect(state, base::SseDialect::Inbox); }
BENCHMARK(BM_SseActuator);
BENCHMARK(BM_SseInbox);

// One MCP answer on a single data line of state.range(0) bytes, arriving in
// 100-byte pieces as a slow network hands it over: the time must grow with
// the size, not with its square.
void BM_SseLongLineInSmallPieces(benchmark::State& state) {
  const std::string stream = "event: message\ndata: " + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\n\n";
  for (auto _ : state) {
    Replay body(stream, 100);
    base::SseOptions o;
    o.dialect = base::SseDialect::Standard;
    o.maxLine = 8 << 20;
    base::SseReader r(body, o);
    auto ev = r.Next();
    if (!ev || !*ev) state.SkipWithError("no event");
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_SseLongLineInSmallPieces)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
