#include "base/signals.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace vostrel::base {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct stopState {
  std::mutex mu;
  std::condition_variable cv;
  bool handled = false;
};

stopState& stopped() {
  static auto* s = new stopState();  // never destroyed: the watcher outlives main
  return *s;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void WatchStopSignals(const Context& root) {
  std::thread([root] {
    sigset_t set = stopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Runs every cancel callback on this thread before it returns.
      root.Cancel();
      auto& st = stopped();
      std::lock_guard<std::mutex> g(st.mu);
      st.handled = true;
      st.cv.notify_all();
    }
  }).detach();
}

bool WaitStopHandled(std::chrono::milliseconds limit) {
  auto& st = stopped();
  std::unique_lock<std::mutex> l(st.mu);
  return st.cv.wait_for(l, limit, [&] { return st.handled; });
}

}  // namespace vostrel::base
