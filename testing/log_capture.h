// Collects the log lines of every base::Logger while alive (one at a time
// per process), for tests that wait for a line or count them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vostrel::testing {

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    base::Logger::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::Logger::ResetSink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  int Count(std::string_view part) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits until `times` lines hold part; false when that does not happen
  // within the (generous) limit.
  bool WaitFor(std::string_view part, int times = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      int n = 0;
      for (const auto& line : lines_) n += line.find(part) != std::string::npos;
      return n >= times;
    });
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vostrel::testing
