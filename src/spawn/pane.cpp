/*
 * Reads Claude Code's screen, captured as text from tmux, to decide what state the session is in,
 * and wraps the tmux calls that capture the pane and send keys. A pane is first normalised
 * (non-breaking spaces become spaces). The input box is then found from the last prompt glyph down
 * to the rule line below it. Checks on typed text look inside that box, while dialog checks look
 * outside it, so a typed reply cannot make the pane look like a dialog. Probes taken from the
 * first and last lines of a text, cut to probeRunes characters, let callers confirm that the text
 * reached the composer.
 */
#include "spawn/pane.h"

#include <re2/re2.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "spawn/timing.h"

namespace vostrel::spawn {

namespace {

// Length of the UTF-8 sequence starting at s[i]; 1 for a byte that does not
// start a well-formed sequence, so a malformed byte counts as one character.
std::size_t runeLen(std::string_view s, std::size_t i) {
  // Leading-byte classes: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4;
  // continuation bytes and any other pattern fall through to 1.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the string counts as a single byte.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

// Returns a prefix of at most n characters as counted by runeLen, never splitting a well-formed
// sequence; n <= 0 gives an empty view.
std::string_view cutRunes(std::string_view s, int n) {
  std::size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) i += runeLen(s, i);
  return s.substr(0, i);
}

namespace {

// Input ending in '\n' yields a final empty element, and empty input yields one empty line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// True when the trimmed line is kRuleChar repeated one or more times; an empty or blank line is
// not a rule.
bool isRuleLine(std::string_view line) {
  std::string t = base::TrimSpace(line);
  if (t.empty()) return false;
  std::string_view v = t;
  while (base::HasPrefix(v, kRuleChar)) v.remove_prefix(kRuleChar.size());
  return v.empty();
}

const RE2& tokenCounter() {
  // Matches an up or down arrow, a number with dots or commas, an optional k, K, m or M, and
  // "tokens", with optional spaces between the parts. The function-local static compiles the
  // pattern once.
  static const RE2 re("[↓↑]\\s*[\\d.,]+\\s*[kKmM]?\\s*tokens");
  return re;
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Letter case aside (ASCII letters only: the markers are English words).
bool containsFold(std::string_view s, std::string_view needle) {
  // Both strings are lower-cased again on every call.
  return contains(base::ToLower(s), base::ToLower(needle));
}

}  // namespace

std::string normalizePane(std::string_view pane) {
  // Each occurrence of this two-byte sequence becomes one ASCII space, so the output can be
  // shorter than the input.
  static constexpr std::string_view nbsp = "\u00A0";
  std::string out;
  out.reserve(pane.size());
  std::size_t i = 0;
  while (i < pane.size()) {
    auto hit = pane.find(nbsp, i);
    if (hit == std::string_view::npos) {
      out.append(pane.substr(i));
      break;
    }
    out.append(pane.substr(i, hit - i));
    out.push_back(' ');
    i = hit + nbsp.size();
  }
  return out;
}

// Runs from the last prompt glyph to the end of the pane, or is the whole normalised pane when
// there is no glyph.
std::string composerRegion(std::string_view pane) {
  std::string norm = normalizePane(pane);
  auto at = norm.rfind(kPromptGlyph);
  if (at == std::string::npos) return norm;
  return norm.substr(at);
}

std::string composerText(std::string_view pane) {
  std::string region = composerRegion(pane);
  auto lines = splitLines(region);
  std::size_t keep = lines.size();
  // Starts at 1 so the glyph's own line is never taken as the closing rule.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (isRuleLine(lines[i])) {
      keep = i;
      break;
    }
  }
  // With no rule line after the glyph line, the whole region is returned unchanged.
  if (keep == lines.size()) return region;
  std::string out;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Takes only the first line and cuts it before trimming, so leading spaces count toward the
// probeRunes limit.
std::string typeProbe(std::string_view text) {
  auto end = text.find_first_of("\r\n");
  std::string_view first = text.substr(0, end);
  return base::TrimSpace(cutRunes(first, probeRunes));
}

// Unlike typeProbe, trims before cutting: "x\n  tail  \n\n" gives the probe "tail".
std::string typeTailProbe(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto nl = text.rfind('\n');
  std::string last = base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
  return std::string(cutRunes(last, probeRunes));
}

std::size_t countOccurrences(std::string_view s, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Counts non-overlapping matches: "aaaa" holds "aa" twice.
  for (auto at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// One more than the number of newlines, so "" counts 1 line and "a\n" counts 2.
int lineCount(std::string_view text) { return static_cast<int>(countOccurrences(text, "\n")) + 1; }

int countTurnMarkers(std::string_view pane) { return static_cast<int>(countOccurrences(pane, kTurnMarker)); }

// Any one of three signs counts. The interrupt hint and the token counter are checked against the
// whole pane with no baseline, so a counter still on screen is enough.
bool turnEvidenceSince(std::string_view pane, int baseline) {
  return countTurnMarkers(pane) > baseline || contains(pane, kInterruptHint) ||
         RE2::PartialMatch(pane, tokenCounter());
}

bool composerEmptyIdle(std::string_view pane) {
  std::string box = base::TrimSpace(composerText(pane));
  // Idle means the trimmed box is exactly the glyph, or the glyph, a space and the resend hint.
  return box == kPromptGlyph || box == std::string(kPromptGlyph) + " " + std::string(kResendHint);
}

// A paste chip anywhere in the box counts as typed text without comparing content; an empty probe
// never matches.
bool composerHoldsTyped(std::string_view pane, std::string_view text) {
  std::string box = composerText(pane);
  if (contains(box, kPasteChip)) return true;
  std::string head = typeProbe(text);
  if (!head.empty() && contains(box, head)) return true;
  std::string tail = typeTailProbe(text);
  return !tail.empty() && contains(box, tail);
}

// Stricter than composerHoldsTyped: the box must start with the glyph, a space and the head probe,
// and the head and tail must each appear exactly once, so text typed twice fails.
bool composerHoldsIntact(std::string_view pane, std::string_view text) {
  std::string head = typeProbe(text);
  std::string tail = typeTailProbe(text);
  if (head.empty() || tail.empty()) return false;
  std::string box = composerText(pane);
  std::string lead = std::string(kPromptGlyph) + " " + head;
  return base::HasPrefix(box, lead) && countOccurrences(box, head) == 1 && countOccurrences(box, tail) == 1;
}

// The text after the command line, or the whole pane when the command line cannot be found.
std::string claudeDrawn(std::string_view pane, std::string_view commandLine) {
  return belowCommandLine(pane, commandLine).value_or(std::string(pane));
}

// Spaces, tabs, CR and LF are removed from both sides before comparing, so a command line wrapped
// across screen rows still matches, and the last match is used. Returns nullopt for a blank or
// unfound command, and an empty string when the command ends on the pane's last line.
std::optional<std::string> belowCommandLine(std::string_view pane, std::string_view commandLine) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string needle;
  for (char c : commandLine) {
    if (!blank(c)) needle.push_back(c);
  }
  if (needle.empty()) return std::nullopt;
  // The pane without blanks, and where each of its bytes came from.
  std::string flat;
  std::vector<std::size_t> from;
  flat.reserve(pane.size());
  from.reserve(pane.size());
  for (std::size_t i = 0; i < pane.size(); ++i) {
    if (blank(pane[i])) continue;
    flat.push_back(pane[i]);
    from.push_back(i);
  }
  auto at = flat.rfind(needle);
  if (at == std::string::npos) return std::nullopt;
  // from maps the match's last flat byte back to its pane offset; the result starts after the
  // newline that ends that row.
  auto eol = pane.find('\n', from[at + needle.size() - 1]);
  if (eol == std::string_view::npos) return std::string();
  return std::string(pane.substr(eol + 1));
}

namespace {

// The text of Claude Code's input box in a normalised pane, [begin, end):
// from the last prompt glyph up to the rule line that closes the box below
// the glyph's line. A dialog's marked choice follows the glyph too, but
// nothing closes it: its footer comes below. Empty when the last glyph opens
// no input box (or there is none).
std::optional<std::pair<std::size_t, std::size_t>> inputBoxText(std::string_view norm) {
  auto at = norm.rfind(kPromptGlyph);
  if (at == std::string_view::npos) return std::nullopt;
  // Tests each line after the glyph's line in turn. The first rule line closes the box, and the
  // returned range stops before that rule line.
  for (auto nl = norm.find('\n', at); nl != std::string_view::npos;) {
    const auto start = nl + 1;
    nl = norm.find('\n', start);
    if (isRuleLine(norm.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start))) {
      return std::pair{at, start};
    }
  }
  return std::nullopt;
}

// The normalised pane without the text of its input box: what is typed
// there (a reply, the startup turn) never makes the pane a dialog, whatever
// it says.
std::string outsideInputBox(std::string_view pane) {
  std::string norm = normalizePane(pane);
  // Erases only the box text, keeping the closing rule line and everything below it.
  if (auto box = inputBoxText(norm)) norm.erase(box->first, box->second - box->first);
  return norm;
}

}  // namespace

bool paneAtModal(std::string_view pane) { return containsFold(outsideInputBox(pane), kModalFooter); }

// A choice list is a last glyph that opens no input box, with the confirm word somewhere after the
// glyph's line.
bool paneAtChoiceList(std::string_view pane) {
  const std::string norm = normalizePane(pane);
  auto at = norm.rfind(kPromptGlyph);
  if (at == std::string::npos || inputBoxText(norm)) return false;
  auto nl = norm.find('\n', at);
  return nl != std::string::npos && containsFold(std::string_view(norm).substr(nl + 1), kConfirmWord);
}

// Needs the marker together with either the modal footer or the dialog's choice word.
bool paneAtDevChannelsDialog(std::string_view pane) {
  const std::string seen = outsideInputBox(pane);
  return containsFold(seen, kDevChannelsMarker) &&
         (containsFold(seen, kModalFooter) || containsFold(seen, kDevChannelsChoice));
}

bool paneAtBypassWarning(std::string_view pane) {
  return containsFold(outsideInputBox(pane), kBypassWarningMarker) && (paneAtModal(pane) || paneAtChoiceList(pane));
}

// The bypass warning needs no separate test here, because paneAtBypassWarning already requires a
// modal or a choice list, and both are excluded.
bool paneAtInputPrompt(std::string_view pane) {
  return contains(pane, kPromptGlyph) && !paneAtModal(pane) && !paneAtChoiceList(pane) &&
         !paneAtDevChannelsDialog(pane);
}

bool paneAtPlaceholder(std::string_view pane) {
  // Matches the glyph, a space, Try and a double quote exactly.
  return contains(pane, std::string(kPromptGlyph) + " Try \"");
}

// Joins the last n non-blank lines, each trimmed, with " | "; n <= 0 gives an empty string.
std::string paneTail(std::string_view pane, int n) {
  std::vector<std::string> kept;
  for (auto line : splitLines(pane)) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  std::size_t want = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::size_t from = kept.size() > want ? kept.size() - want : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += " | ";
    out += kept[i];
  }
  return out;
}

TmuxOutput capturePane(const base::Context& ctx, std::string_view session) {
  return tmuxRun(ctx, {"capture-pane", "-p", "-t", paneTarget(session)});
}

TmuxOutput capturePaneJoined(const base::Context& ctx, std::string_view session) {
  // -J joins wrapped lines, so a line wider than the pane comes back as one line.
  return tmuxRun(ctx, {"capture-pane", "-p", "-J", "-t", paneTarget(session)});
}

void sendLiteral(const base::Context& ctx, std::string_view session, std::string_view text) {
  // -l sends the text literally instead of as key names, and -- stops text that begins with '-'
  // from being read as an option.
  tmuxRun(ctx, {"send-keys", "-t", paneTarget(session), "-l", "--", std::string(text)});
}

void sendKey(const base::Context& ctx, std::string_view session, std::string_view key) {
  // Without -l, tmux reads the argument as a key name such as Enter.
  tmuxRun(ctx, {"send-keys", "-t", paneTarget(session), std::string(key)});
}

}  // namespace vostrel::spawn
