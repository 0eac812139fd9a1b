/*
 * Pins the purpose table, the order of precedence in ResolveConfig, the numeric effort aliases,
 * front matter parsing, and the lookup across the two definition directories. The file tests point
 * HOME at a temporary directory so that agentMDCandidates resolves inside it. The expected paths
 * show Claude Code's agents folder resolving to .claude/agents under that home.
 */
#include "spawn/model.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

// Must equal Purposes joined with "|": sorted, with eval included.
const std::string acceptedList =
    "build|deep|design|edit|eval|lead|research|review|ship|verify|watch|write";

TEST(ConfigFor, PurposeTable) {
  struct Case {
    std::string purpose, model, effort;
  } cases[] = {
      {"watch", "sonnet", "low"},   {"edit", "sonnet", "low"},   {"research", "sonnet", "medium"},
      {"write", "opus", "medium"},  {"review", "opus", "high"},  {"design", "opus", "high"},
      {"lead", "opus", "high"},     {"ship", "opus", "high"},    {"build", "opus", "xhigh"},
      {"verify", "opus", "xhigh"},  {"deep", "fable", "high"},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigFor(c.purpose);
    ASSERT_TRUE(cfg) << c.purpose;
    EXPECT_EQ(*cfg, (Config{c.model, c.effort})) << c.purpose;
  }
  // Checks both the names Purposes returns and their sorted order.
  EXPECT_EQ(fmt::format("{}", fmt::join(Purposes(), "|")), acceptedList);
}

TEST(ResolveConfig, RequestDefinitionAndTable) {
  struct Case {
    std::string name;
    std::string fmPurpose, fmModel;
    SpawnOptions opts;
    Config want;
    // An empty wantErr means success is expected and the result is compared with want.
    std::string wantErr;  // non-empty: the exact error text
  } cases[] = {
      {"explicit model and numeric effort skip the table, even for eval", "", "",
       SpawnOptions{.Purpose = "eval", .Model = "opus", .Effort = "6"}, {"opus", "xhigh"}, ""},
      {"nothing given: build", "", "", SpawnOptions{}, {"opus", "xhigh"}, ""},
      {"definition file's purpose", "watch", "", SpawnOptions{}, {"sonnet", "low"}, ""},
      {"definition file's model with table effort", "watch", "haiku", SpawnOptions{},
       {"haiku", "low"}, ""},
      {"request purpose wins over the file's", "watch", "", SpawnOptions{.Purpose = "deep"},
       {"fable", "high"}, ""},
      {"request model wins over the file's", "", "haiku", SpawnOptions{.Model = "sonnet"},
       {"sonnet", "xhigh"}, ""},
      {"explicit model is not checked", "", "", SpawnOptions{.Model = "gpt-x", .Effort = "low"},
       {"gpt-x", "low"}, ""},
      {"effort only, from the table's model", "", "", SpawnOptions{.Effort = "8"},
       {"opus", "max"}, ""},
      {"unmapped digit passes", "", "", SpawnOptions{.Model = "opus", .Effort = "3"},
       {"opus", "3"}, ""},
      {"eval with only a model", "", "", SpawnOptions{.Purpose = "eval", .Model = "opus"}, {},
       "purpose \"eval\" does not resolve to a config on purpose: an eval spawn is one where the "
       "model IS the variable, so a default would silently invalidate the result. Pass --model "
       "and --effort explicitly instead of --for eval"},
      {"purpose is case-sensitive", "", "", SpawnOptions{.Purpose = "Build"}, {},
       "unknown purpose \"Build\" (accepted: " + acceptedList + ")"},
  };
  for (const auto& c : cases) {
    auto got = ResolveConfig(c.fmPurpose, c.fmModel, c.opts);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().What(), c.wantErr) << c.name;
    } else {
      // The streamed error text is only evaluated when the assertion fails, that is, when got
      // actually holds an error.
      ASSERT_TRUE(got) << c.name << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// The "" and " 1" cases show that mapEffort neither trims nor rejects anything it does not map.
TEST(MapEffort, Aliases) {
  std::pair<std::string, std::string> cases[] = {
      {"1", "low"}, {"2", "medium"}, {"4", "high"}, {"6", "xhigh"}, {"8", "max"},
      {"3", "3"},   {"high", "high"}, {"", ""},    {" 1", " 1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mapEffort(in), want) << "'" << in << "'";
}

// Among the cases, gpt is rejected as a model while eval is kept as a purpose, and keys after the
// closing fence are never read.
TEST(ParseAgentFrontmatter, Table) {
  struct Case {
    std::string name, text, purpose, model;
  } cases[] = {
      {"quoted values", "---\nmodel: \"haiku\"\npurpose: 'watch'\n---\nbody model: opus\n",
       "watch", "haiku"},
      {"leading blank lines", "\n  \n---\nmodel: sonnet\n---\n", "", "sonnet"},
      {"key case folded, value not", "---\nModel: Opus\nPURPOSE: review\n---\n", "review", ""},
      {"text before the fence", "hello\n---\nmodel: opus\n---\n", "", ""},
      {"indented line ignored", "---\nmeta:\n  model: opus\n\tpurpose: watch\n---\n", "", ""},
      {"unknown values ignored", "---\nmodel: gpt\npurpose: eval\n---\n", "eval", ""},
      {"later valid line wins", "---\nmodel: opus\nmodel: nope\nmodel: haiku\n---\n", "",
       "haiku"},
      {"no closing fence", "---\nmodel: fable\n", "", "fable"},
      {"after the closing fence", "---\n---\nmodel: opus\n", "", ""},
      {"trailing blanks and CRLF", "---\r\nmodel: opus \t\r\n---\r\n", "", "opus"},
      {"line without colon, empty value", "---\nmodel\npurpose:\nmodel: opus\n", "", "opus"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    auto [purpose, model] = parseAgentFrontmatter(in);
    EXPECT_EQ(purpose, c.purpose) << c.name;
    EXPECT_EQ(model, c.model) << c.name;
  }
}

// Creates definition files under a temporary home; write makes any missing parent directories
// first.
class AgentFileTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = home.Join(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  testing::TempDir home;
  // Declared after home, so it is constructed once the temporary directory exists and destroyed
  // before it.
  testing::ScopedEnv env{"HOME", home.Path().c_str()};
};

TEST_F(AgentFileTest, DefinitionFileFeedsTheLaunch) {
  write(".claude/agents/scout.md", "---\nmodel: \"haiku\"\npurpose: watch\n---\n# Scout\n");
  auto cfg = ResolveSpawnConfig(SpawnOptions{.Agent = "scout"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, (Config{"haiku", "low"}));
  // No file for this agent: the default purpose.
  cfg = ResolveSpawnConfig(SpawnOptions{.Agent = "other"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, (Config{"opus", "xhigh"}));
}

TEST_F(AgentFileTest, FirstDeclaringFileWinsWithoutMerging) {
  // The first file's purpose wins, and the second file's model is not merged into the result.
  write(".claude/agents/a.md", "---\npurpose: research\n---\n");
  write(".vostrel/agents/a.md", "---\nmodel: haiku\n---\n");
  EXPECT_EQ(ReadAgentFrontmatter("a"), std::make_pair(std::string("research"), std::string()));

  // A first file that declares nothing passes on to the second.
  write(".claude/agents/b.md", "intro\n---\nmodel: opus\n---\n");
  write(".vostrel/agents/b.md", "---\nmodel: haiku\n---\n");
  EXPECT_EQ(ReadAgentFrontmatter("b"), std::make_pair(std::string(), std::string("haiku")));

  // An empty agent name gives no candidate paths, so both strings come back empty.
  EXPECT_EQ(ReadAgentFrontmatter(""), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(agentMDCandidates("").empty());
  EXPECT_THAT(agentMDCandidates("a"),
              ::testing::ElementsAre(home.Join(".claude/agents/a.md"),
                                     home.Join(".vostrel/agents/a.md")));
}

}  // namespace
}  // namespace vostrel::spawn
