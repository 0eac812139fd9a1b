// vostrel-proxy: the MCP server "vostrel" that Claude Code starts for an
// agent, on standard input and output. It takes no arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/timer.h"
#include "proxy/proxy.h"

int main() {
  // Large answers pass through worker threads: their memory must go back.
  vostrel::base::UseOneAllocatorPool();
  // Signals are taken on one thread of their own, so they must be blocked
  // before any other thread starts (threads inherit the mask). A client gone
  // away shows up as a write error, not as a signal.
  vostrel::base::BlockStopSignals();
  vostrel::base::SetTimerLog(vostrel::proxy::plog);

  auto root = vostrel::base::Context::Background().WithCancel();
  vostrel::base::WatchStopSignals(root);

  auto st = vostrel::proxy::run(root);
  // A child still running (a tmux or git asked something at start) must not
  // outlive the proxy.
  vostrel::base::StopChildren(std::chrono::seconds(1));
  if (!st) std::fprintf(stderr, "[vostrel-proxy] fatal: %s\n", vostrel::base::LogValue(st.error()).c_str());
  std::fflush(stderr);
  // Background tasks may be blocked on the network: they must never keep the
  // proxy alive once Claude Code has gone, nor run under static destructors.
  std::_Exit(st ? 0 : 1);
}
