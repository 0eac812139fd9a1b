// One-shot background tasks that live no longer than their owner. A task
// that has finished is joined when the next one starts, so they never pile
// up; the owner's end asks the rest to stop and waits for them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vostrel::base {

class TaskSet {
 public:
  TaskSet() = default;
  // Requests every running task to stop and joins it.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on a thread of its own. Safe from any thread.
  void Spawn(std::function<void(std::stop_token)> fn);

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace vostrel::base
