#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/tasks.h"

namespace vostrel::base {

namespace {

class timerThread {
 public:
  static timerThread& get() {
    static auto* t = new timerThread();  // never destroyed: outlives every caller
    return *t;
  }

  void add(SteadyClock::time_point at, std::function<void()> fire) {
    std::lock_guard<std::mutex> g(mu_);
    bool earliest = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, std::move(fire));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (earliest) cv_.notify_one();
  }

  void setLog(Logger log) {
    std::lock_guard<std::mutex> g(mu_);
    log_ = std::make_shared<const Logger>(std::move(log));
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto at = queue_.begin()->first;
      if (SteadyClock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      auto fire = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      auto log = log_;  // the log may be replaced while fire runs
      l.unlock();
      CallLogged(*log, "timer", fire);
      fire = nullptr;  // whatever it holds goes before the lock is taken again
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::function<void()>> queue_;
  bool started_ = false;
  std::shared_ptr<const Logger> log_ = std::make_shared<const Logger>("", false);
};

}  // namespace

void RunAt(SteadyClock::time_point at, std::function<void()> fire) { timerThread::get().add(at, std::move(fire)); }

void SetTimerLog(Logger log) { timerThread::get().setLog(std::move(log)); }

}  // namespace vostrel::base
