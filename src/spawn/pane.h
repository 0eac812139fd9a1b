// Reading Claude Code's screen from a tmux pane capture, and the tmux
// commands that capture a pane and type into it.
//
// Only a few marker texts of Claude Code's screen are relied on: the prompt
// glyph, the rule line under the input box, the turn marker, the running-turn
// hints, the paste chip, the dialog footer and the lines of the two dialogs
// the launch knows. Everything else on the screen is Claude Code's own. The
// words are matched without regard to letter case: Claude Code has changed
// the case of its footers before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "spawn/session.h"

namespace vostrel::spawn {

inline constexpr std::string_view kPromptGlyph = "\u276F";   // ❯
inline constexpr std::string_view kRuleChar = "\u2500";      // ─
inline constexpr std::string_view kTurnMarker = "\u23FA";    // ⏺
inline constexpr std::string_view kInterruptHint = "esc to interrupt";
inline constexpr std::string_view kPasteChip = "[Pasted text #";
// What an empty box shows once a turn has failed on an API error.
inline constexpr std::string_view kResendHint = "Resend your message to try again";
inline constexpr std::string_view kModalFooter = "Enter to confirm";
inline constexpr std::string_view kConfirmWord = "to confirm";
inline constexpr std::string_view kDevChannelsMarker = "development channels";
inline constexpr std::string_view kDevChannelsChoice = "I am using this for local development";
inline constexpr std::string_view kBypassWarningMarker = "Bypass Permissions mode";

// The capture with every no-break space turned into a plain space.
std::string normalizePane(std::string_view pane);
// The normalised pane from its last prompt glyph on; all of it without one.
std::string composerRegion(std::string_view pane);
// The composer region up to the first rule line below its first line.
std::string composerText(std::string_view pane);
// The first line of text, cut to probeRunes characters, trimmed.
std::string typeProbe(std::string_view text);
// The last line of text (trailing line feeds dropped), trimmed, cut to
// probeRunes characters.
std::string typeTailProbe(std::string_view text);

// Non-overlapping occurrences of needle in s (0 for an empty needle).
std::size_t countOccurrences(std::string_view s, std::string_view needle);
// Line feeds plus one.
int lineCount(std::string_view text);
int countTurnMarkers(std::string_view pane);
// More turn markers than baseline, "esc to interrupt", or a token counter.
bool turnEvidenceSince(std::string_view pane, int baseline);
// The input box shows nothing but the prompt glyph, or the glyph and the
// hint an empty box shows after a failed turn.
bool composerEmptyIdle(std::string_view pane);
// The input box holds the paste chip or a probe of text.
bool composerHoldsTyped(std::string_view pane, std::string_view text);
// The input box holds text whole: it starts with the glyph, a space and the
// head probe, and each probe occurs in it exactly once.
bool composerHoldsIntact(std::string_view pane, std::string_view text);

// What Claude Code drew: the lines below the last line that holds the typed
// command line, or the whole pane once that line has left the screen (or
// when commandLine is empty). Claude Code draws below the shell's lines, and
// many shells draw the prompt glyph as their own prompt: the prompt and
// dialog probes judge only this part. Blanks are ignored in the match, so a
// command line the terminal wrapped over several rows is still found.
std::string claudeDrawn(std::string_view pane, std::string_view commandLine);
// The lines below the last line that holds the typed command line; nullopt
// while that line is not on screen (or commandLine is empty).
std::optional<std::string> belowCommandLine(std::string_view pane, std::string_view commandLine);

// The dialog probes below never read the text of the input box: the last
// prompt glyph followed, below its line, by a rule line that closes the box.
// What is typed there (it wraps onto more lines, and may say anything) is
// never a dialog; a dialog's marked choice has its footer below it instead.

// A modal dialog: "Enter to confirm", in any letter case, on screen.
bool paneAtModal(std::string_view pane);
// A choice list above a confirm footer: the last prompt glyph (the marked
// choice) opens no input box, and a line below it asks to confirm.
bool paneAtChoiceList(std::string_view pane);
// The development-channels dialog, known by its own lines ("development
// channels" with its first choice, or with a modal footer), whatever its
// footer says.
bool paneAtDevChannelsDialog(std::string_view pane);
// The warning Claude Code shows before it runs in Bypass Permissions mode
// until that is accepted once; its first choice exits Claude Code.
bool paneAtBypassWarning(std::string_view pane);
// The prompt glyph with no dialog and no choice list on screen.
bool paneAtInputPrompt(std::string_view pane);
// Claude Code's example placeholder in an empty input box.
bool paneAtPlaceholder(std::string_view pane);
// The last n non-blank lines, each trimmed, joined with " | ".
std::string paneTail(std::string_view pane, int n);

// capture-pane -p of the session's pane.
TmuxOutput capturePane(const base::Context& ctx, std::string_view session);
// capture-pane -p -J: the rows the terminal wrapped joined into the line
// that was printed, so that a word printed across the pane's edge (a key, a
// token) is read whole. What claude said is read from this capture.
TmuxOutput capturePaneJoined(const base::Context& ctx, std::string_view session);
// Types text literally (never read as tmux flags or key names). The result
// is not examined: the pane shows what arrived.
void sendLiteral(const base::Context& ctx, std::string_view session, std::string_view text);
// Presses one named key ("C-u", "C-m", "Escape", "Enter").
void sendKey(const base::Context& ctx, std::string_view session, std::string_view key);

// The first n characters of s (UTF-8), never splitting a character; a byte
// that starts no well-formed sequence counts as one character.
std::string_view cutRunes(std::string_view s, int n);

}  // namespace vostrel::spawn
