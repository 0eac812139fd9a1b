// Detect against a real git, in throwaway repositories.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "gitremote/gitremote.h"
#include "testing/tempdir.h"

namespace vostrel::gitremote {
namespace {

using testing::ScopedEnv;

// Each test gets its own temporary directory and a git environment confined to it.
class DetectTest : public ::testing::Test {
 protected:
  // Runs git with args in repo; an ASSERT failure here ends only this helper, not the calling
  // test, and prints git's output.
  void git(const std::string& repo, std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = repo;
    auto res = base::RunProcess(base::Context::Background(), spec);
    ASSERT_TRUE(res.has_value()) << res.error().What();
    ASSERT_EQ(res->exitCode, 0) << res->out;
  }

  // Creates the named directory under the sandbox and makes it an empty repository.
  std::string repo(const std::string& name) {
    std::string path = dir_.Join(name);
    std::filesystem::create_directories(path);
    git(path, {"init", "-q"});
    return path;
  }

  // Declared before the ScopedEnv members, so it is built first and its path exists when they read
  // it, and it is destroyed after they restore the environment.
  testing::TempDir dir_;
  // git (ours and Detect's) reads no real configuration and finds no
  // repository above the sandbox.
  ScopedEnv home_{"HOME", dir_.Path().c_str()};
  ScopedEnv noSystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  // Without this ceiling, git in "not-a-repo" could find a repository above the sandbox and report
  // its origin.
  ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", dir_.Path().c_str()};
};

TEST_F(DetectTest, ReadsTheOriginRemote) {
  std::string r = repo("ssh");
  // Upstream is added first, so only picking the remote named origin gives "team/app".
  git(r, {"remote", "add", "upstream", "git@github.com:other/thing.git"});
  git(r, {"remote", "add", "origin", "git@github.com:team/app.git"});
  EXPECT_EQ(Detect(base::Context::Background(), r), "team/app");
}

TEST_F(DetectTest, EmptyWithoutOriginOrOutsideARepository) {
  std::string noOrigin = repo("no-origin");
  // The only remote is upstream, so git exits nonzero for origin.
  git(noOrigin, {"remote", "add", "upstream", "https://github.com/team/app"});
  EXPECT_EQ(Detect(base::Context::Background(), noOrigin), "");

  std::string plain = dir_.Join("not-a-repo");
  std::filesystem::create_directories(plain);
  EXPECT_EQ(Detect(base::Context::Background(), plain), "");
}

TEST_F(DetectTest, EmptyForAnOriginOfAnotherForm) {
  std::string r = repo("other-form");
  git(r, {"remote", "add", "origin", "ssh://git@github.com/team/app.git"});
  EXPECT_EQ(Detect(base::Context::Background(), r), "");
}

}  // namespace
}  // namespace vostrel::gitremote
