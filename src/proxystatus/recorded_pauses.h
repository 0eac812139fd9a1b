// For tests of the retried posts: records the pauses asked for between
// attempts and lets them pass at once, so that the schedule is checked
// without waiting it; restores the real pause after.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "proxystatus/post.h"

namespace vostrel::proxystatus {

class RecordedPauses {
 public:
  RecordedPauses() : saved_(postPause) {
    postPause = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard g(mu_);
        pauses_.push_back(d);
      }
      return !ctx.Done();
    };
  }
  ~RecordedPauses() { postPause = saved_; }
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;
  std::vector<std::chrono::milliseconds> Pauses() const {
    std::lock_guard g(mu_);
    return pauses_;
  }

 private:
  std::function<bool(const base::Context&, std::chrono::milliseconds)> saved_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace vostrel::proxystatus
