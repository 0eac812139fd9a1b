// Attachments of post_channel uploaded to the in-process service.
#include "proxy/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "claudecode/files.h"
#include "mcp/server.h"
#include "proxy/credentials.h"
#include "testing/fake_service.h"
#include "testing/home.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace vostrel::proxy {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Root passes over a folder's mode, where the proxy runs as the user it
// serves: while alive, this thread sets aside the rights that do so, and a
// folder without read or search permission is one for root too.
class ModesBindThisThread {
 public:
  ModesBindThisThread() {
#if defined(__linux__)
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
#endif
  }
  ~ModesBindThisThread() {
#if defined(__linux__)
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
#endif
  }
  ModesBindThisThread(const ModesBindThisThread&) = delete;
  ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;

 private:
#if defined(__linux__)
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
#endif
};

class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(savedCwd_, sizeof savedCwd_), nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    svc.Handle("POST", "/api/files", [this](const testing::RecordedRequest&) {
      return testing::Reply(200, fmt::format(R"({{"id":"f_{:012d}"}})", ++uploads));
    });
  }
  void TearDown() override { ASSERT_EQ(::chdir(savedCwd_), 0); }

  void write(const std::string& name, std::size_t size, char fill = 'x') {
    std::ofstream(dir.Path() + "/" + name, std::ios::binary) << std::string(size, fill);
  }
  // post_channel arguments naming these entries.
  static Json post(Json files) { return Json{{"text", "see"}, {"attach", {{"files", std::move(files)}}}}; }
  std::optional<Json> resolve(Json& args, const std::string& bearer = "tok") {
    return resolveAttachFiles(base::Context::Background(), client, svc.BaseURL(), [&] {
      ++bearerReads;
      return bearer;
    }, args);
  }

  // Attaches entry alone: uploaded with the bytes data when rule is empty,
  // else refused by rule with nothing uploaded.
  void expectAttached(const std::string& entry, const std::string& rule, const std::string& data) {
    std::size_t before = svc.Requests("/api/files").size();
    Json args = post({entry});
    auto r = resolve(args);
    if (rule.empty()) {
      EXPECT_EQ(r, std::nullopt);
      auto reqs = svc.Requests("/api/files");
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().parts.at(0).data, data);
    } else {
      EXPECT_EQ(r, mcp::TextResult("attach.files: failed to upload " + base::Quote(entry) + ": " + rule, true));
      EXPECT_EQ(svc.Requests("/api/files").size(), before);
    }
  }

  testing::TestHome home;
  testing::TempDir dir;
  testing::FakeService svc;
  base::RestClient client{restTimeout};
  std::atomic<int> uploads{0};
  int bearerReads = 0;
  testing::LogCapture log;

 private:
  char savedCwd_[4096];
};

TEST_F(Attachments, LocalPathsBecomeFileIdsAndIdsStayAsTheyAre) {
  write("notes.md", 5, 'n');
  Json args = post({"f_abcdefghijkl", " ./notes.md ", ""});

  EXPECT_EQ(resolve(args), std::nullopt);

  EXPECT_EQ(args, post({"f_abcdefghijkl", "f_000000000001"}));
  auto reqs = svc.Requests("/api/files");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_THAT(reqs[0].Header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(reqs[0].parts.size(), 1u);
  EXPECT_EQ(reqs[0].parts[0].name, "file");
  EXPECT_EQ(reqs[0].parts[0].filename, "notes.md");
  EXPECT_EQ(reqs[0].parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(reqs[0].parts[0].data, "nnnnn");
  EXPECT_EQ(bearerReads, 1);
  EXPECT_THAT(log.Lines(), ElementsAre("[vostrel-proxy] uploaded ./notes.md -> f_000000000001\n"));
}

TEST_F(Attachments, PathsAndSizes) {
  write("five-mib", kMaxAttachmentBytes);
  write("five-mib-and-one", kMaxAttachmentBytes + 1);
  ASSERT_EQ(::mkdir((dir.Path() + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir.Path() + "/pipe").c_str(), 0600), 0);
  write("a\nb.txt", 3);
  // Secrets in the home, and what leads there from the working folder.
  const std::string auth = home.WriteAuth({.accessToken = "deployer-secret"});
  const std::string key = home.Write(".ssh/id_ed25519", "ssh-secret");
  const std::string claude = home.Write(".claude/.credentials.json", "claude-secret");
  const std::string beside = home.Write(".sshx/id", "abc");
  ASSERT_EQ(::symlink(auth.c_str(), (dir.Path() + "/creds").c_str()), 0);
  ASSERT_EQ(::symlink(home.Join(".ssh").c_str(), (dir.Path() + "/keys").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir.Path() + "/zeros").c_str()), 0);
  // The same key by way of the root, from the working folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string up;
  for (char c : std::string_view(cwd).substr(1)) up += c == '/' ? "../" : "";
  const std::string dotdot = "../" + up + key.substr(1);
  const std::string homeRule = "refused: files in the vostrel home (~/.vostrel) are never attached";
  const std::string sshRule = "refused: files in ~/.ssh are never attached";
  const std::string kernelRule = "refused: files under /proc, /sys and /dev are never attached";
  auto refused = [](const std::string& entry, const std::string& rule) {
    return "attach.files: failed to upload " + base::Quote(entry) + ": " + rule;
  };

  struct Case {
    const char* name;
    Json entry;
    std::string refusal;  // empty: uploaded
  } cases[] = {
      {"the deployer's tokens, by absolute path", auth, refused(auth, homeRule)},
      {"the deployer's tokens, by a link in the working folder", "creds", refused("creds", homeRule)},
      {"an SSH key", key, refused(key, sshRule)},
      {"an SSH key, up to the root and down again", dotdot, refused(dotdot, sshRule)},
      {"an SSH key, through a linked folder", "keys/id_ed25519", refused("keys/id_ed25519", sshRule)},
      {"Claude Code's credentials", claude,
       refused(claude, "refused: Claude Code's credential file is never attached")},
      {"a device, by a link", "zeros", refused("zeros", kernelRule)},
      {"a device", "/dev/null", refused("/dev/null", kernelRule)},
      {"a file beside the refused folders", beside, ""},
      {"exactly the limit", "five-mib", ""},
      {"one byte more", "five-mib-and-one",
       R"(attach.files: failed to upload "five-mib-and-one": file too large (5242881 bytes; max 5242880))"},
      {"an id-shaped name in upper case is a path", "F_ABCDEFGHIJKL",
       R"(attach.files: failed to upload "F_ABCDEFGHIJKL": file not found: F_ABCDEFGHIJKL)"},
      {"an absolute path that is not there", "/nonexistent/x.md",
       R"(attach.files: failed to upload "/nonexistent/x.md": file not found: /nonexistent/x.md)"},
      {"a directory", "folder", R"(attach.files: failed to upload "folder": not a regular file: folder)"},
      {"a named pipe, which must not block", "pipe",
       R"(attach.files: failed to upload "pipe": not a regular file: pipe)"},
      {"a name with a line break", "a\nb.txt", ""},
      {"a number", 42, "attach.files entries must be strings (got number)"},
      {"an object", Json{{"path", "x"}}, "attach.files entries must be strings (got object)"},
      {"null", nullptr, "attach.files entries must be strings (got null)"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  struct stat proc {};
  if (::stat("/proc/self/environ", &proc) == 0) {
    all.push_back({"the proxy's environment", "/proc/self/environ", refused("/proc/self/environ", kernelRule)});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    std::size_t before = svc.Requests("/api/files").size();
    Json args = post(Json::array({c.entry}));
    auto r = resolve(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r, std::nullopt);
      auto reqs = svc.Requests("/api/files");
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(args["attach"]["files"].size(), 1u);
      EXPECT_EQ(reqs.back().parts.at(0).data.size(), c.entry == "five-mib" ? kMaxAttachmentBytes : 3u);
    } else {
      EXPECT_EQ(r, mcp::TextResult(c.refusal, true));
      EXPECT_EQ(svc.Requests("/api/files").size(), before);
    }
  }
  // The file name cannot break the part's headers.
  EXPECT_EQ(svc.Requests("/api/files").back().parts.at(0).filename, "a%0Ab.txt");
}

// With CLAUDE_CONFIG_DIR set, Claude Code keeps its login in that folder;
// one made before, in ~/.claude, is refused still.
TEST_F(Attachments, ClaudeCodesCredentialsInItsConfigFolderAreRefused) {
  const std::string inConfig = home.Write("cc-config/.credentials.json", "claude-secret");
  const std::string inHome = home.Write(".claude/.credentials.json", "older-secret");
  const std::string beside = home.Write("cc-config/settings.json", "{}");
  const std::string saved = std::exchange(claudecode::configDirSetting(), home.Join("cc-config"));
  const std::string rule = "refused: Claude Code's credential file is never attached";
  for (const auto& [path, refusal] :
       {std::pair{inConfig, rule}, std::pair{inHome, rule}, std::pair{beside, std::string()}}) {
    SCOPED_TRACE(path);
    Json args = post(Json::array({path}));
    auto r = resolve(args);
    if (refusal.empty()) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      EXPECT_EQ(r, mcp::TextResult("attach.files: failed to upload " + base::Quote(path) + ": " + refusal, true));
    }
  }
  claudecode::configDirSetting() = saved;
}

// A hard link is the file itself under another name, made anywhere on the
// same file system without any special right: a link to a file in a refused
// folder is refused by that folder's rule, however deep in the folder the
// file sits and wherever the link is. A file with several names elsewhere
// still goes up.
TEST_F(Attachments, HardLinksToRefusedFilesAreRefused) {
  testing::TempDir productHome;
  testing::ScopedEnv vostrelHome("VOSTREL_HOME", productHome.Path().c_str());
  const std::string productAuth = productHome.Join("auth.json");
  std::ofstream(productAuth) << R"({"tokens":{"access_token":"product-home-secret"}})";
  const std::string auth = home.WriteAuth({.accessToken = "deployer-secret"});
  const std::string agent = home.WriteAgentCredential({.handle = "ada", .jwt = "agent-secret"});
  const std::string deep = home.Write(".vostrel/a/b/c/token", "deep-secret");
  const std::string key = home.Write(".ssh/id_ed25519", "ssh-secret");
  const std::string shared = dir.Join("shared.md");
  write("shared.md", 3);
  const std::string homeRule = "refused: files in the vostrel home (~/.vostrel) are never attached";
  const std::string sshRule = "refused: files in ~/.ssh are never attached";

  struct Case {
    const char* name;
    std::string target;  // the file linked to
    std::string entry;   // the link, in the working folder
    std::string rule;    // empty: uploaded
  } cases[] = {
      {"the deployer's tokens", auth, "notes.txt", homeRule},
      {"an agent's credential, one folder down", agent, "agent.txt", homeRule},
      {"a file three folders down", deep, "deep.txt", homeRule},
      {"an SSH key", key, "key.txt", sshRule},
      {"the tokens in VOSTREL_HOME", productAuth, "product.txt", homeRule},
      {"an ordinary file with a second name", shared, "shared-too.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::link(c.target.c_str(), dir.Join(c.entry).c_str()), 0) << std::strerror(errno);
    expectAttached(c.entry, c.rule, "xxx");
  }
  for (const auto& r : svc.Requests("/api/files")) EXPECT_THAT(r.parts.at(0).data, Not(HasSubstr("secret")));
}

// The look for other names reads a bounded number of entries; one cut short
// cannot rule the file out, so the file is refused then, whatever its number
// of names, and the refusal says why rather than naming a folder the file
// was never found in.
TEST_F(Attachments, ASearchForOtherNamesCutShortRefuses) {
  struct SavedCap {
    std::size_t cap = otherNamesSearchCap;
    ~SavedCap() { otherNamesSearchCap = cap; }
  } saved;
  for (int i = 0; i < 6; ++i) home.Write(".ssh/key" + std::to_string(i), "ssh-secret");
  write("single.md", 3);
  write("linked.md", 3);
  ASSERT_EQ(::link(dir.Join("linked.md").c_str(), dir.Join("linked-too.md").c_str()), 0) << std::strerror(errno);
  auto cut = [&](const std::string& entry) {
    return "attach.files: failed to upload " + base::Quote(entry) +
           ": refused: the search for other names of this file in " + home.Join(".ssh") +
           " stopped at its limit of 5 entries";
  };

  struct Case {
    std::size_t cap;
    std::string entry;
    std::string refusal;  // empty: uploaded
  } cases[] = {
      {5, "linked.md", cut("linked.md")},
      {5, "single.md", cut("single.md")},
      {100, "linked.md", ""},
      {100, "single.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " with a cap of " + std::to_string(c.cap));
    otherNamesSearchCap = c.cap;
    std::size_t before = svc.Requests("/api/files").size();
    Json args = post({c.entry});
    auto r = resolve(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r, std::nullopt);
      EXPECT_EQ(svc.Requests("/api/files").size(), before + 1);
    } else {
      EXPECT_EQ(r, mcp::TextResult(c.refusal, true));
      EXPECT_EQ(svc.Requests("/api/files").size(), before);
    }
  }
}

// A dotfiles manager keeps the real key elsewhere and leaves a symbolic link
// in ~/.ssh: the file a link in a refused folder leads to is refused by its
// own path too, however the link is written and whether it names the file or
// a folder above it. A link that leads nowhere keeps nothing out.
TEST_F(Attachments, FilesThatLinksInRefusedFoldersLeadToAreRefused) {
  testing::TempDir dots;
  const std::string sshRule = "refused: files in ~/.ssh are never attached";
  const std::string homeRule = "refused: files in the vostrel home (~/.vostrel) are never attached";
  auto put = [&](const std::string& rel, const char* content = "secret") {
    base::MkdirAll(base::DirName(dots.Join(rel)), 0700).value();
    std::ofstream(dots.Join(rel)) << content;
    return dots.Join(rel);
  };
  auto linkIn = [&](const std::string& to, const std::string& rel) {
    base::MkdirAll(base::DirName(home.Join(rel)), 0700).value();
    ASSERT_EQ(::symlink(to.c_str(), home.Join(rel).c_str()), 0) << rel << ": " << std::strerror(errno);
  };
  const std::string key = put("ssh/id_ed25519");
  linkIn(key, ".ssh/id_ed25519");
  const std::string relative = put("ssh/id_rsa");
  linkIn(std::filesystem::path(relative).lexically_relative(home.Join(".ssh")).string(), ".ssh/id_rsa");
  const std::string chained = put("ssh/chained");
  ASSERT_EQ(::symlink(chained.c_str(), dots.Join("ssh/via").c_str()), 0);
  linkIn(dots.Join("ssh/via"), ".ssh/chained");
  const std::string folded = put("keys/work/id_work");
  linkIn(dots.Join("keys"), ".ssh/keys");
  const std::string agent = put("vostrel/ada.json");
  linkIn(agent, ".vostrel/agents/ada.json");
  linkIn(dots.Join("nowhere"), ".ssh/stale");
  linkIn("loop", ".ssh/loop");
  const std::string plain = put("notes.md", "plain");

  struct Case {
    const char* name;
    std::string entry;
    std::string rule;  // empty: uploaded
  } cases[] = {
      {"the key a link in ~/.ssh names", key, sshRule},
      {"the key a relative link names", relative, sshRule},
      {"the key at the end of a chain of links", chained, sshRule},
      {"a key in a folder a link in ~/.ssh names", folded, sshRule},
      {"an agent's credential a link in the vostrel home names", agent, homeRule},
      {"a file no link names", plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = svc.Requests("/api/files").size();
    Json args = post({c.entry});
    auto r = resolve(args);
    if (c.rule.empty()) {
      EXPECT_EQ(r, std::nullopt);
      EXPECT_EQ(svc.Requests("/api/files").size(), before + 1);
    } else {
      EXPECT_EQ(r, mcp::TextResult("attach.files: failed to upload " + base::Quote(c.entry) + ": " + c.rule, true));
      EXPECT_EQ(svc.Requests("/api/files").size(), before);
    }
  }
  for (const auto& r : svc.Requests("/api/files")) EXPECT_THAT(r.parts.at(0).data, Not(HasSubstr("secret")));
}

// The look goes a bounded number of folders down. A folder below that could
// hold another name of any file, so every file is refused then, and the
// refusal says why.
TEST_F(Attachments, AFolderDeeperThanTheSearchGoesRefuses) {
  std::string rel = ".vostrel";
  for (int i = 0; i <= kOtherNamesSearchDepth; ++i) rel += "/d" + std::to_string(i);
  const std::string token = home.Write(rel + "/token", "deep-secret");
  ASSERT_EQ(::link(token.c_str(), dir.Join("token.txt").c_str()), 0) << std::strerror(errno);
  write("plain.md", 3);
  const std::string why = fmt::format(
      "refused: the search for other names of this file in {} goes at most {} folders down, and {} lies deeper",
      home.Join(".vostrel"), kOtherNamesSearchDepth, home.Join(rel));
  for (const std::string entry : {"token.txt", "plain.md"}) {
    SCOPED_TRACE(entry);
    Json args = post({entry});
    EXPECT_EQ(resolve(args), mcp::TextResult("attach.files: failed to upload " + base::Quote(entry) + ": " + why, true));
  }
  EXPECT_TRUE(svc.Requests("/api/files").empty());
}

// A link in a credential folder that leads back into what the look already
// read (the folder itself, the folder from below, one above it, another
// credential folder) is no deeper folder: the look reads each folder once, so an
// ordinary file still goes up and a key under another name is still found.
TEST_F(Attachments, LinksThatLeadBackIntoTheSearchAreReadOnce) {
  const std::string key = home.Write(".ssh/id_ed25519", "ssh-secret");
  const std::string token = home.Write(".vostrel/agents/ada.json", "agent-secret");
  for (const auto& [to, at] : std::vector<std::pair<std::string, std::string>>{
           {".", ".ssh/self"},
           {"..", ".ssh/up"},
           {"..", ".vostrel/agents/back"},
           {"../.vostrel", ".ssh/vostrel"},
       }) {
    ASSERT_EQ(::symlink(to.c_str(), home.Join(at).c_str()), 0) << at << ": " << std::strerror(errno);
  }
  ASSERT_EQ(::link(key.c_str(), dir.Join("key.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::link(token.c_str(), dir.Join("token.txt").c_str()), 0) << std::strerror(errno);
  write("plain.md", 3);

  struct Case {
    std::string entry;
    std::string rule;  // empty: uploaded
  } cases[] = {
      {"plain.md", ""},
      {"key.txt", "refused: files in ~/.ssh are never attached"},
      {"token.txt", "refused: files in the vostrel home (~/.vostrel) are never attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    expectAttached(c.entry, c.rule, "xxx");
  }
}

// What the look cannot read could hold another name of the file: the file
// is refused then, and the refusal names what could not be read.
TEST_F(Attachments, WhatTheSearchCannotReadRefuses) {
  const std::string key = home.Write(".ssh/locked/id_ed25519", "ssh-secret");
  ASSERT_EQ(::link(key.c_str(), dir.Join("key.txt").c_str()), 0) << std::strerror(errno);
  write("plain.md", 3);
  const std::string ssh = home.Join(".ssh");
  const std::string locked = home.Join(".ssh/locked");
  struct Case {
    const char* name;
    std::string folder;  // given the mode
    mode_t mode;
    std::string unread;  // what the refusal names
  } cases[] = {
      {"a folder that cannot be read", locked, 0300, locked},
      {"a folder whose entries cannot be examined", locked, 0600, key},
      {"the refused folder itself", ssh, 0300, ssh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    const std::string why = "refused: the search for other names of this file in " + ssh + " could not read " +
                            c.unread + ": Permission denied";
    for (const std::string entry : {"key.txt", "plain.md"}) {
      SCOPED_TRACE(entry);
      Json args = post({entry});
      ModesBindThisThread asTheUser;
      struct stat st {};
      if (int fd = ::open(c.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
        if (::stat(key.c_str(), &st) == 0) {
          ::chmod(c.folder.c_str(), 0700);
          GTEST_SKIP() << "a folder's mode does not bind this process";
        }
      }
      EXPECT_EQ(resolve(args),
                mcp::TextResult("attach.files: failed to upload " + base::Quote(entry) + ": " + why, true));
    }
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
  }
  EXPECT_TRUE(svc.Requests("/api/files").empty());
  // Readable again, the folders hold another name of one file only.
  Json args = post({"plain.md"});
  EXPECT_EQ(resolve(args), std::nullopt);
}

TEST_F(Attachments, UploadFailures) {
  write("notes.md", 4);
  struct Case {
    const char* name;
    testing::Reply answer;
    std::string bearer;
    std::string refusal;
  } cases[] = {
      {"no identity yet", testing::Reply(200, R"({"id":"f_x"})"), "",
       R"(attach.files: failed to upload "notes.md": no identity — call set_identity first)"},
      {"the service refuses, with a long body", testing::Reply(413, "  too big " + std::string(600, 'z')), "tok",
       R"(attach.files: failed to upload "notes.md": upload failed: 413 too big )" + std::string(502, 'z')},
      {"an answer without an id", testing::Reply(200, R"({"name":"notes.md"})"), "tok",
       R"(attach.files: failed to upload "notes.md": upload response missing id)"},
      {"an answer that is not JSON", testing::Reply(200, "ok"), "tok",
       R"(attach.files: failed to upload "notes.md": upload response missing id)"},
      {"an id that is not text", testing::Reply(200, R"({"id":7})"), "tok",
       R"(attach.files: failed to upload "notes.md": upload response missing id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeService refusing;
    refusing.On("POST", "/api/files", c.answer);
    Json args = post({"notes.md"});
    auto r = resolveAttachFiles(base::Context::Background(), client, refusing.BaseURL(),
                                [&] { return c.bearer; }, args);
    EXPECT_EQ(r, mcp::TextResult(c.refusal, true));
    EXPECT_EQ(refusing.Requests().size(), c.bearer.empty() ? 0u : 1u);
  }
}

TEST_F(Attachments, AFailureStopsTheWalkAndKeepsEarlierUploads) {
  write("one.md", 1);
  Json args = post({"one.md", "missing.md", "f_abcdefghijkl"});
  auto r = resolve(args);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["isError"], true);
  EXPECT_EQ(svc.Requests("/api/files").size(), 1u);
}

TEST_F(Attachments, CallsWithoutAnAttachmentListAreLeftAlone) {
  for (Json args : {Json{{"text", "hi"}}, Json{{"attach", "x"}}, Json{{"attach", {{"files", "x"}}}},
                    Json{{"attach", {{"files", Json::array()}}}}, Json(nullptr)}) {
    SCOPED_TRACE(args.dump());
    Json before = args;
    EXPECT_EQ(resolve(args), std::nullopt);
    EXPECT_EQ(args, before);
  }
  EXPECT_EQ(bearerReads, 0);
  EXPECT_TRUE(svc.Requests().empty());
}

}  // namespace
}  // namespace vostrel::proxy
