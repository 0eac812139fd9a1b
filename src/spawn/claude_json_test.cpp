/*
 * Tests for the two edits that pre-accept the tool's first-run dialogs: marking a project folder
 * trusted in the home's .claude.json, and marking the bypass warning accepted in
 * .claude/settings.json. ClaudeJsonTest builds a private home and project folder, points HOME at
 * it, clears the config-folder setting and fixes the umask, then restores both afterwards. Each
 * test writes a starting file, or a link or chain of links to one, calls seedClaudeTrust or
 * seedBypassAccepted, and checks the bytes, mode, inode, modification time and leftover names.
 * BypassSettingTest reuses that fixture with its own path helpers.
 */
#include "spawn/claude_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "claudecode/files.h"

#include "base/files.h"
#include "base/json.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class ClaudeJsonTest : public ::testing::Test {
 protected:
  // tmp_ is declared before home_ and project_, and members are built in declaration order, so
  // both joins see a live temporary folder.
  ClaudeJsonTest() : home_(tmp_.Join("home")), project_(tmp_.Join("project")) {
    base::MkdirAll(home_).value();
    base::MkdirAll(project_).value();
  }
  std::string settings() const { return home_ + "/.claude.json"; }
  void write(const std::string& text) const {
    std::ofstream(settings()) << text;
  }
  // A missing file reads as "<missing>", so a test that expected text fails on a readable string
  // rather than throwing.
  std::string read() const { return base::ReadFile(settings()).value_or("<missing>"); }
  // Gives the file an old modification time, so a rewrite would show.
  void age() const {
    // Sets access and modification times to 1000000000 seconds; a later mtime() of exactly that
    // value shows that no rename or write reached the file.
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, settings().c_str(), times, 0), 0);
  }
  long mtime() const {
    struct stat st {};
    ::stat(settings().c_str(), &st);
    // If stat fails, st stays zeroed and this returns 0, which never equals the aged time.
    return st.st_mtim.tv_sec;
  }

  TempDir tmp_;
  std::string home_;
  std::string project_;
  // Declared after home_, so home_ already holds its path when the environment is set.
  ScopedEnv env_{"HOME", home_.c_str()};
  // No config folder unless a test names one, and the umask of most users.
  std::string savedConfigDir_ = std::exchange(claudecode::configDirSetting(), "");
  // umask returns the previous mask, kept here so the destructor can restore it; tests that need
  // another mask set it only around the call.
  mode_t savedUmask_ = ::umask(022);
  ~ClaudeJsonTest() override {
    claudecode::configDirSetting() = savedConfigDir_;
    ::umask(savedUmask_);
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // On stat failure this returns 07777, which no mode masked to 0777 can equal, so a missing file
  // fails every mode comparison. For example, 0100644 masked gives 0644.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
}

bool isLink(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so this is true for a link even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in a folder, to see that no temporary file was left behind.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code swallows failures, so a missing folder yields an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Sorted, so tests can compare against a fixed vector whatever order the folder lists in.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ClaudeJsonTest, MissingFileGetsOnlyTheFlag) {
  ASSERT_TRUE(seedClaudeTrust(project_));
  // The trust file is written compactly with no trailing newline.
  EXPECT_EQ(read(), R"({"projects":{")" + project_ + R"(":{"hasTrustDialogAccepted":true}}})");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // A new trust file is 0600 even though the fixture's umask of 022 would allow 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClaudeJsonTest, OtherMembersKeepTheirValues) {
  // 9007199254740993 is one more than 2^53, which a double would round, so its survival shows
  // integers are kept exactly.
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
  // Each wrong shape is replaced rather than refused: an empty file is treated as an empty object,
  // and a non-object "projects", a non-object entry or a string "true" flag is overwritten.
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
  // Spaced text with a trailing newline: any rewrite would reformat it, so byte equality together
  // with the unchanged mtime proves the file was left alone.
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
  // Each text is copied into a std::string; deep.c_str() keeps the braced list all const char*.
  for (const std::string text : {"not json {", "[1,2]", "\"s\"", "42", "null", "{\"a\":1} trailing",
                                 "{\"numStartups\":1e400}", "{\"n\":-1e400,\"projects\":{}}",
                                 "{\"name\":\"caf\xe9\"}", deep.c_str()}) {
    write(text);
    auto st = seedClaudeTrust(project_);
    // Messages are cut to 20 characters so the deep case doesn't flood the output.
    ASSERT_FALSE(st) << text.substr(0, 20);
    // The message names the settings path and wraps the parser's reason in parentheses.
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
  // The key is the link's resolved target, not the path the caller passed.
  EXPECT_TRUE(doc["projects"].contains(project_));
  EXPECT_FALSE(doc["projects"].contains(link));
}

// The trust file where Claude Code keeps it: the config folder when one is
// set, the file a link names, with the permissions it had.
TEST_F(ClaudeJsonTest, TrustFileWhereClaudeCodeKeepsIt) {
  enum class Place { Home, Link, ConfigFolder };
  struct Case {
    const char* name;
    Place place;
    std::optional<mode_t> before;  // nullopt: no file
    mode_t after;
  };
  // A new file in the config folder is 0600; an existing file keeps its mode whatever it was.
  const Case cases[] = {
      {"existing file keeps its mode", Place::Home, 0644, 0644},
      {"existing private file", Place::Home, 0600, 0600},
      {"through a link, to the file it names", Place::Link, 0640, 0640},
      {"config folder, new file", Place::ConfigFolder, std::nullopt, 0600},
      {"config folder, existing file", Place::ConfigFolder, 0644, 0644},
  };
  const std::string inHome = home_ + "/.claude.json";
  for (const auto& c : cases) {
    // Cases share these folders and the home file, so each case removes what the previous one
    // left.
    std::filesystem::remove_all(tmp_.Join("dots"));
    std::filesystem::remove_all(tmp_.Join("config"));
    std::filesystem::remove(inHome);
    claudecode::configDirSetting() = c.place == Place::ConfigFolder ? tmp_.Join("config") : "";
    std::string file = inHome;
    if (c.place == Place::Link) {
      base::MkdirAll(tmp_.Join("dots")).value();
      file = tmp_.Join("dots/claude.json");
      // The relative link resolves from the home folder, so ../dots reaches tmp_/dots/claude.json.
      ASSERT_EQ(::symlink("../dots/claude.json", inHome.c_str()), 0);
    } else if (c.place == Place::ConfigFolder) {
      file = tmp_.Join("config/.claude.json");
    }
    if (c.before) {
      base::MkdirAll(base::DirName(file)).value();
      std::ofstream(file) << R"({"numStartups":3})";
      ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(seedClaudeTrust(project_)) << c.name;
    // value_or turns a missing or unparseable file into an empty Json, so the flag check below
    // fails instead of throwing.
    auto doc = base::ParseJson(base::ReadFile(file).value_or("")).value_or(base::Json());
    EXPECT_EQ(doc["projects"][project_]["hasTrustDialogAccepted"], true) << c.name;
    if (c.before) {
      EXPECT_EQ(doc["numStartups"], 3) << c.name;
    }
    EXPECT_EQ(modeOf(file), c.after) << c.name;
    // Only the settings file remains in its folder, so the temporary file used for the swap was
    // renamed or removed.
    EXPECT_EQ(namesIn(base::DirName(file)), std::vector<std::string>{base::BaseName(file)}) << c.name;
    if (c.place == Place::Link) {
      EXPECT_TRUE(isLink(inHome)) << c.name;
    }
    if (c.place == Place::ConfigFolder) {
      // With a config folder set, the home copy is never created.
      EXPECT_FALSE(base::PathExists(inHome)) << c.name;
    }
  }
}

// A file the user does not own, or has made read-only, is never replaced:
// a rename over it would succeed in a folder the user may write, taking
// another user's file or undoing the user's own choice. Whether the path is
// the file itself or a link to it (a dotfiles checkout), it is left as it
// was and the edit fails with the reason, which the launch passes on as a
// warning. The owner is judged against this process's effective user and
// the write permission by the owner's mode bits, so root is held to them too.
TEST_F(ClaudeJsonTest, FilesTheUserMayNotReplaceAreLeftUntouched) {
  struct Edit {
    const char* who;
    std::string inHome;  // the settings path under the home
    // A plain function pointer; the capture-free lambdas below convert to it, letting one loop
    // drive both edits.
    base::Status (*seed)(const std::string&);
  };
  const Edit edits[] = {
      {"seedClaudeTrust", home_ + "/.claude.json", [](const std::string& d) { return seedClaudeTrust(d); }},
      {"seedBypassAccepted", home_ + "/.claude/settings.json", [](const std::string&) { return seedBypassAccepted(); }},
  };
  struct Case {
    const char* name;
    bool throughLink;
    mode_t mode;
    // kSelf is the largest uid_t value and means "leave the owner as it is".
    uid_t owner;  // kSelf: this process's effective user
    std::string why;
  };
  constexpr uid_t kSelf = static_cast<uid_t>(-1);
  // Any uid other than the effective one serves; 65533 is chosen only when the process itself runs
  // as 65534.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  // 0464 lets the group write but not the owner, so it still counts as read-only: only the owner's
  // bits are judged.
  const Case cases[] = {
      {"a read-only file behind a link", true, 0444, kSelf, "is read-only"},
      {"a file only its group may write, behind a link", true, 0464, kSelf, "is read-only"},
      {"another user's file behind a link", true, 0666, other, "belongs to another user"},
      {"a read-only file", false, 0400, kSelf, "is read-only"},
      {"another user's file", false, 0644, other, "belongs to another user"},
  };
  const std::string text = R"({"numStartups":3})";
  for (const auto& e : edits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.who) + ": " + c.name);
      std::filesystem::remove_all(tmp_.Join("dots"));
      // Removing the whole home clears both edits' files between cases.
      std::filesystem::remove_all(home_);
      base::MkdirAll(base::DirName(e.inHome)).value();
      std::string file = e.inHome;
      if (c.throughLink) {
        base::MkdirAll(tmp_.Join("dots")).value();
        file = tmp_.Join("dots/settings");
        ASSERT_EQ(::symlink(file.c_str(), e.inHome.c_str()), 0);
      }
      std::ofstream(file) << text;
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      if (c.owner != kSelf) {
        // A gid of -1 leaves the group unchanged.
        ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
      }
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);

      auto st = e.seed(project_);
      ASSERT_FALSE(st);
      // The message names the file at the end of the link, not the path under the home.
      EXPECT_EQ(st.error().What(), std::string(e.who) + ": " + file + " " + c.why + " \u2014 not overwriting");
      EXPECT_EQ(base::ReadFile(file).value_or("<missing>"), text);
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      // The same inode, owner and mode prove the file was not replaced by a rename over it.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(namesIn(base::DirName(file)), std::vector<std::string>{base::BaseName(file)});
      if (c.throughLink) {
        EXPECT_TRUE(isLink(e.inHome));
      }
    }
  }
}

// Nothing to write, nothing to refuse: a read-only file that already holds
// the flag is fine as it is.
TEST_F(ClaudeJsonTest, AReadOnlyFileThatHoldsTheFlagIsFine) {
  write(R"({"projects":{")" + project_ + R"(":{"hasTrustDialogAccepted":true}}})");
  ASSERT_EQ(::chmod(settings().c_str(), 0444), 0);
  // The flag is already set, so no write is attempted and the read-only mode never matters.
  EXPECT_TRUE(seedClaudeTrust(project_));
}

TEST_F(ClaudeJsonTest, EmptyDirFails) {
  auto st = seedClaudeTrust("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "seedClaudeTrust: empty dir");
  // An empty dir fails before any file is created.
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
    // Each thread seeds a different folder; the jthreads join when the block ends, before the file
    // is read.
    for (const auto& d : dirs) threads.emplace_back([&d] { EXPECT_TRUE(seedClaudeTrust(d)); });
  }
  auto doc = base::ParseJson(read()).value();
  // All eight keys present shows that no edit overwrote another's read-modify-write.
  for (const auto& d : dirs) EXPECT_EQ(doc["projects"][d]["hasTrustDialogAccepted"], true) << d;
}

// ~/.claude/settings.json: the Bypass Permissions warning accepted.
class BypassSettingTest : public ClaudeJsonTest {
 protected:
  std::string path() const { return home_ + "/.claude/settings.json"; }
  void put(const std::string& text) const {
    // Creates .claude first, since the settings file lives inside it.
    base::MkdirAll(home_ + "/.claude").value();
    std::ofstream(path()) << text;
  }
  std::string got() const { return base::ReadFile(path()).value_or("<missing>"); }
};

// Where the file is, and how it was left: Claude Code's own folder (the
// config folder when one is set), the file a link names (the link stays),
// the file's permissions kept, a new file as Claude Code creates it.
TEST_F(BypassSettingTest, FlagMergedIntoTheFileWhole) {
  enum class Place {
    Home,          // ~/.claude/settings.json
    Link,          // a relative link to dots/settings.json
    LinkChain,     // an absolute link to a relative link to dots/settings.json
    DanglingLink,  // a link to dots/settings.json, not there yet
    ConfigFolder,  // CLAUDE_CONFIG_DIR set: config/settings.json
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file (nor folder)
    std::string after;
    Place place = Place::Home;
    mode_t modeBefore = 0644;
    mode_t modeAfter = 0644;
    mode_t umask = 022;
  };
  // Unlike the trust file, this file is pretty-printed with two-space indents and a trailing
  // newline.
  const std::string flagOnly = "{\n  \"skipDangerousModePermissionPrompt\": true\n}\n";
  const std::string theme = R"({"theme":"dark"})";
  const std::string themeAfter = "{\n  \"theme\": \"dark\",\n  \"skipDangerousModePermissionPrompt\": true\n}\n";
  // New files get 0666 less the umask: 022 gives 0644, 002 gives 0664 and 077 gives 0600. Existing
  // files keep their mode even under 077.
  const Case cases[] = {
      {"no file", std::nullopt, flagOnly},
      {"no file, another umask", std::nullopt, flagOnly, Place::Home, 0, 0664, 002},
      {"no file, a private umask", std::nullopt, flagOnly, Place::Home, 0, 0600, 077},
      {"empty file", "", flagOnly},
      {"other members keep their values and order",
       R"j({"model":"opus","permissions":{"allow":["Bash(ls)"],"deny":[]},"env":{"A":"1"},"n":9007199254740993})j",
       "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n    \"deny\": []\n  "
       "},\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"n\": 9007199254740993,\n  \"skipDangerousModePermissionPrompt\": "
       "true\n}\n"},
      {"flag false", R"({"skipDangerousModePermissionPrompt":false,"z":1})",
       "{\n  \"skipDangerousModePermissionPrompt\": true,\n  \"z\": 1\n}\n"},
      {"flag of another type", R"({"skipDangerousModePermissionPrompt":"yes"})", flagOnly},
      {"a private file stays private", theme, themeAfter, Place::Home, 0600, 0600},
      {"a group-readable file stays so", theme, themeAfter, Place::Home, 0640, 0640, 077},
      {"through a link", theme, themeAfter, Place::Link, 0640, 0640},
      {"through a chain of links", theme, themeAfter, Place::LinkChain, 0600, 0600},
      {"a link to a file not there yet", std::nullopt, flagOnly, Place::DanglingLink, 0, 0644},
      {"config folder, no file", std::nullopt, flagOnly, Place::ConfigFolder, 0, 0644},
      {"config folder, existing file", theme, themeAfter, Place::ConfigFolder, 0600, 0600},
  };
  const std::string dots = tmp_.Join("dots");
  const std::string links = tmp_.Join("links");
  const std::string config = tmp_.Join("config");
  for (const auto& c : cases) {
    for (const auto& d : {home_ + "/.claude", dots, links, config}) std::filesystem::remove_all(d);
    claudecode::configDirSetting() = c.place == Place::ConfigFolder ? config : "";
    std::string file = path();
    std::string linkTo;  // what the settings path links to
    switch (c.place) {
      case Place::Home:
        break;
      case Place::Link:
      case Place::DanglingLink:
        // Resolved from home_/.claude, the two ".." steps lead to tmp_/dots/settings.json.
        linkTo = "../../dots/settings.json";
        file = dots + "/settings.json";
        break;
      case Place::LinkChain:
        base::MkdirAll(links).value();
        // b is relative to links/, so ../dots reaches the same tmp_/dots/settings.json.
        ASSERT_EQ(::symlink("../dots/settings.json", (links + "/b").c_str()), 0);
        ASSERT_EQ(::symlink("b", (links + "/a").c_str()), 0);
        // An absolute link to a, which links to b, which links to the file.
        linkTo = links + "/a";
        file = dots + "/settings.json";
        break;
      case Place::ConfigFolder:
        file = config + "/settings.json";
        break;
    }
    if (!linkTo.empty()) {
      base::MkdirAll(home_ + "/.claude").value();
      // dots always exists, so the dangling case's target folder is there to write in.
      base::MkdirAll(dots).value();
      ASSERT_EQ(::symlink(linkTo.c_str(), path().c_str()), 0) << c.name;
    }
    if (c.before) {
      base::MkdirAll(base::DirName(file)).value();
      std::ofstream(file) << *c.before;
      ASSERT_EQ(::chmod(file.c_str(), c.modeBefore), 0) << c.name;
    }
    ::umask(c.umask);
    auto st = seedBypassAccepted();
    ::umask(022);
    ASSERT_TRUE(st) << c.name << ": " << st.error().What();
    EXPECT_EQ(base::ReadFile(file).value_or("<missing>"), c.after) << c.name;
    EXPECT_EQ(modeOf(file), c.modeAfter) << c.name;
    EXPECT_EQ(namesIn(base::DirName(file)), std::vector<std::string>{"settings.json"}) << c.name;
    if (!linkTo.empty()) {
      ASSERT_TRUE(isLink(path())) << c.name;
      // The link keeps its exact text, so the file at its end was written, not the link replaced.
      EXPECT_EQ(std::filesystem::read_symlink(path()).string(), linkTo) << c.name;
    }
    if (c.place == Place::ConfigFolder) {
      EXPECT_FALSE(base::PathExists(home_ + "/.claude")) << c.name;
    }
  }
  // The bypass edit never creates the home's .claude.json.
  EXPECT_FALSE(base::PathExists(settings())) << "the trust file is another file";
}

// A path that leads nowhere a file can be written is left as it is.
TEST_F(BypassSettingTest, LinksThatLeadNowhereAreLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name in links/, target
    std::string settingsTo;                                  // what settings.json links to
    std::string error;                                       // the error's end
  };
  const std::string links = tmp_.Join("links");
  std::vector<std::pair<std::string, std::string>> long_chain;
  // l0 through l39 each point to the next; with l40 and settings.json itself the chain is 42
  // links, beyond the 40 allowed.
  for (int i = 0; i < 40; ++i) long_chain.emplace_back("l" + std::to_string(i), "l" + std::to_string(i + 1));
  long_chain.emplace_back("l40", "../dots/settings.json");
  const Case cases[] = {
      {"a loop", {{"a", "b"}, {"b", "a"}}, links + "/a", "symbolic links \u2014 not overwriting"},
      {"a chain too long", long_chain, links + "/l0", "symbolic links \u2014 not overwriting"},
      {"a folder", {}, tmp_.Join("dots"), "is not a regular file \u2014 not overwriting"},
      {"a folder that is not there", {}, tmp_.Join("nowhere/settings.json"), ""},
  };
  for (const auto& c : cases) {
    for (const auto& d : {home_ + "/.claude", links, tmp_.Join("dots")}) std::filesystem::remove_all(d);
    base::MkdirAll(links).value();
    base::MkdirAll(tmp_.Join("dots")).value();
    base::MkdirAll(home_ + "/.claude").value();
    for (const auto& [name, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), (links + "/" + name).c_str()), 0);
    ASSERT_EQ(::symlink(c.settingsTo.c_str(), path().c_str()), 0);
    auto st = seedBypassAccepted();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().What().starts_with("seedBypassAccepted: ")) << st.error().What();
    EXPECT_TRUE(st.error().What().ends_with(c.error)) << st.error().What();
    EXPECT_TRUE(isLink(path())) << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(path()).string(), c.settingsTo) << c.name;
    // Neither the link's folder nor dots gains a file, not even a temporary one.
    EXPECT_EQ(namesIn(home_ + "/.claude"), std::vector<std::string>{"settings.json"}) << c.name;
    EXPECT_TRUE(namesIn(tmp_.Join("dots")).empty()) << c.name;
  }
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
