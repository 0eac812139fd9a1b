// Background tasks: every thread a program runs in the background runs on a
// TaskSet, under the guard at its top (whatever escapes a task is logged and
// never ends the program), with a context derived from the program's root,
// so that the root's cancel stops every task.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace vostrel::base {

// How long a task meant to run until the stop waits before it starts again
// after an unexpected failure; tests shorten it.
extern std::chrono::milliseconds taskRestartDelay;  // 30 s

// What was thrown, as one line of at most 300 bytes ("unknown exception"
// for what is not a std::exception).
std::string ThrownText(std::exception_ptr ex);

// Runs task on the calling thread. An exception that escapes it is logged
// under name unless root is done; a task meant to run until the stop
// (untilStop) is then started again after taskRestartDelay, a one-shot task
// is not.
void RunGuarded(const Context& root, const Logger& log, std::string_view name, bool untilStop,
                const std::function<void()>& task);

// Calls fn on the calling thread; what escapes it is logged under name and
// goes no further. Returns whether fn returned.
bool CallLogged(const Logger& log, std::string_view name, const std::function<void()>& fn);

class TaskSet {
 public:
  using Task = std::function<void(const Context&)>;
  // Reports what escaped a task in place of the guard's own line.
  using Failure = std::function<void(std::exception_ptr)>;

  // Every task's context derives from root; log carries the guard's lines.
  TaskSet(const Context& root, Logger log);
  // Stops every task and waits for it.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn once on a thread of its own under the guard. A task that has
  // finished is joined when the next one starts, so they never pile up.
  // Safe from any thread.
  void Spawn(std::string name, Task fn, Failure failed = nullptr);
  // The same for a task meant to run until the stop: started again after
  // an unexpected failure.
  void SpawnUntilStop(std::string name, Task fn);

  // Ends with the root or with the set; every task runs under it.
  const Context& context() const { return ctx_; }

 private:
  void start(std::string name, bool untilStop, Task fn, Failure failed);

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const Context ctx_;
  const Logger log_;
  std::mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace vostrel::base
