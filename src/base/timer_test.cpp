#include "base/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "testing/log_capture.h"

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Timer, LogsWhatACallbackThrowsAndKeepsFiring) {
  testing::LogCapture logs;
  SetTimerLog(Logger("[prog] ", false));
  RunAt(SteadyClock::now(), [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(logs.WaitFor("[prog] timer: unexpected failure: \"boom\""));
  // The thread lives on for the next deadline.
  std::promise<void> later;
  auto fired = later.get_future();
  RunAt(SteadyClock::now(), [&later] { later.set_value(); });
  EXPECT_EQ(fired.wait_for(30s), std::future_status::ready);
  SetTimerLog(Logger("", false));
}

}  // namespace
}  // namespace vostrel::base
