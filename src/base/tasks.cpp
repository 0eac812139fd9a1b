#include "base/tasks.h"

#include <atomic>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"

namespace vostrel::base {

std::chrono::milliseconds taskRestartDelay{30000};

std::string ThrownText(std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  what = TruncateUTF8(what, 300);
  if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
  return what;
}

namespace {

void runGuarded(const Context& root, const Logger& log, std::string_view name, bool untilStop,
                const std::function<void()>& task, const TaskSet::Failure& failed) {
  for (;;) {
    try {
      task();
      return;
    } catch (...) {
      if (failed) {
        failed(std::current_exception());
        return;
      }
      std::string what = Quote(ThrownText(std::current_exception()));
      if (root.Done()) return;
      if (!untilStop) {
        log.Printf("{}: stopped by an unexpected failure: {}", name, what);
        return;
      }
      log.Printf("{}: unexpected failure: {} — starting again in {}", name, what, FormatDuration(taskRestartDelay));
    }
    if (!root.SleepFor(taskRestartDelay)) return;
  }
}

}  // namespace

void RunGuarded(const Context& root, const Logger& log, std::string_view name, bool untilStop,
                const std::function<void()>& task) {
  runGuarded(root, log, name, untilStop, task, nullptr);
}

bool CallLogged(const Logger& log, std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    log.Printf("{}: unexpected failure: {}", name, Quote(ThrownText(std::current_exception())));
    return false;
  }
}

TaskSet::TaskSet(const Context& root, Logger log) : ctx_(root.WithCancel()), log_(std::move(log)) {}

TaskSet::~TaskSet() {
  ctx_.Cancel();
  std::vector<task> tasks;
  {
    std::lock_guard g(mu_);
    tasks.swap(tasks_);
  }
  // Each thread is joined as the list goes: every task has been told to stop.
}

void TaskSet::Spawn(std::string name, Task fn, Failure failed) {
  start(std::move(name), false, std::move(fn), std::move(failed));
}

void TaskSet::SpawnUntilStop(std::string name, Task fn) { start(std::move(name), true, std::move(fn), nullptr); }

void TaskSet::start(std::string name, bool untilStop, Task fn, Failure failed) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(mu_);
  // Finished tasks are joined here (at once: they have returned).
  std::erase_if(tasks_, [](const task& t) { return t.done->load(); });
  tasks_.push_back(task{std::jthread([this, name = std::move(name), untilStop, fn = std::move(fn),
                                     failed = std::move(failed), done] {
                          runGuarded(ctx_, log_, name, untilStop, [&] { fn(ctx_); }, failed);
                          done->store(true);
                        }),
                        done});
}

}  // namespace vostrel::base
