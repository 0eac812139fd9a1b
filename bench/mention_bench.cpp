// The mention scanner on a 4 MiB post: ordinary Markdown, and a hostile one
// made of unpaired fence openers and backtick runs of every length, where a
// scanner that searches forward from every opener would be quadratic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "mention/mention.h"

namespace {

constexpr std::size_t kPost = 4 << 20;

std::string ordinary() {
  std::string s;
  const std::string para =
      "@tunnel-designer can you look at the retry path? cc @ops.lead and @Alice_\n"
      "> @quoted-person said the `@inline` call was fine\n"
      "```go\nfunc f() { log(\"@nobody\") }\n```\n"
      "Plain text with user@example.com and some words to make the line longer.\n\n";
  while (s.size() < kPost) s += para;
  s.resize(kPost);
  return s;
}

std::string hostile() {
  std::string s;
  for (std::size_t n = 3; s.size() < kPost; ++n) {
    // A fence opener nothing closes, then a backtick run no other run matches.
    s += std::string(n % 4000 + 3, '~') + " @a\n";
    s += std::string(n % 3000 + 1, '`') + " @b " + std::to_string(n) + "\n";
  }
  s.resize(kPost);
  return s;
}

void run(benchmark::State& state, const std::string& post) {
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::mention::Scan(post));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(post.size()));
}

void BM_ScanOrdinary4MiB(benchmark::State& state) {
  static const std::string post = ordinary();
  run(state, post);
}
BENCHMARK(BM_ScanOrdinary4MiB)->Unit(benchmark::kMillisecond);

void BM_ScanHostile4MiB(benchmark::State& state) {
  static const std::string post = hostile();
  run(state, post);
}
BENCHMARK(BM_ScanHostile4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
