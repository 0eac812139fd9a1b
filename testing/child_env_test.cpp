/*
 * Checks ChildEnv against a fixed environment: both its vector and map forms must add exactly the
 * four sanitizer settings and the run marker, leave out names that only resemble them, and keep a
 * setting the caller already gave.
 */
#include "testing/child_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace vostrel::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(ChildEnv, AddsEverySanitizerSettingAndTheRunMarkerAndNothingElse) {
  ScopedEnv asan("ASAN_OPTIONS", "log_path=/r/asan");
  ScopedEnv ubsan("UBSAN_OPTIONS", "halt_on_error=1");
  ScopedEnv lsan("LSAN_OPTIONS", "report_objects=1");
  ScopedEnv tsan("TSAN_OPTIONS", "log_path=/r/tsan");
  // Near misses: SANITY_OPTIONS_X does not end in SAN_OPTIONS, ASAN_OPTIONS_BACKUP runs past it,
  // and VOSTREL_TEST_RUNNER only starts with the marker's name, so none of them may reach a child.
  ScopedEnv other("SANITY_OPTIONS_X", "1");
  ScopedEnv near("ASAN_OPTIONS_BACKUP", "1");
  ScopedEnv run("VOSTREL_TEST_RUN", "test-1-2");
  ScopedEnv nearRun("VOSTREL_TEST_RUNNER", "1");

  struct Case {
    const char* name;
    std::vector<std::string> vars;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing of its own",
       {},
       {"ASAN_OPTIONS=log_path=/r/asan", "UBSAN_OPTIONS=halt_on_error=1", "LSAN_OPTIONS=report_objects=1",
        "TSAN_OPTIONS=log_path=/r/tsan", "VOSTREL_TEST_RUN=test-1-2"}},
      {"variables of its own",
       {"HOME=/h", "PATH=/bin"},
       {"HOME=/h", "PATH=/bin", "ASAN_OPTIONS=log_path=/r/asan", "UBSAN_OPTIONS=halt_on_error=1",
        "LSAN_OPTIONS=report_objects=1", "TSAN_OPTIONS=log_path=/r/tsan", "VOSTREL_TEST_RUN=test-1-2"}},
      {"a setting of its own wins",
       {"TSAN_OPTIONS=mine", "VOSTREL_TEST_RUN=other"},
       {"TSAN_OPTIONS=mine", "VOSTREL_TEST_RUN=other", "ASAN_OPTIONS=log_path=/r/asan",
        "UBSAN_OPTIONS=halt_on_error=1", "LSAN_OPTIONS=report_objects=1"}},
  };
  // In the third case the caller's TSAN_OPTIONS and VOSTREL_TEST_RUN replace the inherited ones
  // rather than appearing twice, so want holds five entries, not seven.
  for (const auto& c : cases) EXPECT_THAT(ChildEnv(c.vars), UnorderedElementsAreArray(c.want)) << c.name;
  std::map<std::string, std::string> vars = {{"HOME", "/h"}};
  EXPECT_THAT(ChildEnv(vars), UnorderedElementsAreArray({"HOME=/h", "ASAN_OPTIONS=log_path=/r/asan",
                                                         "UBSAN_OPTIONS=halt_on_error=1",
                                                         "LSAN_OPTIONS=report_objects=1", "TSAN_OPTIONS=log_path=/r/tsan",
                                                         "VOSTREL_TEST_RUN=test-1-2"}));
}

}  // namespace
}  // namespace vostrel::testing
