/*
 * Checks how enrichEnv rewrites PATH, how the CLI beside the executable is found, and byte cuts.
 */
#include "daemon/cli.h"

#include <gtest/gtest.h>

#include "daemon/test_helpers.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

using vostrel::testing::ScopedEnv;

TEST(EnrichEnv, Table) {
  // std4 is the four directories in enrichEnv's order, for HOME=/Users/x.
  const std::string std4 = "/opt/homebrew/bin:/usr/local/bin:/Users/x/.local/bin:/Users/x/.vostrel/bin";
  struct Case {
    const char* what;
    std::vector<std::string> in, want;
  };
  std::vector<Case> cases = {
      {"missing directories go in front", {"A=1", "PATH=/usr/bin"}, {"A=1", "PATH=" + std4 + ":/usr/bin"}},
      {"all present: unchanged", {"PATH=/usr/local/bin:" + std4}, {"PATH=/usr/local/bin:" + std4}},
      {"exact texts only", {"PATH=/usr/local/bin/"}, {"PATH=" + std4 + ":/usr/local/bin/"}},
      {"only the missing ones, in order",
       {"PATH=/Users/x/.local/bin:/opt/homebrew/bin"},
       {"PATH=/usr/local/bin:/Users/x/.vostrel/bin:/Users/x/.local/bin:/opt/homebrew/bin"}},
      {"no PATH: one appended", {"A=1"}, {"A=1", "PATH=" + std4}},
      {"empty PATH: no trailing colon", {"PATH="}, {"PATH=" + std4}},
  };
  ScopedEnv home("HOME", "/Users/x");
  for (const auto& c : cases) EXPECT_EQ(enrichEnv(c.in), c.want) << c.what;
  // Without HOME, only the two fixed directories are added.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(enrichEnv({"PATH=/bin"}), std::vector<std::string>{"PATH=/opt/homebrew/bin:/usr/local/bin:/bin"});
}

TEST(CliSiblingPath, FileBesideTheExecutableOnly) {
  vostrel::testing::TempDir dir;
  const std::string exe = dir.Join("vostreld");
  EXPECT_EQ(cliSiblingPath(""), "");
  EXPECT_EQ(cliSiblingPath(exe), "");
  ASSERT_TRUE(base::MkdirAll(dir.Join("vostrel")));
  // A directory named vostrel is skipped. A plain file is taken even when it is not executable.
  EXPECT_EQ(cliSiblingPath(exe), "");  // a directory is skipped
  ::rmdir(dir.Join("vostrel").c_str());
  testhelp::writeFile(dir.Join("vostrel"), "not even executable");
  EXPECT_EQ(cliSiblingPath(exe), dir.Join("vostrel"));
}

TEST(LastBytes, CutsByBytes) {
  EXPECT_EQ(lastBytes("abcdef", 4), "cdef");
  EXPECT_EQ(lastBytes("ab", 4), "ab");
}

}  // namespace
}  // namespace vostrel::daemon
