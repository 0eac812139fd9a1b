// The spawn reference read from a real tmux server of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/env.h"
#include "proxy/spawn_ref.h"
#include "testing/tmux_sandbox.h"

namespace vostrel::proxy {
namespace {

// The pane's own environment as tmux would give it to the proxy.
envLookup paneEnv(std::string pane) {
  return [pane = std::move(pane)](const char* name) -> std::string {
    if (std::string_view(name) == "TMUX") return "sandbox";
    if (std::string_view(name) == "TMUX_PANE") return pane;
    return base::Getenv(name);
  };
}

TEST(DetectTmuxSpawnRefLive, ReadsItsOwnPanesSession) {
  testing::TmuxSandbox tmux;
  tmux.NewSession("spawn-ops@eu_west_1", "sleep 600");
  tmux.NewSession("spawn-ops", "sleep 600");
  tmux.NewSession("scratch", "sleep 600");
  auto pane = [&](const std::string& s) {
    return tmux.Tmux({"display-message", "-p", "-t", "=" + s + ":", "#{pane_id}"});
  };
  EXPECT_EQ(detectTmuxSpawnRef(paneEnv(pane("spawn-ops@eu_west_1"))), "ops@eu.west.1");
  EXPECT_EQ(detectTmuxSpawnRef(paneEnv(pane("spawn-ops"))), "ops");
  EXPECT_EQ(detectTmuxSpawnRef(paneEnv(pane("scratch"))), "");
  EXPECT_EQ(detectTmuxSpawnRef(paneEnv("%999")), "");
}

// A tmux of the test's own (through VOSTREL_TMUX) that prints a session name
// and then either exits or hangs.
TEST(DetectTmuxSpawnRefLive, AHungTmuxCountsAsNoReference) {
  testing::TmuxSandbox tmux;
  auto fakeTmux = [&](const std::string& name, const std::string& tail) {
    std::string path = tmux.Root() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho spawn-ops@chan\n" << tail;
    ::chmod(path.c_str(), 0755);
    return path;
  };
  std::string quick = fakeTmux("quick-tmux", "exit 0\n");
  std::string hung = fakeTmux("hung-tmux", "exec sleep 600\n");
  // The quick stand-in keeps the default limit so that a loaded machine
  // cannot make it look hung; only the hung one runs under the short limit.
  auto saved = spawnRefTimeout;
  std::string fromQuick, fromHung;
  {
    testing::ScopedEnv use("VOSTREL_TMUX", quick.c_str());
    fromQuick = detectTmuxSpawnRef(paneEnv("%0"));
  }
  spawnRefTimeout = std::chrono::milliseconds(200);
  {
    testing::ScopedEnv use("VOSTREL_TMUX", hung.c_str());
    fromHung = detectTmuxSpawnRef(paneEnv("%0"));
  }
  spawnRefTimeout = saved;
  EXPECT_EQ(fromQuick, "ops@chan");
  EXPECT_EQ(fromHung, "");
}

}  // namespace
}  // namespace vostrel::proxy
