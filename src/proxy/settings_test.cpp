#include "proxy/settings.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "proxy/feeds.h"
#include "proxy/inbox.h"
#include "proxy/lease.h"
#include "proxy/refresher.h"
#include "proxy/tail/background.h"
#include "proxy/tail/tail.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each setting is read by its own rule when the settings load, and one that
// is not set gives back its default even after a test shortened it.
TEST(Settings, LoadReadsEachSettingByItsOwnRule) {
  struct Case {
    const char* name;
    std::chrono::milliseconds* value;
    std::chrono::milliseconds def;
    bool trimmed;  // " 1500 " reads as 1500
  } cases[] = {
      {"VOSTREL_DM_READ_DEADLINE_MS", &dmReadDeadline, 60s, false},
      {"VOSTREL_FEED_READ_DEADLINE_MS", &feedReadDeadline, 75s, false},
      {"VOSTREL_LEASE_INTERVAL_MS", &leaseInterval, 20s, false},
      {"VOSTREL_BEARER_CHECK_MS", &bearerCheckInterval, 300s, true},
      {"VOSTREL_BEARER_SKEW_MS", &bearerRefreshSkew, 600s, true},
      {"VOSTREL_ORACLE_STALE_MS", &tail::staleClose, 90s, false},
      {"VOSTREL_BG_TASK_CAP_MS", &tail::bgTaskCap, 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
    {
      testing::ScopedEnv e(c.name, "1500");
      loadSettings(warn);
      EXPECT_EQ(*c.value, 1500ms);
    }
    {
      testing::ScopedEnv e(c.name, " 1500 ");
      loadSettings(warn);
      EXPECT_EQ(*c.value, c.trimmed ? 1500ms : c.def);
    }
    {
      testing::ScopedEnv e(c.name, "0");
      loadSettings(warn);
      EXPECT_EQ(*c.value, c.def);
    }
    EXPECT_THAT(warnings, IsEmpty());
    {
      testing::ScopedEnv e(c.name, "86400001");
      loadSettings(warn);
      EXPECT_EQ(*c.value, c.def);
    }
    EXPECT_THAT(warnings, ElementsAre("ignoring " + std::string(c.name) + "=86400001: more than 24h0m0s — keeping " +
                                      base::FormatDuration(c.def)));
    *c.value = 5ms;
    loadSettings(warn);
    EXPECT_EQ(*c.value, c.def);
  }
}

// The background task cap, read trimmed: white space around the number goes,
// anything else not a positive whole number of milliseconds keeps 1h.
TEST(Settings, TheBackgroundTaskCapIsReadTrimmed) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  } cases[] = {
      {" 5000 ", 5s}, {"\t90000\n", 90s}, {"+2000", 2s}, {"0", 1h},    {"-3", 1h},
      {"abc", 1h},    {"", 1h},           {nullptr, 1h}, {"5e3", 1h}, {"99999999999999999999", 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    testing::ScopedEnv e("VOSTREL_BG_TASK_CAP_MS", c.value);
    loadSettings();
    EXPECT_EQ(tail::bgTaskCap, c.want);
  }
}

}  // namespace
}  // namespace vostrel::proxy
