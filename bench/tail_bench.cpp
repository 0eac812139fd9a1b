// The transcript tail over a 100 MB transcript: opening it (the replay of
// its last 1 MiB), reading it as Claude Code appends to it, and one huge
// tool result arriving in pieces. Reported per run: bytes read from the
// file, time, and the peak of heap memory in use above what was in use
// before the run. Apart: the look for the followed transcript with
// thousands of folders in projects/.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "claudecode/files.h"
#include "proxy/tail/tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "heap_count.h"

namespace {

using namespace vostrel;
using proxy::tail::turnEventTail;
using Json = base::Json;

std::string record(const std::string& type, const Json& block, const std::string& stop = "") {
  Json msg = {{"role", type}, {"content", Json::array({block})}};
  if (!stop.empty()) msg["stop_reason"] = stop;
  return base::DumpJson(Json{{"type", type},
                             {"timestamp", "2026-12-14T10:00:00.000Z"},
                             {"sessionId", "c0ffee"},
                             {"cwd", "/Users/al/work/app"},
                             {"message", msg}}) +
         "\n";
}

// About 100 MB of turns as an agent writes them: input, thinking, tool
// calls with their results (mostly small, some of 1 MiB), answers.
const std::string& transcript() {
  static const std::string data = [] {
    std::string s;
    std::string prose;
    for (int i = 0; i < 12; ++i) prose += "The tests pass on the branch; next I will look at the parser. ";
    for (int turn = 0; s.size() < 100'000'000; ++turn) {
      s += record("user", {{"type", "text"}, {"text", "Please carry on with step " + std::to_string(turn)}});
      s += record("assistant", {{"type", "thinking"}, {"thinking", prose}});
      for (int call = 0; call < 6; ++call) {
        s += record("assistant", {{"type", "tool_use"},
                                  {"id", "toolu_" + std::to_string(call)},
                                  {"name", "Bash"},
                                  {"input", {{"command", "grep -rn parseLine src/ | head -50"}}}});
        std::size_t size = (turn % 40 == 0 && call == 0) ? (1u << 20) : 2000u + 1500u * static_cast<unsigned>(call);
        s += record("user", {{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(call)},
                             {"content", std::string(size, 'r')}});
      }
      s += record("assistant", {{"type", "text"}, {"text", prose}}, "end_turn");
    }
    return s;
  }();
  return data;
}

// Counts the worker frames the tail hands on.
struct frameCounter final : proxy::tail::tailSink {
  std::size_t& frames;
  explicit frameCounter(std::size_t& n) : frames(n) {}
  void workerFrame(const proxy::tail::parsedFrame&, const std::set<std::string>&, const std::string&,
                   proxy::tail::Clock::time_point) override {
    ++frames;
  }
};

// A projects folder of its own, removed at the end.
struct folder {
  std::string root;
  folder() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/vostrel-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) root = tmpl;
    (void)base::MkdirAll(dir());
  }
  ~folder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string dir() const { return root + "/-Users-al-work-app"; }
  std::string file() const { return dir() + "/c0ffee.jsonl"; }
};

std::unique_ptr<turnEventTail> tailFor(const folder& f) {
  auto tail = std::make_unique<turnEventTail>("http://127.0.0.1:1", [] { return std::string("tok"); },
                                              [] { return std::string("al"); }, [] { return std::string(); });
  tail->projectsRoot = f.root;
  tail->projectDir = "/Users/al/work/app";
  tail->sessionIDOvr = "";
  // Frames go nowhere here (the tail's own sink receives nothing): what
  // their consumers cost is measured apart.
  return tail;
}

// A tail following the empty transcript, and the file open for appending.
struct following {
  folder f;
  std::unique_ptr<turnEventTail> tail;
  int fd = -1;
  following() {
    std::ofstream(f.file(), std::ios::binary).flush();
    tail = tailFor(f);
    tail->resolveAndWatch();
    fd = ::open(f.file().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  ~following() { ::close(fd); }
  bool append(const char* p, std::size_t n) { return ::write(fd, p, n) == static_cast<ssize_t>(n); }
};

void report(benchmark::State& state, std::uint64_t bytesRead, std::size_t before) {
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytesRead), benchmark::Counter::kAvgIterations);
  state.counters["peak_heap_MiB"] = static_cast<double>(peakBytes.load() - before) / (1 << 20);
}

// Opening a 100 MB transcript: one bounded read and the replay of its end.
void BM_OpenAndReplay100MB(benchmark::State& state) {
  folder f;
  std::ofstream(f.file(), std::ios::binary) << transcript();
  std::uint64_t read = 0;
  std::size_t before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tail = tailFor(f);
    before = liveBytes.load();
    peakBytes = before;
    state.ResumeTiming();
    tail->resolveAndWatch();
    state.PauseTiming();
    read += tail->bytesRead();
    tail = nullptr;
    state.ResumeTiming();
  }
  report(state, read, before);
}
BENCHMARK(BM_OpenAndReplay100MB)->Unit(benchmark::kMillisecond);

// Claude Code appends 100 MB in writes of range(0) bytes; every write is
// followed by the drain a file notice would run.
void BM_Follow100MB(benchmark::State& state) {
  const std::string& data = transcript();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::uint64_t read = 0;
  std::size_t before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<following>();
    before = liveBytes.load();
    peakBytes = before;
    state.ResumeTiming();
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::size_t n = std::min(piece, data.size() - at);
      if (!w->append(data.data() + at, n)) state.SkipWithError("write failed");
      w->tail->drainAppends();
    }
    state.PauseTiming();
    read += w->tail->bytesRead();
    w = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  report(state, read, before);
}
BENCHMARK(BM_Follow100MB)->Arg(4 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// One 64 MB tool result written in 64 KiB pieces, each followed by a drain:
// the incomplete line grows without being searched again from its start.
void BM_GrowingLine64MB(benchmark::State& state) {
  std::string line = record("user", {{"type", "tool_result"}, {"content", std::string(64 << 20, 'g')}});
  std::uint64_t read = 0;
  std::size_t before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<following>();
    w->tail->maxLine = std::size_t{128} << 20;
    before = liveBytes.load();
    peakBytes = before;
    state.ResumeTiming();
    for (std::size_t at = 0; at < line.size(); at += 64 << 10) {
      std::size_t n = std::min<std::size_t>(64 << 10, line.size() - at);
      if (!w->append(line.data() + at, n)) state.SkipWithError("write failed");
      w->tail->drainAppends();
    }
    state.PauseTiming();
    read += w->tail->bytesRead();
    w = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  report(state, read, before);
}
BENCHMARK(BM_GrowingLine64MB)->Unit(benchmark::kMillisecond);

// One line of range(0) MB written at once, read in 8 MiB reads, as Claude
// Code records large structured output: beside the tool result, a list of
// small objects (aside); the record itself with a member per entry (keys); or
// the result as a list of text blocks (blocks). The line is checked whole,
// but only what the tail reads of it is kept.
enum class lineShape { aside, keys, blocks };
void largeLine(benchmark::State& state, lineShape shape) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
  std::string items;
  for (int i = 0; items.size() < size; ++i) {
    std::string n = std::to_string(i);
    switch (shape) {
      case lineShape::aside: items += R"({"i":)" + n + R"(,"s":"ab"},)"; break;
      case lineShape::keys: items += "\"n" + n + "\":1,"; break;
      case lineShape::blocks: items += R"({"type":"text","text":"line )" + n + R"("},)"; break;
    }
  }
  items.pop_back();
  std::string line = record("user", {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "listed"}});
  switch (shape) {
    case lineShape::aside: line.insert(1, "\"toolUseResult\":[" + items + "],"); break;
    case lineShape::keys: line.insert(1, items + ","); break;
    case lineShape::blocks: line.replace(line.find(R"("listed")"), 8, "[" + items + "]"); break;
  }
  std::uint64_t read = 0;
  std::size_t before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<following>();
    std::size_t frames = 0;
    w->tail->sink = std::make_shared<frameCounter>(frames);
    w->tail->handleLine(record("user", {{"type", "text"}, {"text", "go"}}));
    before = liveBytes.load();
    peakBytes = before;
    state.ResumeTiming();
    if (!w->append(line.data(), line.size())) state.SkipWithError("write failed");
    while (w->tail->offset() < static_cast<std::int64_t>(line.size())) w->tail->drainAppends();
    state.PauseTiming();
    if (frames != 1) state.SkipWithError("the line made no frame");
    read += w->tail->bytesRead();
    w = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  report(state, read, before);
  state.counters["peak_per_line_byte"] = static_cast<double>(peakBytes.load() - before) / static_cast<double>(line.size());
}
void BM_LargeLineSmallObjectsAside(benchmark::State& state) { largeLine(state, lineShape::aside); }
BENCHMARK(BM_LargeLineSmallObjectsAside)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);
void BM_LargeLineManyKeys(benchmark::State& state) { largeLine(state, lineShape::keys); }
BENCHMARK(BM_LargeLineManyKeys)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);
void BM_LargeLineManyBlocks(benchmark::State& state) { largeLine(state, lineShape::blocks); }
BENCHMARK(BM_LargeLineManyBlocks)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);

// projects/ with n folders besides the project's own, and the transcript
// of the session in one of them, not the project's: the session started in
// another directory. Made once per n, removed at exit.
struct manyFolders {
  folder f;
  std::string id = "0b6c4f3e-91d2-4a55-8e0f-3f9d1c2b7a10";
  explicit manyFolders(int n) {
    for (int i = 0; i < n; ++i) (void)base::MkdirAll(f.root + "/-srv-project-" + std::to_string(10000 + i));
    std::ofstream(f.root + "/-srv-project-" + std::to_string(10000 + n / 2) + "/" + id + ".jsonl")
        << record("user", {{"type", "text"}, {"text", "go"}});
  }
  static manyFolders& of(int n) {
    static std::map<int, std::unique_ptr<manyFolders>> made;
    auto& m = made[n];
    if (!m) m = std::make_unique<manyFolders>(n);
    return *m;
  }
};

// The tail's look for the transcript Claude Code's session file names, made
// every 2 s for as long as the session lasts, once the transcript was found.
void BM_LookWithManyFolders(benchmark::State& state) {
  auto& m = manyFolders::of(static_cast<int>(state.range(0)));
  auto tail = tailFor(m.f);
  claudecode::ClaudeSessionFile file;
  file.pid = 1;
  file.sessionId = m.id;
  file.status = "busy";
  tail->claudeSession = [file] { return file; };
  tail->resolveAndWatch();
  if (tail->resolvedSessionID() != m.id) state.SkipWithError("the transcript was not found");
  for (auto _ : state) tail->resolveAndWatch();
}
BENCHMARK(BM_LookWithManyFolders)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One search of projects/ for a session's transcript: made once per session.
void BM_SearchWithManyFolders(benchmark::State& state) {
  auto& m = manyFolders::of(static_cast<int>(state.range(0)));
  const std::string own = m.f.dir();
  for (auto _ : state) {
    if (claudecode::FindTranscript(m.f.root, m.id, own).empty()) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_SearchWithManyFolders)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The tail's log lines (none expected) would only disturb the figures.
  vostrel::base::Logger::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
