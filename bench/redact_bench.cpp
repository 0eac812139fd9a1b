// redact on a 2000-byte acknowledgement tail, and on 1 MiB of text that
// almost holds a secret everywhere.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "daemon/redact.h"
#include "pieces.h"

namespace {

std::string tail(bool withSecrets) {
  std::string s;
  const std::string line = "Cloning into '/Users/al/work/app'... remote: Counting objects: 100% (42/42), done.\n";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbCIsImV4cCI6MTgwMDAwMDAwMH0.c2lnbmF0dXJlLXBhcnQ\n";
  for (int i = 0; s.size() < 2000; ++i) s += (withSecrets && i % 5 == 0) ? "token " + jwt : line;
  s.resize(2000);
  return s;
}

void BM_RedactTail(benchmark::State& state) {
  ::setenv("HOME", "/Users/al", 1);
  const std::string t = tail(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::daemon::redact(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_RedactTail)->Arg(0)->Arg(1);

// Pieces that each begin like a secret and stop short of one: every rule
// starts a match at each of them and none ends in one.
std::string nearMatches(std::size_t size) {
  return repeatedPieces(
      {
      "eyJhbGciOi.eyJzdWIi.abc ", "Bearer ", "bearer token ", "standard-bearer x ", "sk-ant-api03-ab ",
      "sk-translator ", "ghs-release-bot ", "ghp_abc ", "xoxb-12 ", "github_pat_1 ", "https://u:p/x ",
      "-----BEGIN PUBLIC KEY----- ", "~/work/sk_learn_models ",
      },
      size);
}

void BM_RedactNearMatches(benchmark::State& state) {
  ::setenv("HOME", "/Users/al", 1);
  const std::string t = nearMatches(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(vostrel::daemon::redact(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_RedactNearMatches)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
