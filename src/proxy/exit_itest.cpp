// The built vostrel-proxy leaves no child of its own behind when it ends,
// even one that hangs (a tmux asked for the proxy's session name).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/proxy_process.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;

// Whether pid still runs: a zombie that nobody reaps counts as ended.
bool running(const std::string& pid) {
  std::string stat = base::ReadFile("/proc/" + pid + "/stat").value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ProxyExit, AHungChildIsKilledWhenTheInputEnds) {
  testing::FakeService svc;
  testing::TestHome home{false};
  testing::TempDir dir;
  // A tmux that hangs, noting each run's process id.
  const std::string pids = dir.Join("tmux.pids");
  const std::string tmux = dir.Join("tmux");
  std::ofstream(tmux) << "#!/bin/sh\necho $$ >> " << pids << "\nexec sleep 600\n";
  ASSERT_EQ(::chmod(tmux.c_str(), 0755), 0);

  testing::ProxyProcess p({{"HOME", home.Path()},
                           {"PATH", base::Getenv("PATH")},
                           {"VOSTREL_BASE", svc.BaseURL()},
                           {"VOSTREL_TMUX", tmux},
                           {"TMUX", "/tmp/tmux-test/default,1,0"},
                           {"TMUX_PANE", "%0"}},
                          dir.Path());
  // Start-up gives up on the first run after its limit; the spawn self-bind
  // asks again in the background, and that run is still hanging.
  ASSERT_TRUE(p.WaitLog("[vostrel-proxy] turn-event tail on\n")) << p.Log();
  std::vector<std::string> runs;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       runs.size() < 2 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    runs = base::Split(base::TrimSpace(base::ReadFile(pids).value_or("")), '\n');
    if (runs.size() == 1 && runs[0].empty()) runs.clear();
  }
  ASSERT_EQ(runs.size(), 2u) << p.Log();
  ASSERT_TRUE(running(runs[1]));

  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    gone = !running(runs[1]);
  }
  EXPECT_TRUE(gone) << "tmux stand-in " << runs[1] << " outlived the proxy";
  EXPECT_FALSE(running(runs[0]));
}

}  // namespace
}  // namespace vostrel::proxy
