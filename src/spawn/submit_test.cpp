/*
 * Runs submitStartupTurn and its helpers against a FakePane, or against a stubbed tmuxRun, and
 * checks both the returned code and what the fake recorded: the keys sent, the captures taken, the
 * texts submitted and what is left in the input box. Each case builds its own pane from
 * ClaudeModes, so no pane state carries from one case to the next. Tests that need longer or
 * shorter waits assign the timing globals directly before they run.
 */
#include "spawn/submit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "spawn/pane.h"
#include "spawn/timing.h"
#include "testing/fake_pane.h"
#include "testing/spawn_timings.h"

namespace vostrel::spawn {
namespace {

using std::chrono::milliseconds;
using testing::ClaudeModes;
using testing::FakePane;

const std::string kSession = "spawn-ops@eu_west";
// One line with no "@", so typeSegments sends it as a single literal, and typeIntoPane, which only
// counts it as many lines above four, must find it whole in the box.
const std::string kText = "Call set_identity(handle: 'ops') YOURSELF right now, then join channel eu.west.";
// A land budget that a loaded machine still fits several attempts into (one
// takes an evidence window and a few captures). Outcomes that need a second
// attempt, or two captures within one window, must not hang on the machine's
// speed; only the swallowed ones run this long.
const milliseconds kRoomForAttempts{1000};

class SubmitTest : public ::testing::Test {
 protected:
  testing::ShortSpawnTimings timings_{milliseconds(1), milliseconds(15), milliseconds(60), milliseconds(60)};
  // The context has no cancel. Only CancellationEndsTheWatch derives a cancellable one from it.
  base::Context ctx_ = base::Context::Background();
};

// Reads the screen through WithScreen and keeps only each submission's text, so cases can compare
// both the count and the content.
std::vector<std::string> submittedTexts(FakePane& pane) {
  return pane.WithScreen([](testing::ClaudeScreen& s) {
    std::vector<std::string> out;
    for (const auto& sub : s.Submitted()) out.push_back(sub.text);
    return out;
  });
}

// The session ends while text is typed or the box is cleared: the wait in
// hand stops at the first capture that fails once the launch is over,
// instead of polling a pane that is gone to the end of its window and
// pressing every key it has left.
TEST_F(SubmitTest, WaitsStopAtTheFirstFailedCaptureOnceTheLaunchIsOver) {
  // Undone, the checks let the waits run on: a window short enough to show it.
  typeVerifyWindow = milliseconds(300);
  struct Counts {
    int captures = 0, clearKeys = 0, overCalls = 0;
  };
  // Builds a runner whose every capture-pane fails with status 1 and a "can't find pane" message,
  // while send-keys succeeds. It counts captures and C-u presses into the Counts it is given.
  auto gone = [](Counts& n) {
    return [&n](const base::Context&, const std::vector<std::string>& args) -> TmuxOutput {
      if (args[0] == "capture-pane") ++n.captures;
      if (args[0] == "send-keys" && args.back() == "C-u") ++n.clearKeys;
      if (args[0] == "capture-pane") return {"can't find pane: =" + kSession + ":", 1, std::nullopt};
      return {"", 0, std::nullopt};
    };
  };
  // tmuxRun is a global that every later test relies on, so it is put back at the end. The EXPECTs
  // here do not abort, so the restore always runs.
  const TmuxRunner saved = tmuxRun;
  {
    SCOPED_TRACE("typing");
    Counts n;
    tmuxRun = gone(n);
    LaunchOver over = [&](const TmuxOutput& cap) {
      ++n.overCalls;
      return !cap.ok();
    };
    // Trace: attempt 0 takes the before-capture (1), which over is not asked about, types,
    // settles, then takes one after-capture (2). That capture fails, over returns true, and
    // typeIntoPane returns false at once.
    EXPECT_FALSE(typeIntoPane(ctx_, kSession, kText, over));
    EXPECT_EQ(n.captures, 2) << "the before-capture and one after typing";
    EXPECT_EQ(n.overCalls, 1);
  }
  {
    SCOPED_TRACE("clearing");
    Counts n;
    tmuxRun = gone(n);
    LaunchOver over = [&](const TmuxOutput& cap) {
      ++n.overCalls;
      return !cap.ok();
    };
    // kText is one line, so the loop would allow 2*1+8 = 10 presses. The first failed capture
    // after the first C-u ends it.
    clearComposer(ctx_, kSession, kText, over);
    EXPECT_EQ(n.clearKeys, 1) << "2 x lines + 8 presses would follow";
    EXPECT_EQ(n.captures, 1);
  }
  tmuxRun = saved;
}

TEST_F(SubmitTest, OutcomesAgainstPaneBehaviours) {
  struct Case {
    const char* name;
    ClaudeModes modes;
    std::string text;
    int want;
    // Swallowed submits are retried until the budget runs out, so how many land depends on machine
    // speed. Only a lower bound is checked.
    int submissions;  // -1: at least two
  };
  ClaudeModes busy;
  busy.busyTicks = -1;
  ClaudeModes swallow;
  swallow.submit = ClaudeModes::Submit::Swallow;
  ClaudeModes swallowOnce;
  swallowOnce.swallowFirst = 1;
  ClaudeModes failsOnce = swallowOnce;
  failsOnce.resendHint = true;
  ClaudeModes chip;
  chip.pasteChipOver = 40;
  ClaudeModes deaf;
  deaf.ignoreInput = true;
  // "already mid-turn" expects no submission: turn evidence shows up twice while the text still
  // sits in the box, so it is cleared and kTurnWithdrawn is returned. "input never reaches the
  // box" expects none because unverified typing never reaches fireEnter.
  const Case cases[] = {
      {"turn starts", {}, kText, kTurnLanded, 1},
      {"already mid-turn", busy, kText, kTurnWithdrawn, 0},
      {"every submit swallowed", swallow, kText, kTurnSwallowed, -1},
      {"first submit swallowed, retyped", swallowOnce, kText, kTurnLanded, 2},
      {"first turn failed at once, box hints to resend, retyped", failsOnce, kText, kTurnLanded, 2},
      {"long text shows as a paste chip", chip, kText + "\nsecond line\nthird line", kTurnLanded, 1},
      {"input never reaches the box", deaf, kText, kTurnSwallowed, 0},
  };
  for (const auto& c : cases) {
    FakePane pane(kSession, c.modes);
    // No over is passed, so kTurnClaudeEnded cannot come back. The same budget serves as land and
    // hardCap, so a case that never types is bounded just as long as one that does.
    int got = submitStartupTurn(ctx_, kSession, c.text, kRoomForAttempts, kRoomForAttempts);
    EXPECT_EQ(got, c.want) << c.name;
    auto subs = submittedTexts(pane);
    if (c.submissions < 0) {
      EXPECT_GE(subs.size(), 2u) << c.name;
    } else {
      EXPECT_EQ(subs.size(), static_cast<std::size_t>(c.submissions)) << c.name;
    }
    // Every submission, including the multi-line paste chip case, must carry the whole text, never
    // a part of it.
    for (const auto& s : subs) EXPECT_EQ(s, c.text) << c.name;
  }
}

// The withdrawn path calls clearComposer before it returns, so nothing of the text may stay in the
// input.
TEST_F(SubmitTest, WithdrawnLeavesTheBoxEmpty) {
  ClaudeModes busy;
  busy.busyTicks = -1;
  FakePane pane(kSession, busy);
  ASSERT_EQ(submitStartupTurn(ctx_, kSession, kText, kRoomForAttempts, kRoomForAttempts), kTurnWithdrawn);
  EXPECT_EQ(pane.WithScreen([](testing::ClaudeScreen& s) { return s.Input(); }), "");
}

// A deaf pane never verifies typing, so submitToPane returns before fireEnter and no C-m is sent.
// Each call of typeIntoPane sends the text up to typeAttempts times.
TEST_F(SubmitTest, UnverifiedTypingPressesNoEnter) {
  ClaudeModes deaf;
  deaf.ignoreInput = true;
  FakePane pane(kSession, deaf);
  ASSERT_EQ(submitStartupTurn(ctx_, kSession, kText, milliseconds(30), milliseconds(30)), kTurnSwallowed);
  EXPECT_EQ(pane.CountKey("<C-m>"), 0);
  EXPECT_GE(pane.CountKey(kText), typeAttempts);
}

TEST_F(SubmitTest, TextLeftWholeInTheBoxIsOnlyReEntered) {
  ClaudeModes keep;
  keep.submit = ClaudeModes::Submit::Keep;
  // With a plain space after the glyph, the pane contains fireEnter's needle (glyph, space, text),
  // so each fireEnter keeps pressing until enterAttempts.
  keep.nbspAfterGlyph = false;
  FakePane pane(kSession, keep);
  // On later attempts the box is neither empty nor missing the text, so composerHoldsIntact leads
  // to Enter only: no retyping and no C-u. The attempts end when the land deadline passes.
  ASSERT_EQ(submitStartupTurn(ctx_, kSession, kText, kRoomForAttempts, kRoomForAttempts), kTurnSwallowed);
  EXPECT_EQ(pane.CountKey(kText), 1) << "typed once, never retyped";
  // Each attempt presses Enter until the text leaves the prompt line: it
  // never does, so every Enter sequence runs to its end.
  int enters = pane.CountKey("<C-m>");
  EXPECT_GE(enters, 2 * enterAttempts);
  EXPECT_EQ(enters % enterAttempts, 0);
  EXPECT_EQ(pane.CountKey("<C-u>"), 0);
}

// The trailing "@" leaves an empty last segment, so nothing is sent after its Escape. A single C-m
// suffices because the text leaves the prompt line after the first press.
TEST_F(SubmitTest, EveryAtIsFollowedByEscape) {
  const std::string text = "ping @ops and @lead now @";
  FakePane pane(kSession);
  ASSERT_EQ(submitStartupTurn(ctx_, kSession, text, milliseconds(60), milliseconds(60)), kTurnLanded);
  std::vector<std::string> want = {"ping ", "@", "<Escape>", "ops and ", "@",     "<Escape>",
                                   "lead now ", "@", "<Escape>", "<C-m>"};
  EXPECT_EQ(pane.Keys(), want);
  EXPECT_EQ(submittedTexts(pane), std::vector<std::string>{text});
}

// No capture succeeds, so typing is never verified and Enter is never pressed. With no over given,
// only the 30 ms hard cap ends it.
TEST_F(SubmitTest, FailingCapturesNeverCountAsEvidence) {
  FakePane pane(kSession);
  pane.SetCapturesFail(true);
  EXPECT_EQ(submitStartupTurn(ctx_, kSession, kText, milliseconds(30), milliseconds(30)), kTurnSwallowed);
  EXPECT_EQ(pane.CountKey("<C-m>"), 0);
}

TEST_F(SubmitTest, CancellationEndsTheWatch) {
  // A 60-second window means only the cancellation, seen through ctx.Done or SleepFor, can end the
  // watch within the test.
  evidenceWindow = milliseconds(60000);
  ClaudeModes keep;
  keep.submit = ClaudeModes::Submit::Keep;
  FakePane pane(kSession, keep);
  auto ctx = ctx_.WithCancel();
  // Cancels after 20 captures, so the watch is already under way. The jthread joins when the test
  // ends.
  std::jthread canceller([&] {
    while (pane.Captures() < 20) std::this_thread::sleep_for(milliseconds(1));
    ctx.Cancel();
  });
  EXPECT_EQ(submitStartupTurn(ctx, kSession, kText, std::chrono::hours(1), std::chrono::hours(1)), kTurnSwallowed);
}

// Six lines is more than four, so the tail probe alone verifies the typing. One copy of the text
// shows that the first attempt was enough.
TEST_F(SubmitTest, TypingVerifiesManyLinesByTheirTail) {
  const std::string text = "line one\nline two\nline three\nline four\nline five\nthe sixth and last line";
  FakePane pane(kSession);
  EXPECT_TRUE(typeIntoPane(ctx_, kSession, text));
  EXPECT_EQ(pane.WithScreen([](testing::ClaudeScreen& s) { return s.Input(); }), text);
  EXPECT_EQ(pane.CountKey(text), 1);
}

TEST_F(SubmitTest, ClearComposerEmptiesTheBox) {
  struct Case {
    const char* name;
    ClaudeModes modes;
    std::string text;
  };
  ClaudeModes chip;
  chip.pasteChipOver = 10;
  const Case cases[] = {
      {"one line", {}, kText},
      {"several lines", {}, "a\nbb\nccc\ndddd\neeeee"},
      {"paste chip", chip, "a long text that becomes a chip\nwith two lines"},
  };
  for (const auto& c : cases) {
    FakePane pane(kSession, c.modes);
    // Type fills the box directly, without keys, so every counted C-u comes from clearComposer.
    pane.WithScreen([&](testing::ClaudeScreen& s) {
      s.Type(c.text);
      return 0;
    });
    clearComposer(ctx_, kSession, c.text);
    EXPECT_EQ(pane.WithScreen([](testing::ClaudeScreen& s) { return s.Input(); }), "") << c.name;
    EXPECT_LE(pane.CountKey("<C-u>"), 2 * lineCount(c.text) + 8) << c.name;
  }
}

// Worked numbers: 100 s minus landMargin 30 s is 70 s, below the 120 s floor, so the floor wins.
// 706 s minus 30 s is 676 s, less the time already elapsed, hence the range from 670 to 676 s.
// Unextended, the result is always the floor.
TEST(LandBudgetTest, FloorOrTheCallersDeadline) {
  auto bg = base::Context::Background();
  EXPECT_EQ(effectiveLandBudget(bg, false), landFloor);
  EXPECT_EQ(effectiveLandBudget(bg, true), landFloor);
  auto shortCtx = bg.WithTimeout(std::chrono::seconds(100));
  EXPECT_EQ(effectiveLandBudget(shortCtx, true), landFloor);
  auto longCtx = bg.WithTimeout(std::chrono::seconds(706));
  EXPECT_EQ(effectiveLandBudget(longCtx, false), landFloor);
  auto got = effectiveLandBudget(longCtx, true);
  EXPECT_LE(got, std::chrono::seconds(676));
  EXPECT_GT(got, std::chrono::seconds(670));
}

}  // namespace
}  // namespace vostrel::spawn
