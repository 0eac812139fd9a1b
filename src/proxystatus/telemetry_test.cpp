/*
 * Tests the telemetry counters and file: the free functions on a missing record, the counters
 * under several threads, the exact compact JSON the file holds and the modes it is given, how
 * Write answers an empty or blocked folder, and that concurrent writers never leave a reader a
 * torn file or a stray temporary.
 */
#include "proxystatus/telemetry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/tempdir.h"

namespace vostrel::proxystatus {
namespace {

using ::testing::ElementsAre;

// Keeps the permission bits (with setuid, setgid and sticky) and drops the file type, so results
// compare directly with 0644 and 0700; a failed stat leaves st zeroed and reads 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists a folder's entries without "." and ".."; a folder that cannot be opened gives an empty
// list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

TEST(Telemetry, CountersAreSharedAndAMissingRecordReadsZero) {
  recordInv1Warn(nullptr);
  recordInv2Close(nullptr);
  EXPECT_EQ(snapshot(nullptr).inv1Warn, 0);
  EXPECT_EQ(snapshot(nullptr).inv2Close, 0);

  proxyTelemetry tel;
  std::vector<std::thread> ts;
  // 4 threads × 1000 warnings = 4000; a close only on even k, 500 per thread, gives 2000.
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; k++) {
        recordInv1Warn(&tel);
        if (k % 2 == 0) recordInv2Close(&tel);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(snapshot(&tel).inv1Warn, 4000);
  EXPECT_EQ(snapshot(&tel).inv2Close, 2000);
}

TEST(Telemetry, FileIsTheRecordAsCompactJsonInItsKeyOrder) {
  testing::TempDir tmp;
  // Write must create both the missing parent and the folder, each 0700 as checked below.
  std::string dir = tmp.Join("home/.vostrel");  // neither folder exists yet
  Telemetry t{.sessionID = "9f0c<x>",
              .bindState = "degraded",
              .inv1WarnCount = 3,
              .inv2CloseCount = 9007199254740993,
              .updatedAt = "2026-12-14T07:35:30Z"};
  ASSERT_TRUE(Write(dir, t));
  EXPECT_EQ(Path(dir), dir + "/proxy-telemetry.json");
  EXPECT_EQ(base::ReadFile(Path(dir)).value(),
            R"({"session_id":"9f0c\u003cx\u003e","bind_state":"degraded","inv1_warn_count":3,)"
            R"("inv2_close_count":9007199254740993,"updated_at":"2026-12-14T07:35:30Z"})");
  EXPECT_EQ(modeOf(Path(dir)), 0644u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.Join("home")), 0700u);
  // Only the target remains, so the temporary file was renamed away.
  EXPECT_THAT(namesIn(dir), ElementsAre("proxy-telemetry.json"));

  // A folder that exists keeps its permissions; the file is replaced whole.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  t.bindState = "healthy";
  ASSERT_TRUE(Write(dir, t));
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_THAT(base::ReadFile(Path(dir)).value(), ::testing::HasSubstr(R"("bind_state":"healthy")"));
}

TEST(Telemetry, NoFolderMeansNoFileAndFailuresAreReported) {
  // An empty dir succeeds without touching the disk.
  EXPECT_TRUE(Write("", Telemetry{}));

  testing::TempDir tmp;
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("plain"), "x"));
  // A regular file where the folder should be makes MkdirAll fail; below, a folder under that file
  // fails the same way.
  EXPECT_FALSE(Write(tmp.Join("plain"), Telemetry{}));  // a file where the folder should be
  EXPECT_FALSE(Write(tmp.Join("plain/sub"), Telemetry{}));
}

TEST(Telemetry, ReadersSeeOneWritersRecordWholeWhileSeveralWrite) {
  testing::TempDir tmp;
  const std::string dir = tmp.Path();
  constexpr int kWriters = 6;
  constexpr int kWrites = 300;
  // Records of different lengths, so that a torn or mixed file cannot parse
  // as one of them by chance.
  std::set<std::string> written;
  std::vector<Telemetry> records;
  for (int w = 0; w < kWriters; w++) {
    // Session ids of 1, 41, 81, 121, 161 and 201 letters, each writer with its own letter.
    Telemetry t{.sessionID = std::string(static_cast<std::size_t>(1 + w * 40), static_cast<char>('a' + w)),
                .bindState = w % 2 ? "healthy" : "degraded",
                .inv1WarnCount = w,
                .inv2CloseCount = w * 1000,
                .updatedAt = "2026-12-14T07:35:30Z"};
    records.push_back(t);
    written.insert(Encode(t));
  }
  // The file exists before the reader starts, so any unreadable read means a writer removed or
  // truncated the target.
  ASSERT_TRUE(Write(dir, records[0]));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Only the reader thread appends to bad, and it is read only after the join.
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = base::ReadFile(Path(dir));
      if (!text) {
        bad.push_back("unreadable: " + text.error().What());
      } else if (!written.contains(*text)) {
        bad.push_back(*text);
      }
      reads++;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kWrites; k++) {
        if (!Write(dir, records[static_cast<std::size_t>(w)])) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();

  // 6 writers × 300 writes = 1800, none of which may fail.
  EXPECT_EQ(failures.load(), 0);
  // At least one read happened, so the empty bad list below means something.
  EXPECT_GT(reads.load(), 0);
  EXPECT_THAT(bad, ::testing::IsEmpty());
  // Every temporary file was renamed away.
  EXPECT_THAT(namesIn(dir), ElementsAre("proxy-telemetry.json"));
}

}  // namespace
}  // namespace vostrel::proxystatus
