// Outside JSON with many members in one object: the parser, the checking
// scan and a direct-message event read through them, against nlohmann's own
// insertion-ordered parser (which looks every new name up among the earlier
// ones). Reported per run: time, bytes per second, and the peak of heap
// memory in use above what was in use before the run.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "proxy/inbox.h"

#include "heap_count.h"

namespace {

using namespace vostrel;

// {"msg_id":"m1",...,"k000000":"v",...}: an event of n members, about 12
// bytes each.
std::string manyKeys(std::int64_t n) {
  std::string s = R"({"msg_id":"m1","sender_handle":"ada","body":"hi")";
  for (std::int64_t i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    s += ",\"k" + std::string(6 - std::min<std::size_t>(6, k.size()), '0') + k + "\":1";
  }
  return s + "}";
}

template <class Fn>
void run(benchmark::State& state, Fn&& fn) {
  const std::string text = manyKeys(state.range(0));
  std::size_t before = liveBytes.load();
  peakBytes = before;
  for (auto _ : state) {
    if (!fn(text)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MiB"] = static_cast<double>(peakBytes.load() - before) / (1 << 20);
}

void BM_ParseJsonManyKeys(benchmark::State& state) {
  run(state, [](const std::string& t) { return base::ParseJson(t).has_value(); });
}
BENCHMARK(BM_ParseJsonManyKeys)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_ScanJsonObjectManyKeys(benchmark::State& state) {
  run(state, [](const std::string& t) { return base::ScanJsonObject(t).has_value(); });
}
BENCHMARK(BM_ScanJsonObjectManyKeys)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_DMEventManyKeys(benchmark::State& state) {
  run(state, [](const std::string& t) { return proxy::parseDMEvent(t).has_value(); });
}
BENCHMARK(BM_DMEventManyKeys)->Arg(300000)->Unit(benchmark::kMillisecond);

// The former reader, for comparison: quadratic in the number of members.
void BM_NlohmannOrderedManyKeys(benchmark::State& state) {
  run(state, [](const std::string& t) { return !base::Json::parse(t, nullptr, false).is_discarded(); });
}
BENCHMARK(BM_NlohmannOrderedManyKeys)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
