/*
 * Checks ValidCloneURL against a table of accepted and refused URLs, then places each refused
 * character alone in the middle of an otherwise valid https URL ending in .git, so that only that
 * character can cause the refusal.
 */
#include "workspace/clone_url.h"

#include <gtest/gtest.h>

namespace vostrel::workspace {
namespace {

TEST(ValidCloneURL, AcceptsPlainHttpsGitURLsOnly) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://github.com/acme/app.git", true},
      {"https://host:8443/a/b-c_d.e/app.git", true},
      {"https://github.com/acme/app.git ", false},
      {"https://github.com/acme/a;pp.git", false},
      {"http://github.com/acme/app.git", false},
      {"git@github.com:acme/app.git", false},
      {"https://github.com/acme/app", false},
      {"https://github.com/$(id)/app.git", false},
      {"https://github.com/acme/app\x01.git", false},
      {"https://github.com/acme/app\x7f.git", false},
      {std::string("https://github.com/a\0b.git", 26), false},
      {"https://github.com/acme/*.git", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(ValidCloneURL(c.url), c.want) << c.url;
  for (char ch : std::string(" \t\r\n;|&$`<>(){}'\"\\*?")) {
    // The character is printed as a number, since blanks and control bytes do not show.
    EXPECT_FALSE(ValidCloneURL(std::string("https://h/a") + ch + "b.git")) << int(ch);
  }
}

}  // namespace
}  // namespace vostrel::workspace
