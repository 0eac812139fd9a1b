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
  explicit Replay(const std::string& data) : data_(data) {}
  int Status() const override { return 200; }
  const base::Headers& ResponseHeaders() const override { return h_; }
  base::Result<std::string> Read() override {
    std::size_t n = std::min<std::size_t>(16 << 10, data_.size() - pos_);
    std::string chunk = data_.substr(pos_, n);
    pos_ += n;
    return chunk;
  }
  void Close() override {}

 private:
  const std::string& data_;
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

}  // namespace

BENCHMARK_MAIN();
