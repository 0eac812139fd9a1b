/*
 * Checks FileWatcher against real files in a temporary directory, using poll on Fd to see whether
 * a notice is pending. One test applies an append, a truncate and a mode change in turn, checking
 * that each is noticed and that Drain clears the readiness. It then checks that Remove stops
 * notices and that a re-Add catches a rename. The other test checks that Add fails for a path that
 * does not exist.
 */
#include "base/watch.h"

#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace vostrel::base {
namespace {

// Whether a notice is pending, waiting at most ms for one.
bool noticed(const FileWatcher& w, int ms) {
  pollfd p{w.Fd(), POLLIN, 0};
  // A timeout (0) and an error (-1) both count as no notice.
  return ::poll(&p, 1, ms) == 1;
}

TEST(FileWatcher, EveryKindOfChangeIsNoticedUntilRemoved) {
  testing::TempDir dir;
  std::string path = dir.Join("t.jsonl");
  std::ofstream(path) << "a\n";
  auto w = FileWatcher::Create();
  ASSERT_TRUE(w) << w.error().What();
  FileWatcher& watcher = **w;
  EXPECT_NE(::fcntl(watcher.Fd(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(watcher.Add(path));
  EXPECT_FALSE(noticed(watcher, 0));

  const std::pair<const char*, std::function<void()>> changes[] = {
      {"append", [&] { std::ofstream(path, std::ios::app) << "b\n"; }},
      {"truncate", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"mode", [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    // The long wait costs nothing when the notice arrives, because poll returns as soon as the
    // descriptor is readable.
    EXPECT_TRUE(noticed(watcher, 20000));
    watcher.Drain();
    EXPECT_FALSE(noticed(watcher, 0));
  }

  watcher.Remove(path);
  // Draining after Remove discards anything queued earlier, so the check below sees only what the
  // later append could cause.
  watcher.Drain();
  std::ofstream(path, std::ios::app) << "c\n";
  EXPECT_FALSE(noticed(watcher, 200));

  // Watched again, a move is noticed too.
  ASSERT_TRUE(watcher.Add(path));
  ASSERT_EQ(std::rename(path.c_str(), dir.Join("moved").c_str()), 0);
  EXPECT_TRUE(noticed(watcher, 20000));
}

TEST(FileWatcher, AMissingFileCannotBeWatched) {
  testing::TempDir dir;
  auto w = FileWatcher::Create();
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Add(dir.Join("absent.jsonl")));
}

}  // namespace
}  // namespace vostrel::base
