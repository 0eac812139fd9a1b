// The narration summary of a thinking or text block (fold, redact, cut) on
// texts of Claude Code's usual sizes and on the longest the tail reads, with
// and without control bytes, and the turn-event body that embeds a whole
// transcript line.
#include <benchmark/benchmark.h>

#include <string>

#include "proxy/tail/posts.h"
#include "pieces.h"

namespace {

// Prose with line breaks, and with a few secrets when asked.
std::string narration(std::size_t size, bool withSecrets) {
  const std::string prose =
      "Let me look at how the config is loaded before changing the handler.\n"
      "  The tests call   the loader with a temporary directory, so the path matters.\n";
  const std::string secrets =
      "Using Authorization: Bearer abc.def-123 and API_KEY=s3cret against "
      "https://ada:pw@example.com/ with ghp_0123456789abcdef.\n";
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += (withSecrets && i % 4 == 0) ? secrets : prose;
  s.resize(size);
  return s;
}

void BM_NarrationSummary(benchmark::State& state) {
  const std::string t = narration(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::proxy::tail::narrationSummary(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_NarrationSummary)->Args({2000, 0})->Args({2000, 1})->Args({32 << 10, 1})->Args({1 << 20, 1});

// The same with a terminal colour sequence after every byte `after`: the
// sequences are dropped before the rules run, and each place where one went
// between two characters is looked at again.
void runColoured(benchmark::State& state, char after) {
  std::string t;
  for (char c : narration(static_cast<std::size_t>(state.range(0)), true)) {
    t += c;
    if (c == after) t += "\x1b[2m";
  }
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::proxy::tail::narrationSummary(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
// One on every line.
void BM_NarrationSummaryColoured(benchmark::State& state) { runColoured(state, '\n'); }
BENCHMARK(BM_NarrationSummaryColoured)->Arg(2000)->Arg(32 << 10)->Arg(1 << 20);

// A colour sequence inside a word on every line: every one is a place where a
// word may begin. 2000 bytes hold fewer such places than are looked at;
// longer texts hold more and go whole.
void BM_NarrationSummaryColouredInsideWords(benchmark::State& state) { runColoured(state, 'L'); }
BENCHMARK(BM_NarrationSummaryColouredInsideWords)->Arg(2000)->Arg(32 << 10)->Arg(1 << 20);

// 1 MiB of pieces that each begin like a secret and stop short of one. No
// control or invisible character: past 32 places where one went inside a
// word the text goes whole, and every rule is to look at all of it here.
std::string nearMatches(std::size_t size) {
  return repeatedPieces(
      {
      "eyJhbGciOiJI ", "Bearer ", "bearer token ", "standard-bearer x ", "sk-ant-api03-ab ", "sk-translator ",
      "ghs-release-bot ", "ghp_abc ", "xoxb-12 ", "github_pat_1 ", "https://u:p/x ", "-----BEGIN PUBLIC KEY----- ",
      "AB=x ", "abcdefghijklmnopqrstuvwxyz01234 ",
      },
      size);
}

void BM_NarrationSummaryNearMatches(benchmark::State& state) {
  const std::string t = nearMatches(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::proxy::tail::narrationSummary(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_NarrationSummaryNearMatches)->Unit(benchmark::kMillisecond);

void BM_TurnEventBody(benchmark::State& state) {
  std::string line = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")";
  line += std::string(static_cast<std::size_t>(state.range(0)), 'x') + R"("}]}})";
  vostrel::proxy::tail::parsedFrame f{vostrel::proxy::tail::kToolResult, 3, "turn_0123456789ab", "x", "", line, 0};
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::proxy::tail::turnEventBody("t-9", f));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_TurnEventBody)->Arg(2000)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
