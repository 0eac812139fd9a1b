/*
 * Pins the four verb budgets to their formatted values under session control's default timings, so
 * a change to those bounds shows up here.
 */
#include "daemon/slots.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace vostrel::daemon {
namespace {

TEST(Budgets, FollowSessionControlsDefaults) {
  EXPECT_EQ(base::FormatDuration(defaultBudget), "3m46s");
  EXPECT_EQ(base::FormatDuration(restartBudget), "4m22.8s");
  EXPECT_EQ(base::FormatDuration(wakeBudget), "8m7s");
  EXPECT_EQ(base::FormatDuration(spawnBudget()), "11m46s");
}

}  // namespace
}  // namespace vostrel::daemon
