// vostreld: holds the service's actuator stream for one deployer on this box
// and carries out its commands.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/url.h"
#include "daemon/ack.h"
#include "daemon/cli.h"
#include "daemon/config.h"
#include "daemon/deathwatch.h"
#include "daemon/flags.h"
#include "daemon/keepwarm.h"
#include "daemon/liveness.h"
#include "daemon/stream.h"
#include "daemon/tasks.h"

namespace d = vostrel::daemon;
namespace base = vostrel::base;

namespace {

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the watcher.
  base::BlockStopSignals();

  std::string home = base::Getenv("HOME");
  d::flagValues defaults = d::flagDefaults(home);
  std::string program = argc > 0 ? argv[0] : "vostreld";
  auto parsed = d::parseFlags(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaults);
  if (parsed.exitStatus) {
    std::fputs(parsed.err.c_str(), stderr);
    finish(*parsed.exitStatus);
  }
  const d::flagValues& flags = parsed.values;
  if (flags.version) {
    std::printf("vostreld %s\n", std::string(d::version).c_str());
    finish(0);
  }
  if (flags.handle.empty()) {
    std::fputs("vostreld: -handle (or VOSTREL_DEPLOYER_HANDLE) is required\n", stderr);
    finish(2);
  }
  if (!d::patternsCompiled() || !d::refreshPatternCompiled()) {
    std::fputs("vostreld: a built-in pattern does not compile\n", stderr);
    std::abort();
  }

  d::enrichProcessPATH();
  std::string baseURL = d::resolveBase(flags.base, base::JoinPath(base::DirName(flags.auth), "identity.json"));
  if (auto ok = d::checkBaseURL(baseURL); !ok) {
    std::fprintf(stderr, "vostreld: refusing base URL %s: %s\n",
                 base::Quote(base::RedactURLUserinfo(baseURL)).c_str(),
                 ok.error().What().c_str());
    finish(2);
  }

  static d::config cfg;
  cfg.baseURL = baseURL;
  cfg.handle = flags.handle;
  cfg.authPath = flags.auth;
  base::SetTimerLog(cfg.log);
  auto warn = [](std::string_view line) { cfg.log.Print(line); };
  cfg.readDeadline = base::EnvMillis("VOSTRELD_READ_DEADLINE_MS", cfg.readDeadline, warn);
  d::reconnectFirst = base::EnvMillis("VOSTRELD_RECONNECT_MS", d::reconnectFirst, warn);
  d::livenessInterval = base::EnvMillis("VOSTRELD_LIVENESS_MS", d::livenessInterval, warn);
  d::deathWatchInterval = base::EnvMillis("VOSTRELD_DEATHWATCH_MS", d::deathWatchInterval, warn);

  base::Context root = base::Context::Background().WithCancel();
  base::WatchStopSignals(root);

  cfg.log.Printf("v{} starting — base={} handle={}", d::version, base::RedactURLUserinfo(cfg.baseURL), cfg.handle);
  d::startBackgroundTasks(root, cfg);
  d::supervise(root, cfg);
  // The supervisor returns as soon as the root context is done, while the
  // signal's thread may still be running the cancel callbacks that kill
  // children. No child may outlive the daemon: let the callbacks finish,
  // then kill whatever is left (a child that was just starting included).
  base::WaitStopHandled(std::chrono::seconds(2));
  base::StopChildren(std::chrono::seconds(1));
  cfg.log.Print("shut down");
  finish(0);
}
