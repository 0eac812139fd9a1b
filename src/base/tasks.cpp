#include "base/tasks.h"

#include <utility>

namespace vostrel::base {

TaskSet::~TaskSet() {
  std::vector<task> tasks;
  {
    std::lock_guard g(mu_);
    tasks.swap(tasks_);
  }
  // jthread's destructor asks each task to stop and joins it.
}

void TaskSet::Spawn(std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(mu_);
  // Finished tasks are joined here (at once: they have returned).
  std::erase_if(tasks_, [](const task& t) { return t.done->load(); });
  tasks_.push_back(task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                          fn(st);
                          done->store(true);
                        }),
                        done});
}

}  // namespace vostrel::base
