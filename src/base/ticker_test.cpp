#include "base/ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace vostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(RunEvery, RunsPassesUntilCancelledAndNoneAfter) {
  auto ctx = Context::Background().WithCancel();
  int passes = 0;
  RunEvery(ctx, 1ms, [&] {
    if (++passes == 3) ctx.Cancel();
  });
  EXPECT_EQ(passes, 3);
}

TEST(RunEvery, ACancelDuringTheWaitEndsItWithoutAPass) {
  auto ctx = Context::Background().WithCancel();
  int passes = 0;
  std::thread canceller([&] { ctx.Cancel(); });
  RunEvery(ctx, 1h, [&] { ++passes; });
  canceller.join();
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace vostrel::base
