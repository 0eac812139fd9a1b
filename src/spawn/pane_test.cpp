/*
 * Checks the pane readers declared in spawn/pane.h against two kinds of input: panes built by hand
 * from the rule and no-break-space pieces below, and real screens loaded with testing::Captured.
 * Most tests are tables, and each row names its case so a failing check says which one failed. The
 * composer tests cover how the input box is cut out of a pane, the head and tail probes of typed
 * text, and the empty, typed and intact judgements. The marker tests cover the dialog and prompt
 * predicates, paneTail, and how claudeDrawn keeps only the lines below the shell's command line
 * before those predicates run.
 */
#include "spawn/pane.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/captured.h"

namespace vostrel::spawn {
namespace {

// A line made only of these rule characters, with blanks around them allowed, is what closes the
// input box in composerText.
const std::string kRule = "\u2500\u2500\u2500\u2500\u2500\u2500";
// The cases put this right after the prompt glyph, and the expected results show it read back as a
// plain space.
const std::string kNbsp = "\u00A0";

// The region keeps everything from the last glyph on. The text then stops before the first line
// below the glyph's own line that is nothing but rule characters.
TEST(ComposerTest, RegionAndText) {
  struct Case {
    const char* name;
    std::string pane;
    std::string region;
    std::string text;
  };
  // Take "last glyph wins": the earlier "❯ old dialog choice" falls outside the region because the
  // region starts at the second glyph. The text then ends at the rule, which drops "? for
  // shortcuts". A rule on the glyph's line, or a rule with a letter after it, cuts nothing.
  const Case cases[] = {
      {"no glyph: the whole pane", "loading\nplease wait", "loading\nplease wait", "loading\nplease wait"},
      {"last glyph wins, cut at the rule",
       "\u276F old dialog choice\n" + kRule + "\n\u276F" + kNbsp + "hello\n  world\n" + kRule + "\n  ? for shortcuts",
       "\u276F hello\n  world\n" + kRule + "\n  ? for shortcuts", "\u276F hello\n  world"},
      {"rule on the glyph's own line does not cut", "\u276F " + kRule + "\nnext", "\u276F " + kRule + "\nnext",
       "\u276F " + kRule + "\nnext"},
      {"rule with surrounding blanks cuts", "\u276F a\n   " + kRule + "  \nb", "\u276F a\n   " + kRule + "  \nb",
       "\u276F a"},
      {"a line mixing rule and text does not cut", "\u276F a\n" + kRule + "x\nb", "\u276F a\n" + kRule + "x\nb",
       "\u276F a\n" + kRule + "x\nb"},
      {"blank lines are not rules", "\u276F a\n   \nb", "\u276F a\n   \nb", "\u276F a\n   \nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composerRegion(c.pane), c.region) << c.name;
    EXPECT_EQ(composerText(c.pane), c.text) << c.name;
  }
}

// All three no-break spaces are replaced, including one at the end. A pane without any passes
// through unchanged, glyph included.
TEST(ComposerTest, NormalizeReplacesEveryNoBreakSpace) {
  EXPECT_EQ(normalizePane("a" + kNbsp + kNbsp + "b" + kNbsp), "a  b ");
  EXPECT_EQ(normalizePane("\u276F plain"), "\u276F plain");
}

// The probe length here is 24 characters. The head is cut first and trimmed after; the tail is
// trimmed first and cut after. The cases below show that this order changes the result.
TEST(ProbeTest, HeadAndTail) {
  struct Case {
    const char* name;
    std::string text;
    std::string head;
    std::string tail;
  };
  // Thirty distinct ASCII characters, so a cut at 24 is the substring that ends at 'x'.
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  // Take "head cut keeps a leading blank out": 23 blanks plus "xy" is cut to 23 blanks plus "x",
  // and trimming leaves "x". The tail trims first and keeps "xy". In "tail is not trimmed after
  // the cut", the 24th character is a blank, and it stays.
  const Case cases[] = {
      {"one line of 30 characters", thirty, thirty.substr(0, 24), thirty.substr(0, 24)},
      {"head trimmed after the cut", "  ab  \r\nsecond", "ab", "second"},
      {"head cut keeps a leading blank out", std::string(23, ' ') + "xy", "x", "xy"},
      {"tail drops trailing line feeds and trims before the cut", "one\n   last line here  \n\n", "one",
       "last line here"},
      {"tail is not trimmed after the cut", "x\nabcdefghijklmnopqrstuvw yz", "x", "abcdefghijklmnopqrstuvw "},
      // 24 characters of three bytes each: the cut counts characters, not bytes.
      {"multi-byte characters", std::string(30, 'a').replace(0, 3, "\u00E9\u2500\u23FA"),
       "\u00E9\u2500\u23FA" + std::string(21, 'a'), "\u00E9\u2500\u23FA" + std::string(21, 'a')},
      {"empty text", "", "", ""},
      {"blank text", " \n ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typeProbe(c.text), c.head) << c.name;
    EXPECT_EQ(typeTailProbe(c.text), c.tail) << c.name;
  }
}

// The bytes 0xFF and 0xFE start no well-formed UTF-8 sequence, so each counts as one character.
// That makes the 24 characters those two bytes plus 22 'b's, and the bytes are kept as they are.
TEST(ProbeTest, MalformedBytesCountAsOneCharacterAndSurvive) {
  std::string text = std::string("\xff\xfe") + std::string(30, 'b');
  EXPECT_EQ(typeProbe(text), std::string("\xff\xfe") + std::string(22, 'b'));
}

// Two turn markers beat a baseline of 1 but not a baseline of 2. "esc to interrupt" counts
// whatever the baseline, but only in lower case. A token counter needs an arrow, a number and
// "tokens". The number may carry a comma, a decimal point and a k, K or M suffix, with or without
// a blank before it. A count with no arrow, or with an "x" suffix, is not evidence.
TEST(EvidenceTest, TurnEvidenceSince) {
  struct Case {
    std::string pane;
    int baseline;
    bool want;
  };
  const Case cases[] = {
      {"\u23FA one\n\u23FA two", 1, true},
      {"\u23FA one\n\u23FA two", 2, false},
      {"idle, esc to interrupt", 5, true},
      {"\u273B Working (\u2193 1.2k tokens)", 0, true},
      {"\u2191 12 tokens", 0, true},
      {"\u2193 3,400 K tokens", 0, true},
      {"\u2193 3.4M tokens", 0, true},
      {"\u2193 tokens", 0, false},
      {"1.2k tokens", 0, false},
      {"\u2193 1.2x tokens", 0, false},
      {"Esc to interrupt", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(turnEvidenceSince(c.pane, c.baseline), c.want) << c.pane;
}

// The same panes are judged by all three composer predicates, so each row shows how they differ on
// one screen.
TEST(ComposerTest, EmptyIdleHoldsTypedAndIntact) {
  const std::string text = "Call set_identity(handle: 'ops') now";
  // The text is 36 characters on one line. Its head probe is the first 24, "Call
  // set_identity(handle", and its tail probe is the same string.
  const std::string head = typeProbe(text);
  struct Case {
    const char* name;
    std::string pane;
    bool emptyIdle;
    bool holdsTyped;
    bool intact;
  };
  // Text that sits only in the history, above the last glyph, lies outside the box. Text typed
  // twice is still typed but not intact. So is "x" before the text, since the box must start with
  // the glyph, a space and the head probe. The resend hint alone counts as an empty box; with more
  // words after it, the box is neither empty nor typed.
  const Case cases[] = {
      {"empty box", "history\n" + kRule + "\n\u276F" + kNbsp + "\n" + kRule + "\n  ? for shortcuts", true, false,
       false},
      {"text whole in the box", kRule + "\n\u276F" + kNbsp + text + "\n" + kRule, false, true, true},
      {"text only in the history", "> " + text + "\n" + kRule + "\n\u276F \n" + kRule, true, false, false},
      {"text twice in the box", "\u276F " + text + text + "\n" + kRule, false, true, false},
      {"box starts with something else", "\u276F x" + text + "\n" + kRule, false, true, false},
      {"paste chip", "\u276F [Pasted text #1 +5 lines]\n" + kRule, false, true, false},
      {"placeholder", "\u276F Try \"fix the tests\"\n" + kRule, false, false, false},
      {"hint after a failed turn", "\u276F" + kNbsp + "Resend your message to try again\n" + kRule, true, false, false},
      {"the hint is not all the box holds", "\u276F Resend your message to try again now\n" + kRule, false, false,
       false},
      {"head probe only (text cut short)", "\u276F " + head + "\n" + kRule, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composerEmptyIdle(c.pane), c.emptyIdle) << c.name;
    EXPECT_EQ(composerHoldsTyped(c.pane, text), c.holdsTyped) << c.name;
    EXPECT_EQ(composerHoldsIntact(c.pane, text), c.intact) << c.name;
  }
}

// The real Claude Code's box: the glyph alone at start and while a turn
// runs, and the hint to resend once the turn failed.
TEST(ComposerTest, CapturedEmptyBoxes) {
  // The ASSERT stops a file that loads empty before the predicate sees it.
  for (const char* file : {"prompt_empty.txt", "turn_running.txt", "prompt_resend.txt"}) {
    const std::string pane = testing::Captured(file);
    ASSERT_FALSE(pane.empty()) << file;
    EXPECT_TRUE(composerEmptyIdle(pane)) << file;
  }
  // A dialog also shows the glyph, at its marked choice, yet that does not count as an empty idle
  // box.
  EXPECT_FALSE(composerEmptyIdle(testing::Captured("dev_channels_dialog.txt")));
}

// The head probe comes from the first line and the tail probe from the last. Both must appear
// exactly once in the wrapped, indented box. Drop the closing line and the box is not intact. An
// empty text is never held intact.
TEST(ComposerTest, IntactNeedsBothProbesExactlyOnce) {
  const std::string text = "first line of the instruction\nmiddle\nthe closing line of it";
  const std::string box = "\u276F first line of the instruction\n  middle\n  the closing line of it\n" + kRule;
  EXPECT_TRUE(composerHoldsIntact(box, text));
  EXPECT_FALSE(composerHoldsIntact("\u276F first line of the instruction\n  middle\n" + kRule, text));
  EXPECT_FALSE(composerHoldsIntact(box, ""));
}

// Both dialogs carry the modal footer, and only the first carries "development channels". In each,
// the glyph marks a choice rather than opening a box, so neither is at the input prompt. The
// placeholder needs "Try" followed by a quote.
TEST(MarkerTest, ScreensAndTail) {
  const std::string dev = " WARNING: Loading development channels\n \u276F 1. I am using this\n Enter to confirm";
  const std::string other = " Do you trust this folder?\n \u276F 1. Yes\n Enter to confirm";
  const std::string prompt = kRule + "\n\u276F \n" + kRule;
  EXPECT_TRUE(paneAtDevChannelsDialog(dev));
  EXPECT_FALSE(paneAtInputPrompt(dev));
  EXPECT_TRUE(paneAtModal(other));
  EXPECT_FALSE(paneAtDevChannelsDialog(other));
  EXPECT_FALSE(paneAtInputPrompt(other));
  EXPECT_TRUE(paneAtInputPrompt(prompt));
  EXPECT_FALSE(paneAtInputPrompt("$ "));
  EXPECT_TRUE(paneAtPlaceholder("\u276F Try \"fix lint\""));
  EXPECT_FALSE(paneAtPlaceholder("\u276F Try it"));

  // A line holding only a tab counts as blank. Asking for more lines than exist returns all of
  // them; a pane of blanks returns an empty string.
  EXPECT_EQ(paneTail("a\n\n  b  \n\t\nc\nd\n", 3), "b | c | d");
  EXPECT_EQ(paneTail("only\n", 6), "only");
  EXPECT_EQ(paneTail("\n \n", 6), "");
}

// What the real Claude Code draws: footers in lower case, dialogs whose
// marked choice follows the prompt glyph, the bare glyph of an empty box.
TEST(MarkerTest, CapturedScreens) {
  struct Case {
    const char* file;
    bool atModal;
    bool atChoiceList;
    bool atDevChannels;
    bool atBypassWarning;
    bool atPrompt;
  };
  // Every dialog capture is both modal and a choice list; the bypass warning and the
  // development-channels dialog are told apart only by their own lines. prompt_typed holds dialog
  // words inside the box and still reads only as the input prompt.
  const Case cases[] = {
      {"trust_dialog.txt", true, true, false, false, false},
      {"api_key_dialog.txt", true, true, false, false, false},
      {"bypass_warning.txt", true, true, false, true, false},
      {"dev_channels_dialog.txt", true, true, true, false, false},
      {"prompt_empty.txt", false, false, false, false, true},
      {"turn_running.txt", false, false, false, false, true},
      {"prompt_resend.txt", false, false, false, false, true},
      // Typed lines that say "Enter to confirm", "Bypass Permissions mode"
      // and the development-channels choice, inside the box.
      {"prompt_typed.txt", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const std::string pane = testing::Captured(c.file);
    ASSERT_FALSE(pane.empty()) << c.file;
    EXPECT_EQ(paneAtModal(pane), c.atModal) << c.file;
    EXPECT_EQ(paneAtChoiceList(pane), c.atChoiceList) << c.file;
    EXPECT_EQ(paneAtDevChannelsDialog(pane), c.atDevChannels) << c.file;
    EXPECT_EQ(paneAtBypassWarning(pane), c.atBypassWarning) << c.file;
    EXPECT_EQ(paneAtInputPrompt(pane), c.atPrompt) << c.file;
  }
}

// A dialog whose footer reads otherwise still holds the pane; text typed
// into the input box (closed by its rule line, however many lines it wraps
// onto) is never a dialog, whatever it says.
TEST(MarkerTest, DialogsWhateverTheirFooterSays) {
  // The footer here lacks "to confirm", so the screen is neither modal nor a choice list. It is
  // still known as the development-channels dialog by its marker and its first choice.
  const std::string devOtherFooter =
      "  WARNING: Loading development channels\n\n  \u276F 1. I am using this for local development\n    2. Exit\n\n"
      "  Enter to select \u00B7 Esc to go back\n";
  // "↵ to confirm" holds "to confirm" but not "Enter to confirm": a choice list, not a modal.
  const std::string choiceList = "  Pick one\n  \u276F 1. Yes\n    2. No\n\n  \u21B5 to confirm\n";
  const std::string bypassChoice =
      "  WARNING: Claude Code running in Bypass Permissions mode\n\n  \u276F No, exit\n    Yes, I accept\n\n"
      "  \u21B5 to confirm\n";
  // Builds a box: history, a rule, the glyph with a no-break space, the typed text, a closing rule
  // and a status line. Line feeds in the typed text give a box that spans several lines.
  auto box = [](const std::string& typed) {
    return "history\n" + kRule + "\n\u276F" + kNbsp + typed + "\n" + kRule + "\n  \u23F5\u23F5 bypass permissions on\n";
  };
  struct Case {
    const char* name;
    std::string pane;
    bool atModal;
    bool atChoiceList;
    bool atDevChannels;
    bool atBypassWarning;
    bool atPrompt;
  };
  // The last case puts the footer below the box's closing rule, outside the typed text, so the
  // screen is modal. It is then no longer at the input prompt, and no choice list either, since
  // the last glyph opens a box.
  const Case cases[] = {
      {"dev-channels dialog with another footer", devOtherFooter, false, false, true, false, false},
      {"choice list above an arrow footer", choiceList, false, true, false, false, false},
      {"bypass warning above an arrow footer", bypassChoice, false, true, false, true, false},
      {"box: a second line that asks to confirm", box("reply\n  to confirm"), false, false, false, false, true},
      {"box: the modal footer typed", box("reply\n  Enter to confirm \u00B7 Esc to cancel"), false, false, false,
       false, true},
      {"box: the dev-channels lines typed",
       box("WARNING: Loading development channels\n  1. I am using this for local development"), false, false, false,
       false, true},
      {"box: the bypass warning typed", box("Bypass Permissions mode\n  Enter to confirm"), false, false, false, false,
       true},
      {"box: one line", box("run with development channels, please"), false, false, false, false, true},
      {"a footer drawn below the box still counts", box("") + "  Enter to confirm\n", true, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paneAtModal(c.pane), c.atModal) << c.name;
    EXPECT_EQ(paneAtChoiceList(c.pane), c.atChoiceList) << c.name;
    EXPECT_EQ(paneAtDevChannelsDialog(c.pane), c.atDevChannels) << c.name;
    EXPECT_EQ(paneAtBypassWarning(c.pane), c.atBypassWarning) << c.name;
    EXPECT_EQ(paneAtInputPrompt(c.pane), c.atPrompt) << c.name;
  }
}

// Claude Code draws below the shell's lines; the shell's own prompt may be
// the very glyph of Claude Code's input box (pure, starship, powerlevel10k).
TEST(MarkerTest, OnlyWhatClaudeCodeDrewBelowTheCommandLineCounts) {
  // Long enough that a terminal wraps it. The shell prompt drawn in front of it is the same glyph
  // as Claude Code's box.
  const std::string cmd =
      "claude --agent ops --model 'opus' --effort high --dangerously-skip-permissions "
      "--dangerously-load-development-channels server:vostrel";
  const std::string shell = "\u276F " + cmd + "\n";
  const std::string dev =
      " WARNING: Loading development channels\n\n \u276F 1. I am using this for local development\n   2. Exit\n\n"
      " Enter to confirm \u00B7 Esc to cancel\n";
  const std::string box = kRule + "\n\u276F" + kNbsp + "\n" + kRule + "\n  ? for shortcuts\n";
  // The terminal wraps a long line, within a word or at a blank that
  // capture-pane then drops as trailing.
  const std::size_t blankAt = cmd.find(' ', 40);
  const std::string wrapped = "\u276F " + cmd.substr(0, blankAt) + "\n" + cmd.substr(blankAt + 1) + "\n";
  const std::string wrappedInWord = "\u276F " + cmd.substr(0, 42) + "\n" + cmd.substr(42) + "\n";
  struct Case {
    const char* name;
    std::string pane;
    std::string commandLine;
    bool atPrompt;
    bool atDevChannels;
    bool atModal;
  };
  // In "keys echoed", the command appears twice; the last line that holds it is the shell's, with
  // nothing below, so nothing is judged true. Once the command is not found, whether scrolled off,
  // another command, or none given, the whole pane is judged, and a shell's bare glyph then reads
  // as the input prompt.
  const Case cases[] = {
      {"shell prompt and command line, Claude Code not drawn yet", shell, cmd, false, false, false},
      {"shell prompt and command line above a dialog", shell + dev, cmd, false, true, true},
      {"shell prompt and command line above the input box", shell + box, cmd, true, false, false},
      {"two-line shell prompt above a dialog", "\n~/project main\n" + shell + dev, cmd, false, true, true},
      {"wrapped command line above a dialog", wrapped + dev, cmd, false, true, true},
      {"wrapped command line, nothing drawn", wrapped, cmd, false, false, false},
      {"command line wrapped within a word above a dialog", wrappedInWord + dev, cmd, false, true, true},
      {"keys echoed before the prompt, then drawn after it", cmd + "\n" + shell, cmd, false, false, false},
      {"command line scrolled off: the whole pane", dev, cmd, false, true, true},
      {"command line scrolled off: the input box", box, cmd, true, false, false},
      {"another command line does not count", "\u276F claude --agent qa\n", cmd, true, false, false},
      {"no command line given: the whole pane", shell, "", true, false, false},
  };
  for (const auto& c : cases) {
    const std::string drawn = claudeDrawn(c.pane, c.commandLine);
    EXPECT_EQ(paneAtInputPrompt(drawn), c.atPrompt) << c.name;
    EXPECT_EQ(paneAtDevChannelsDialog(drawn), c.atDevChannels) << c.name;
    EXPECT_EQ(paneAtModal(drawn), c.atModal) << c.name;
  }
  // What comes back is exactly the lines below the command line. With nothing below it, that is an
  // empty string.
  EXPECT_EQ(claudeDrawn(shell + dev, cmd), dev);
  EXPECT_EQ(claudeDrawn(wrapped + box, cmd), box);
  EXPECT_EQ(claudeDrawn(shell, cmd), "");
  // The earlier "❯ x" line is cut away with the shell line. paneTail skips the blank lines of the
  // dialog, so it returns 4 lines although 6 were asked for.
  EXPECT_EQ(paneTail(claudeDrawn("\u276F x\n" + shell + dev, cmd), 6),
            "WARNING: Loading development channels | \u276F 1. I am using this for local development | 2. Exit | "
            "Enter to confirm \u00B7 Esc to cancel");
}

}  // namespace
}  // namespace vostrel::spawn
