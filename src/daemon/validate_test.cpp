#include "daemon/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/dispatch.h"
#include "daemon/slots.h"
#include "testing/tempdir.h"

namespace vostrel::daemon {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ValidateFrame, FirstFailureWinsWithExactTexts) {
  struct Case {
    ActuatorFrame f;
    const char* reason;
  };
  const std::string url = "https://git.example.com/team/repo.git";
  auto fr = [](std::string verb, std::string agent, std::string channel, std::string url = "",
               std::string ref = "", std::string kickoff = "") {
    ActuatorFrame f;
    f.Verb = std::move(verb);
    f.Agent = std::move(agent);
    f.Channel = std::move(channel);
    f.CloneURL = std::move(url);
    f.WakeRef = std::move(ref);
    f.Kickoff = std::move(kickoff);
    return f;
  };
  std::vector<Case> cases = {
      // A clone is judged by its URL alone.
      {fr("clone", "", "", url), ""},
      {fr("clone", "BAD", "", url), ""},
      {fr("clone", "", "", url + " "), "invalid clone_url"},
      {fr("clone", "", "", "https://git.example.com/a;b.git"), "invalid clone_url"},
      {fr("clone", "", "",
          "https://git.example.com/a\x01"
          "b.git"),
       "invalid clone_url"},
      {fr("clone", "", "", "http://git.example.com/a.git"), "invalid clone_url"},
      {fr("spawn", "ops", "eu.west"), ""},
      {fr("spawn", "Ops", "eu.west"), "invalid agent (charset)"},
      // Agent before channel before the verb.
      {fr("nope", "-x", ""), "invalid agent (charset)"},
      {fr("nope", "ops", ""), "invalid channel (charset)"},
      {fr("kill", "ops", ""), "invalid channel (charset)"},
      {fr("kill", "ops", "dev"), ""},
      {fr("restart", "ops", "dev"), ""},
      {fr("coordinate", "ops", "dev"), ""},
      {fr("wake", "ops", "dev"), "wake requires wake_ref"},
      {fr("wake", "ops", "dev", "", "w1"), "wake requires kickoff"},
      {fr("wake", "ops", "dev", "", "w1", " "), ""},
      {fr("Spawn", "ops", "dev"), "unknown verb"},
      {fr("", "ops", "dev"), "unknown verb"},
  };
  for (const auto& c : cases) {
    frameCheck got = validateFrame(c.f);
    EXPECT_EQ(got.reason, c.reason)
        << "verb=" << c.f.Verb << " agent=" << c.f.Agent << " url=" << c.f.CloneURL;
    EXPECT_EQ(got.dir, "");
  }
}

// A home at <root>/al beside <root>/alice and <root>/outside.
class ConfineDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.Path()).string();
    home_ = root_ + "/al";
    fs::create_directories(home_ + "/work/sub");
    fs::create_directories(root_ + "/alice");
    fs::create_directories(root_ + "/outside");
    ASSERT_TRUE(base::WriteFileAtomic(home_ + "/notes.txt", "x").has_value());
    fs::create_directory_symlink(root_ + "/outside", home_ + "/escape");
    fs::create_directory_symlink(home_ + "/work/sub", home_ + "/inner");
    fs::create_directory_symlink(home_, root_ + "/home-link");
  }
  TempDir tmp_;
  std::string root_, home_;
};

TEST_F(ConfineDir, ComparesResolvedPathComponents) {
  struct Case {
    std::string home, dir, want, err;
  };
  const std::string noHome = "dir rejected: no home dir";
  const std::string unresolved = "dir rejected: cannot resolve (must exist, no symlink escape)";
  const std::string outside = "dir rejected: not under workspace root";
  std::vector<Case> cases = {
      {home_, home_, home_, ""},
      {home_, home_ + "/", home_, ""},
      {home_, home_ + "/work", home_ + "/work", ""},
      {home_, home_ + "/inner", home_ + "/work/sub", ""},
      {home_, home_ + "/escape", "", outside},
      {home_, home_ + "/work/../..", "", outside},
      {home_, root_ + "/alice", "", outside},
      {home_, root_, "", outside},
      {home_, home_ + "/missing", "", unresolved},
      {home_, home_ + "/notes.txt", "", "dir rejected: not a directory"},
      // No path holds a NUL: cut at it, this one would name the home.
      {home_, home_ + std::string("\0x", 2), "", unresolved},
      {home_, home_ + std::string("/work\0/../../outside", 20), "", unresolved},
      // A home reached through a link is resolved too.
      {root_ + "/home-link", home_ + "/work", home_ + "/work", ""},
      {"", home_, "", noHome},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home.c_str());
    auto got = confineDir(c.dir);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.dir << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.dir;
    } else {
      ASSERT_FALSE(got.has_value()) << c.dir << " gave " << *got;
      EXPECT_EQ(got.error().What(), c.err) << c.dir;
    }
  }
}

TEST_F(ConfineDir, RelativePathIsTakenFromTheWorkingDirectory) {
  ScopedEnv home("HOME", home_.c_str());
  auto before = fs::current_path();
  fs::current_path(home_ + "/work");
  auto inside = confineDir("sub");
  auto up = confineDir("../../outside");
  fs::current_path(before);
  ASSERT_TRUE(inside.has_value()) << inside.error().What();
  EXPECT_EQ(*inside, home_ + "/work/sub");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().What(), "dir rejected: not under workspace root");
}

TEST(KillAckStatus, Table) {
  struct Case {
    int exit;
    std::string message;
    bool alive;
    std::string status, tail;
  };
  const std::string absent = "No tmux session for @ops in dev";
  std::vector<Case> cases = {
      {0, "retired", true, "failed",
       "kill exited 0 but session survives — overriding to failed (VSR-514)"},
      {0, "retired", false, "ok", "retired"},
      {1, absent, false, "ok", "already gone (idempotent): " + absent},
      {1, "tmux failed", false, "failed", "tmux failed"},
      {1, absent, true, "failed", absent},
  };
  for (const auto& c : cases) {
    killAck got = killAckStatus(c.exit, c.message, c.alive);
    EXPECT_EQ(got.status, c.status) << c.exit << " " << c.message << " " << c.alive;
    EXPECT_EQ(got.tail, c.tail) << c.exit << " " << c.message << " " << c.alive;
  }
}

TEST(SpawnPlacement, AnswerMustBeAnAbsoluteDirectory) {
  TempDir tmp;
  ScopedEnv home("HOME", "/nonexistent-home");
  std::string dir = fs::canonical(tmp.Path()).string();
  // A token whose last runs fall past the 2000-byte cut: redacted before it.
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvcHMifQ.c2lnbmF0dXJlLXBhcnQ";
  const std::string beforeJWT(1990, 'e');
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/file", "x").has_value());
  struct Case {
    seatDir answer;
    seatDir want;
  };
  std::vector<Case> cases = {
      {{dir, ""}, {dir, ""}},
      {{"", "vostrel CLI not found — cannot resolve where this agent works"},
       {"", "vostrel CLI not found — cannot resolve where this agent works"}},
      {{"", ""}, {"", "the placement resolver returned no directory"}},
      {{"work/ops", ""},
       {"", "the placement resolver returned a path that is not absolute: work/ops"}},
      {{dir + "/file", ""},
       {"", "the placement resolver returned a path that is not a directory: " + dir + "/file"}},
      {{dir + "/gone", ""},
       {"", "the placement resolver returned a path that is not a directory: " + dir + "/gone"}},
      {{"", std::string(2500, 'e')}, {"", std::string(2000, 'e')}},
      {{"", beforeJWT + jwt + " expired"}, {"", base::TruncateUTF8(beforeJWT + "[REDACTED-JWT] expired", 2000)}},
      {{"", "no seat for sk-translator in spawn-sk-translator@docs"},
       {"", "no seat for sk-translator in spawn-sk-translator@docs"}},
  };
  auto saved = seatDirFn;
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    seatDirFn = [&](const base::Context&, std::string_view agent, std::string_view channel,
                    std::string_view d) {
      asked = {std::string(agent), std::string(channel), std::string(d)};
      return c.answer;
    };
    seatDir got = spawnPlacement(base::Context::Background(), "ops", "eu.west");
    EXPECT_EQ(got.dir, c.want.dir) << c.answer.dir;
    EXPECT_EQ(got.problem, c.want.problem) << c.answer.dir;
    EXPECT_EQ(asked, (std::vector<std::string>{"ops", "eu.west", ""}));
  }
  seatDirFn = saved;
}

}  // namespace
}  // namespace vostrel::daemon
