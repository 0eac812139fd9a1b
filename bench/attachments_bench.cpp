// readAttachment on a small file outside the refused folders: the path rules
// and the look through the credential folders for another name of the file,
// with no credential folders (what the rest costs: the path rules, opening
// and reading the file into its 5 MiB buffer), with a usual box's few dozen
// entries there, and with a few thousand.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "proxy/attachments.h"

namespace {

namespace fs = std::filesystem;

// A home whose ~/.vostrel and ~/.ssh hold about `entries` entries: agent
// credentials and seat mirrors, a few nested folders, keys, and links to
// files kept elsewhere, as a dotfiles manager leaves them.
class benchHome {
 public:
  explicit benchHome(int entries) {
    char tmpl[] = "/tmp/vostrel-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const fs::path home = root_ / "home";
    const fs::path dots = root_ / "dots";
    fs::create_directories(home);
    file_ = (root_ / "work" / "notes.md").string();
    fs::create_directories(root_ / "work");
    std::ofstream(file_) << "notes";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("VOSTREL_HOME");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    if (entries == 0) return;
    fs::create_directories(home / ".vostrel" / "agents");
    fs::create_directories(home / ".ssh");
    fs::create_directories(dots);
    auto put = [](const fs::path& p) { std::ofstream(p) << "x"; };
    put(home / ".vostrel" / "auth.json");
    for (int i = 0; i < 4; ++i) {
      put(dots / ("id_" + std::to_string(i)));
      fs::create_symlink(dots / ("id_" + std::to_string(i)), home / ".ssh" / ("id_" + std::to_string(i)));
    }
    // Files spread over a few folders, two levels down, as agents' files are.
    const int folders = std::clamp(entries / 100, 2, 20);
    int made = 5;
    for (int i = 0; i < folders; ++i) {
      fs::create_directories(home / ".vostrel" / "agents" / ("d" + std::to_string(i)));
      made += 1;
    }
    for (int i = 0; made < entries; ++i, ++made) {
      put(home / ".vostrel" / "agents" / ("d" + std::to_string(i % folders)) / ("agent" + std::to_string(i) + ".json"));
    }
  }
  ~benchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& file() const { return file_; }

 private:
  fs::path root_;
  std::string file_;
};

void BM_ReadAttachment(benchmark::State& state) {
  benchHome home(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto data = vostrel::proxy::readAttachment("notes.md", home.file());
    if (!data) {
      state.SkipWithError(data.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ReadAttachment)->Arg(0)->Arg(40)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
