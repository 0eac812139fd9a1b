#include "spawn/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "testing/tempdir.h"

namespace vostrel::spawn {
namespace {

TEST(SessionName, EncodesAndDecodesChannels) {
  EXPECT_EQ(SessionName("tunnel-designer", ""), "spawn-tunnel-designer");
  EXPECT_EQ(SessionName("ops", "eu.west"), "spawn-ops@eu_west");
  EXPECT_EQ(SessionName("x", "a.b.c"), "spawn-x@a_b_c");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"x@a_b_c", "x@a.b.c"},  {"plain_name", "plain_name"}, {"x@", "x@"},
      {"a@b_c@d_e", "a@b.c@d.e"},
  };
  for (auto& c : cases) EXPECT_EQ(DecodeSessionKey(c.key), c.want) << c.key;
  EXPECT_EQ(splitKey("ops@eu.west"), (std::pair<std::string, std::string>{"ops", "eu.west"}));
  EXPECT_EQ(splitKey("ops"), (std::pair<std::string, std::string>{"ops", ""}));
  EXPECT_EQ(splitKey("a@b@c"), (std::pair<std::string, std::string>{"a", "b@c"}));
}

// Both patterns allow one leading [a-z0-9] and then up to 63 more characters, so 64 characters
// pass and 65 fail. A leading "-" or "." fails, and an agent may not contain "." or "_". The agent
// is checked first, so "bad!"/"bad!" reports the agent.
TEST(Validate, AgentFirstThenChannel) {
  std::string a64(64, 'a'), a65(65, 'a');
  struct Case {
    std::string agent, channel;
    const char* want;  // empty: valid
  } cases[] = {
      {a64, "main", ""},
      {a65, "main", "invalid agent (charset)"},
      {"-ops", "main", "invalid agent (charset)"},
      {"Ops", "main", "invalid agent (charset)"},
      {"op_s", "main", "invalid agent (charset)"},
      {"", "", "invalid agent (charset)"},
      {"ops", "", "invalid channel (charset)"},
      {"ops", ".hidden", "invalid channel (charset)"},
      {"ops", "eu.west-1", ""},
      {"ops", "eu_west", "invalid channel (charset)"},
      {"bad!", "bad!", "invalid agent (charset)"},
  };
  for (auto& c : cases) {
    auto s = validate(c.agent, c.channel);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << c.agent << " " << c.channel;
    } else {
      ASSERT_FALSE(s) << c.agent << " " << c.channel;
      EXPECT_EQ(s.error().What(), c.want);
    }
  }
}

TEST(Outcome, NamesAndOK) {
  EXPECT_EQ(OutcomeString(Outcome::Launched), "launched");
  EXPECT_EQ(OutcomeString(Outcome::AlreadyUp), "already_up");
  EXPECT_EQ(OutcomeString(Outcome::Gone), "gone");
  EXPECT_EQ(OutcomeString(Outcome::AlreadyGone), "already_gone");
  EXPECT_EQ(OutcomeString(Outcome::Ambiguous), "ambiguous");
  // Out-of-range values such as 7 and -1 fall to the default "failed"; OK holds only for 1 to 4,
  // so Failed and Ambiguous are not OK.
  EXPECT_EQ(OutcomeString(static_cast<Outcome>(7)), "failed");
  EXPECT_EQ(OutcomeString(static_cast<Outcome>(-1)), "failed");
  for (int v = -1; v <= 7; ++v) EXPECT_EQ(OK(static_cast<Outcome>(v)), v >= 1 && v <= 4) << v;
}

// What tmux 3.3a answers to has-session -t =NAME, measured on this box with
// TMUX_TMPDIR=/tmp/tmx/sock, and what the runner makes of a tmux that is
// missing or was killed. Only the first two say anything about the session.
struct ProbeCase {
  const char* name;
  TmuxOutput out;
  SessionProbe::State want;
};
// Gone needs three things together: no error, an exit above 0 and one of the two prefixes. "server
// exited unexpectedly" exits 1 but matches neither prefix. The rows with empty output get their
// words from judgeProbe's fallback: the error text, "ended by a signal" or "exit status 1".
const ProbeCase kMeasuredProbes[] = {
    {"the session is there", {"", 0, std::nullopt}, SessionProbe::Present},
    {"a server without the session", {"can't find session: x", 1, std::nullopt}, SessionProbe::Gone},
    {"the server ended (killed, or its last session closed): its socket stays",
     {"no server running on /tmp/tmx/sock/tmux-0/default", 1, std::nullopt}, SessionProbe::Gone},
    {"a server shutting down as it is asked", {"server exited unexpectedly", 1, std::nullopt},
     SessionProbe::Unknown},
    {"the socket file removed while the server runs",
     {"error connecting to /tmp/tmx/sock/tmux-0/default (No such file or directory)", 1, std::nullopt},
     SessionProbe::Unknown},
    {"the socket folder with unsafe permissions (0777)",
     {"directory /tmp/tmx/sock/tmux-0 has unsafe permissions", 1, std::nullopt}, SessionProbe::Unknown},
    {"a socket path too long for a socket address",
     {"error connecting to /tmp/tmux-0/default (No such file or directory)", 1, std::nullopt},
     SessionProbe::Unknown},
    {"the tmux binary missing", {"", -1, base::Error(ErrTmuxNotFound)}, SessionProbe::Unknown},
    {"tmux could not be started", {"fork/exec: Permission denied", -1, base::Error("fork/exec: Permission denied")},
     SessionProbe::Unknown},
    {"tmux ended by a signal", {"", -1, std::nullopt}, SessionProbe::Unknown},
    {"a non-zero exit without words", {"", 1, std::nullopt}, SessionProbe::Unknown},
};

TEST(SessionProbe, GoneOnlyWhenTmuxSaysSo) {
  for (const auto& c : kMeasuredProbes) {
    SCOPED_TRACE(c.name);
    SessionProbe p = judgeProbe(c.out);
    EXPECT_EQ(p.state, c.want);
    // An unknown probe must always carry words; when tmux printed any, they are passed through
    // unchanged.
    if (c.want == SessionProbe::Unknown) {
      EXPECT_FALSE(p.words.empty());
      if (!c.out.output.empty()) {
        EXPECT_EQ(p.words, c.out.output);
      }
    }
  }
}

// sessionGone and probeSession through the runner slot, over the same table.
TEST(SessionProbe, SessionGoneFollowsTheProbe) {
  const TmuxRunner saved = tmuxRun;
  for (const auto& c : kMeasuredProbes) {
    SCOPED_TRACE(c.name);
    // The lambda reads the current row by reference, and it also checks that the probe asks for
    // the exact name.
    tmuxRun = [&](const base::Context&, const std::vector<std::string>& args) {
      EXPECT_EQ(args, probeArgs("spawn-ops"));
      return c.out;
    };
    EXPECT_EQ(sessionGone(base::Context::Background(), "spawn-ops"), c.want == SessionProbe::Gone);
    EXPECT_EQ(probeSession(base::Context::Background(), "spawn-ops").state, c.want);
  }
  tmuxRun = saved;
}

// A probe under a cancelled context is killed and reads as a failure: it
// says nothing, even when tmux's words would.
TEST(SessionProbe, CancelledContextIsNeverGone) {
  const TmuxRunner saved = tmuxRun;
  int runs = 0;
  auto ctx = base::Context::Background().WithCancel();
  // The runner cancels while it runs. probeSession checks the context again afterwards and
  // discards the "can't find session" answer. On the second call the context is already cancelled,
  // so probeSession returns before it calls the runner.
  tmuxRun = [&](const base::Context&, const std::vector<std::string>&) {
    ++runs;
    ctx.Cancel();  // cancelled while the probe runs
    return TmuxOutput{"can't find session: spawn-ops", 1, std::nullopt};
  };
  EXPECT_FALSE(sessionGone(ctx, "spawn-ops"));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(sessionGone(ctx, "spawn-ops"));  // cancelled before: not even asked
  EXPECT_EQ(runs, 1);
  tmuxRun = saved;
}

TEST(SessionProbe, SilenceIsToldInTmuxsWordsCutShort) {
  EXPECT_EQ(tmuxSilence("  error connecting to /tmp/x (No such file or directory)\n"),
            "tmux did not answer: error connecting to /tmp/x (No such file or directory)");
  // 5000 characters are cut to 300, and the ellipsis (3 bytes) and the 21-character prefix are
  // added: 324 bytes, under the bound of 400.
  std::string said = tmuxSilence(std::string(5000, 'e'));
  EXPECT_LT(said.size(), 400u);
  EXPECT_TRUE(said.ends_with("\u2026"));
}

// Builds a temporary home holding .vostrel/bin and a separate bin folder for PATH, and points the
// homeDir slot at that home.
class TmuxLookup : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string home = dir.Join("home");
  std::string bin = dir.Join("bin");
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home + "/.vostrel/bin"));
    ASSERT_TRUE(base::MkdirAll(bin));
    homeDir = [this]() -> base::Result<std::string> { return home; };
  }
  void TearDown() override { homeDir = base::UserHomeDir; }
};

TEST_F(TmuxLookup, OverrideTrimmedThenPathThenPlacedCopy) {
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/tmux", "#!/bin/sh\n", 0755));
  std::string placed = home + "/.vostrel/bin/tmux";
  ASSERT_TRUE(base::WriteFileAtomic(placed, "#!/bin/sh\n", 0755));
  std::string custom = dir.Join("custom-tmux");
  ASSERT_TRUE(base::WriteFileAtomic(custom, "x", 0644));  // need not be executable

  {
    testing::ScopedEnv path("PATH", bin.c_str());
    std::string padded = "  " + custom + "\n";
    testing::ScopedEnv o("VOSTREL_TMUX", padded.c_str());
    // The override is trimmed and wins even though the file is not executable, because only a
    // directory is refused; PlacedTmux checks it first too.
    EXPECT_EQ(*TmuxPath(), custom);
    EXPECT_EQ(*PlacedTmux(), custom);
  }
  {
    testing::ScopedEnv path("PATH", bin.c_str());
    testing::ScopedEnv o("VOSTREL_TMUX", dir.Path().c_str());  // a directory: ignored
    EXPECT_EQ(*TmuxPath(), bin + "/tmux");
    EXPECT_EQ(*PlacedTmux(), placed);
  }
  {
    // With no override and nothing on PATH the placed copy is found. Once its execute bits are
    // cleared, every lookup fails with ErrTmuxNotFound, whose text names PATH even though the
    // placed copy was also tried.
    testing::ScopedEnv path("PATH", "/nonexistent");
    testing::ScopedEnv o("VOSTREL_TMUX", nullptr);
    EXPECT_EQ(*TmuxPath(), placed);
    ASSERT_TRUE(base::WriteFileAtomic(placed, "#!/bin/sh\n", 0644));  // no execute bit
    auto r = TmuxPath();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTmuxNotFound));
    EXPECT_EQ(r.error().What(), "tmux not found on PATH");
    // TmuxBin falls back to the bare name, while realTmuxRun starts nothing and returns exit -1
    // with the same sentinel error.
    EXPECT_EQ(TmuxBin(), "tmux");
    auto run = realTmuxRun(base::Context::Background(), {"ls"});
    EXPECT_EQ(run.exit, -1);
    ASSERT_TRUE(run.err);
    EXPECT_TRUE(base::Is(*run.err, ErrTmuxNotFound));
  }
}

}  // namespace
}  // namespace vostrel::spawn
