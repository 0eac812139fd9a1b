#include "spawn/claude_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class ClaudeJsonTest : public ::testing::Test {
 protected:
  ClaudeJsonTest() : home_(tmp_.Join("home")), project_(tmp_.Join("project")) {
    base::MkdirAll(home_).value();
    base::MkdirAll(project_).value();
  }
  std::string settings() const { return home_ + "/.claude.json"; }
  void write(const std::string& text) const {
    std::ofstream(settings()) << text;
  }
  std::string read() const { return base::ReadFile(settings()).value_or("<missing>"); }
  // Gives the file an old modification time, so a rewrite would show.
  void age() const {
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, settings().c_str(), times, 0), 0);
  }
  long mtime() const {
    struct stat st {};
    ::stat(settings().c_str(), &st);
    return st.st_mtim.tv_sec;
  }

  TempDir tmp_;
  std::string home_;
  std::string project_;
  ScopedEnv env_{"HOME", home_.c_str()};
};

TEST_F(ClaudeJsonTest, MissingFileGetsOnlyTheFlag) {
  ASSERT_TRUE(seedClaudeTrust(project_));
  EXPECT_EQ(read(), R"({"projects":{")" + project_ + R"(":{"hasTrustDialogAccepted":true}}})");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClaudeJsonTest, OtherMembersKeepTheirValues) {
  write(R"({"zeta":9007199254740993,"numStartups":3,"projects":{"/other":{"allowedTools":["a"],)"
        R"("hasTrustDialogAccepted":false},")" +
        project_ + R"(":{"history":[1,2],"hasTrustDialogAccepted":false}},"alpha":{"b":-1.5,"a":null},"u":"\u00e9"})");
  ASSERT_TRUE(seedClaudeTrust(project_));
  EXPECT_EQ(read(), R"({"alpha":{"a":null,"b":-1.5},"numStartups":3,"projects":{"/other":{"allowedTools":["a"],)"
                    R"("hasTrustDialogAccepted":false},")" +
                        project_ + R"(":{"hasTrustDialogAccepted":true,"history":[1,2]}},"u":"é","zeta":9007199254740993})");
}

TEST_F(ClaudeJsonTest, WrongShapesAreReplaced) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string flag = R"({"hasTrustDialogAccepted":true})";
  const Case cases[] = {
      {"", R"({"projects":{")" + project_ + "\":" + flag + "}}"},
      {R"({"projects":[1]})", R"({"projects":{")" + project_ + "\":" + flag + "}}"},
      {R"({"projects":{")" + project_ + R"(":"yes"}})", R"({"projects":{")" + project_ + "\":" + flag + "}}"},
      {R"({"projects":{")" + project_ + R"(":{"hasTrustDialogAccepted":"true"}}})",
       R"({"projects":{")" + project_ + "\":" + flag + "}}"},
  };
  for (const auto& c : cases) {
    write(c.before);
    ASSERT_TRUE(seedClaudeTrust(project_)) << c.before;
    EXPECT_EQ(read(), c.after) << c.before;
  }
}

TEST_F(ClaudeJsonTest, AlreadyTrustedIsNotRewritten) {
  const std::string text = "{ \"projects\": { \"" + project_ + "\": { \"hasTrustDialogAccepted\": true } } }\n";
  write(text);
  age();
  ASSERT_TRUE(seedClaudeTrust(project_));
  EXPECT_EQ(read(), text);
  EXPECT_EQ(mtime(), 1000000000);
}

TEST_F(ClaudeJsonTest, NonObjectsAreNeverOverwritten) {
  // A number too large for a double, a byte that is not UTF-8 or nesting
  // without end makes the file unreadable as JSON, never an end of the program.
  const std::string deep = R"({"a":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  for (const std::string text : {"not json {", "[1,2]", "\"s\"", "42", "null", "{\"a\":1} trailing",
                                 "{\"numStartups\":1e400}", "{\"n\":-1e400,\"projects\":{}}",
                                 "{\"name\":\"caf\xe9\"}", deep.c_str()}) {
    write(text);
    auto st = seedClaudeTrust(project_);
    ASSERT_FALSE(st) << text.substr(0, 20);
    EXPECT_TRUE(st.error().What().starts_with("seedClaudeTrust: " + settings() + " is present but unparseable ("))
        << st.error().What();
    EXPECT_TRUE(st.error().What().ends_with(") — not overwriting")) << st.error().What();
    EXPECT_TRUE(read() == text) << text.substr(0, 20);
  }
}

TEST_F(ClaudeJsonTest, SymlinkedDirectoryIsKeyedByItsTarget) {
  std::string link = tmp_.Join("link");
  ASSERT_EQ(::symlink(project_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(seedClaudeTrust(link));
  auto doc = base::ParseJson(read()).value();
  EXPECT_TRUE(doc["projects"].contains(project_));
  EXPECT_FALSE(doc["projects"].contains(link));
}

TEST_F(ClaudeJsonTest, EmptyDirFails) {
  auto st = seedClaudeTrust("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "seedClaudeTrust: empty dir");
  EXPECT_FALSE(base::PathExists(settings()));
}

TEST_F(ClaudeJsonTest, ConcurrentEditsAreAllKept) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 8; ++i) {
    dirs.push_back(tmp_.Join("p" + std::to_string(i)));
    base::MkdirAll(dirs.back()).value();
  }
  {
    std::vector<std::jthread> threads;
    for (const auto& d : dirs) threads.emplace_back([&d] { EXPECT_TRUE(seedClaudeTrust(d)); });
  }
  auto doc = base::ParseJson(read()).value();
  for (const auto& d : dirs) EXPECT_EQ(doc["projects"][d]["hasTrustDialogAccepted"], true) << d;
}

// ~/.claude/settings.json: the Bypass Permissions warning accepted.
class BypassSettingTest : public ClaudeJsonTest {
 protected:
  std::string path() const { return home_ + "/.claude/settings.json"; }
  void put(const std::string& text) const {
    base::MkdirAll(home_ + "/.claude").value();
    std::ofstream(path()) << text;
  }
  std::string got() const { return base::ReadFile(path()).value_or("<missing>"); }
};

TEST_F(BypassSettingTest, FlagMergedIntoTheFileWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file (nor folder)
    std::string after;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "{\n  \"skipDangerousModePermissionPrompt\": true\n}\n"},
      {"empty file", "", "{\n  \"skipDangerousModePermissionPrompt\": true\n}\n"},
      {"other members keep their values and order",
       R"j({"model":"opus","permissions":{"allow":["Bash(ls)"],"deny":[]},"env":{"A":"1"},"n":9007199254740993})j",
       "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n    \"deny\": []\n  "
       "},\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"n\": 9007199254740993,\n  \"skipDangerousModePermissionPrompt\": "
       "true\n}\n"},
      {"flag false", R"({"skipDangerousModePermissionPrompt":false,"z":1})",
       "{\n  \"skipDangerousModePermissionPrompt\": true,\n  \"z\": 1\n}\n"},
      {"flag of another type", R"({"skipDangerousModePermissionPrompt":"yes"})",
       "{\n  \"skipDangerousModePermissionPrompt\": true\n}\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_ + "/.claude");
    if (c.before) put(*c.before);
    ASSERT_TRUE(seedBypassAccepted()) << c.name;
    EXPECT_EQ(got(), c.after) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
  EXPECT_FALSE(base::PathExists(settings())) << "the trust file is another file";
}

TEST_F(BypassSettingTest, AlreadyAcceptedIsNotRewritten) {
  const std::string text = "{ \"skipDangerousModePermissionPrompt\": true, \"theme\": \"dark\" }";
  put(text);
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  ASSERT_TRUE(seedBypassAccepted());
  EXPECT_EQ(got(), text);
  struct stat st {};
  ::stat(path().c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(BypassSettingTest, NonObjectsAreNeverOverwritten) {
  for (const std::string text : {"not json {", "[1,2]", "\"s\"", "42", "null", "{\"a\":1} trailing",
                                 "{\"n\":1e400}", "{\"model\":\"opus\",}"}) {
    put(text);
    auto st = seedBypassAccepted();
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().What().starts_with("seedBypassAccepted: " + path() + " is present but unparseable ("))
        << st.error().What();
    EXPECT_TRUE(st.error().What().ends_with(") — not overwriting")) << st.error().What();
    EXPECT_EQ(got(), text);
  }
}

}  // namespace
}  // namespace vostrel::spawn
