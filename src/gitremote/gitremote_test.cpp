/*
 * A table test of Parse: each remote URL is paired with the project path it must yield, and empty
 * where neither the SSH nor the HTTP form applies.
 */
#include "gitremote/gitremote.h"

#include <gtest/gtest.h>

namespace vostrel::gitremote {
namespace {

TEST(Parse, KeepsTheRepositoryPathOfSshAndHttpRemotes) {
  // Only one final ".git" is stripped, so a trailing slash stays and a doubled ".git" keeps one.
  const std::pair<std::string, std::string> cases[] = {
      {"git@github.com:team/app.git", "team/app"},
      {"git@github.com:team/app", "team/app"},
      {"git@gitlab.example.org:group/sub/app.git", "group/sub/app"},
      {"git@host:team/app.git.git", "team/app.git"},
      {"https://github.com/team/app", "team/app"},
      {"https://github.com/group/sub/app.git", "group/sub/app"},
      {"http://git.example.org:8080/team/app.git", "team/app"},
      {"https://github.com/team/app/", "team/app/"},
      {"https://user@github.com/team/app.git", "team/app"},
      {"ssh://git@github.com/team/app.git", ""},
      {"file:///srv/git/app.git", ""},
      {"/srv/git/app.git", ""},
      {"https://github.com/", ""},
      {"git@github.com:", ""},
      {"", ""},
  };
  // Streaming the remote names the failing case.
  for (const auto& [remote, want] : cases) EXPECT_EQ(Parse(remote), want) << remote;
}

}  // namespace
}  // namespace vostrel::gitremote
