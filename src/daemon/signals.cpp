/*
 * Confines SIGINT and SIGTERM to one waiting thread. They are blocked early so that later threads
 * inherit the mask, and then a detached thread takes them synchronously with sigwait and cancels
 * the root context.
 */
#include "daemon/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace vostrel::daemon {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void watchStopSignals(const base::Context& root) {
  std::thread([root] {
    sigset_t set = stopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) root.Cancel();
    }
  }).detach();
}

}  // namespace vostrel::daemon
