/*
 * Tests the proxy's attachment helpers: the upload limits at start-up, injectProjectArgs filling a
 * missing project (and, for post_channel, a missing channel) into tool arguments only for an exact
 * set of thirty tool names, and uploadFileName reducing a path to a last element that cannot break
 * a header. Cases are table-driven, and each is traced by its name or tool.
 */
#include "proxy/attachments.h"

#include <gtest/gtest.h>

namespace vostrel::proxy {
namespace {

using base::Json;

// The limits of an upload as the program starts.
TEST(AttachmentDefaults, AsTheProgramStarts) {
  // Both are namespace-level values as the program starts; 5242880 bytes is 5 × 1024 × 1024.
  EXPECT_EQ(uploadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(kMaxAttachmentBytes, 5242880u);
}

// The project is filled when it is absent, null or blank text, and a null args becomes an object
// holding it; a number counts as given. post_channel also copies the project into a missing
// channel. Nothing changes for tools outside the set or when the current project is empty.
TEST(InjectProjectArgs, FillsWhatTheCallLeftOut) {
  struct Case {
    const char* name;
    std::string project, tool;
    Json args, want;
  } cases[] = {
      {"scoped tool without a project", "acme/api", "create_vek", {{"title", "t"}},
       {{"title", "t"}, {"project", "acme/api"}}},
      {"blank project replaced", "acme/api", "create_vek", {{"project", "  "}}, {{"project", "acme/api"}}},
      {"null project replaced", "acme/api", "vek.start", {{"project", nullptr}}, {{"project", "acme/api"}}},
      {"own project kept", "acme/api", "create_vek", {{"project", "other/repo"}}, {{"project", "other/repo"}}},
      {"a non-text project counts as given", "acme/api", "criteria.tick", {{"project", 5}}, {{"project", 5}}},
      {"no arguments at all", "acme/api", "list_veks", nullptr, {{"project", "acme/api"}}},
      {"post without channel and project", "acme/api", "post_channel", {{"text", "hi"}},
       {{"text", "hi"}, {"project", "acme/api"}, {"channel", "acme/api"}}},
      {"post with a channel", "acme/api", "post_channel", {{"channel", "ops"}},
       {{"channel", "ops"}, {"project", "acme/api"}}},
      {"post with both", "acme/api", "post_channel", {{"channel", "ops"}, {"project", "p"}},
       {{"channel", "ops"}, {"project", "p"}}},
      {"a tool outside the set", "acme/api", "join_channel", {{"channel", "ops"}}, {{"channel", "ops"}}},
      {"a near name outside the set", "acme/api", "criteria", Json::object(), Json::object()},
      {"no current project", "", "create_vek", {{"title", "t"}}, {{"title", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since injectProjectArgs edits its argument in place and the table stays const.
    Json args = c.args;
    injectProjectArgs(c.project, c.tool, args);
    EXPECT_EQ(args, c.want);
  }
}

// Each of the thirty gets the project; names that only come close do not.
TEST(InjectProjectArgs, TheThirtyScopedTools) {
  for (std::string t :
       {"list_veks",        "get_vek",         "create_vek",     "update_vek",       "create_project",
        "update_project",   "remove_project",  "post_channel",   "criteria.add",     "criteria.set",
        "criteria.edit",    "criteria.insert", "criteria.tick",  "criteria.pick",    "criteria.start",
        "criteria.untick",  "criteria.drop",   "criteria.block", "criteria.unblock", "criteria.note",
        "criteria.move_lane", "criteria.promote_to_vek", "vek.start", "vek.pause",   "vek.close",
        "vek.end",          "vek.cancel",      "vek.reopen",     "vek.reorder",      "vek.configure_lane"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(projectScoped(t));
    Json args = {{"channel", "ops"}};
    injectProjectArgs("acme/api", t, args);
    EXPECT_EQ(args, (Json{{"channel", "ops"}, {"project", "acme/api"}}));
    std::string upper = t;
    // Capitalises the first letter by ASCII offset; every listed name starts with a lowercase
    // letter, so create_vek becomes Create_vek.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // Each near miss (one character short, a trailing s, a leading space, a trailing newline,
    // capitalised, or with an mcp__vostrel__ prefix) must be rejected, so matching is exact and
    // case-sensitive.
    for (const std::string& near :
         {t.substr(0, t.size() - 1), t + "s", " " + t, t + "\n", upper, "mcp__vostrel__" + t}) {
      EXPECT_FALSE(projectScoped(near)) << near;
      Json left = {{"channel", "ops"}};
      injectProjectArgs("acme/api", near, left);
      EXPECT_EQ(left, (Json{{"channel", "ops"}})) << near;
    }
  }
  EXPECT_FALSE(projectScoped("join_channel"));
  EXPECT_FALSE(projectScoped(""));
}

TEST(UploadFileName, TheLastElementWithNothingThatCouldBreakAHeader) {
  EXPECT_EQ(uploadFileName("/tmp/notes.md"), "notes.md");
  // A trailing slash is dropped, so the directory name is the last element.
  EXPECT_EQ(uploadFileName("/tmp/dir/"), "dir");
  // CR, LF, double quote and backslash are percent-encoded in uppercase hex, while spaces and
  // colons stay.
  EXPECT_EQ(uploadFileName("/tmp/a\r\nContent-Type: text-html\"x\\.md"), "a%0D%0AContent-Type: text-html%22x%5C.md");
  // UTF-8 bytes pass through unchanged, but DEL becomes %7F.
  EXPECT_EQ(uploadFileName("/tmp/caf\xC3\xA9 \x7f.md"), "caf\xC3\xA9 %7F.md");
}

}  // namespace
}  // namespace vostrel::proxy
