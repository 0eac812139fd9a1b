#include "mention/mention.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"

namespace vostrel::mention {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

bool handleStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool handleByte(char c) { return handleStart(c) || c == '.' || c == '_' || c == '-'; }

// The raw handles of mentionPattern's matches, leftmost first, without
// overlap: an "@" followed by a handle's first character, then the longest
// run of handle characters.
template <typename Fn>
void eachMatch(std::string_view text, Fn&& fn) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at)) {
    std::size_t b = at + 1;
    if (b >= text.size() || !handleStart(text[b])) {
      at = b;
      continue;
    }
    std::size_t e = b + 1;
    while (e < text.size() && handleByte(text[e])) ++e;
    fn(text.substr(b, e - b));
    at = e;
  }
}

// One line of the text: [start, end), the newline excluded.
struct lineSpan {
  std::size_t start;
  std::size_t end;
};

std::vector<lineSpan> splitLinesKeepOffsets(std::string_view text) {
  std::vector<lineSpan> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({start, text.size()});
      return lines;
    }
    lines.push_back({start, nl});
    start = nl + 1;
  }
}

void blank(std::string& buf, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (buf[i] != '\n') buf[i] = ' ';
  }
}

bool isBlank(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

std::size_t leadingBlanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool isBlockquote(std::string_view line) {
  std::size_t n = leadingBlanks(line);
  return n <= 3 && n < line.size() && line[n] == '>';
}

struct fence {
  char ch = 0;
  std::size_t len = 0;
};

// The delimiter a line opens a fence with: up to three leading blanks, then a
// run of at least three backticks, else of at least three tildes. What follows
// the run is an info string and may be anything.
std::optional<fence> fenceDelim(std::string_view line) {
  std::size_t indent = leadingBlanks(line);
  if (indent > 3) return std::nullopt;
  for (char ch : {'`', '~'}) {
    std::size_t n = 0;
    while (indent + n < line.size() && line[indent + n] == ch) ++n;
    if (n >= 3) return fence{ch, n};
  }
  return std::nullopt;
}

// What a line can close: trimmed, a run of one fence character only. A line
// closes a delimiter of that character no longer than the run.
std::optional<fence> closerOf(std::string_view line) {
  constexpr std::string_view space = " \t\n\v\f\r";
  std::size_t b = line.find_first_not_of(space);
  if (b == std::string_view::npos) return std::nullopt;
  std::size_t e = line.find_last_not_of(space) + 1;
  char ch = line[b];
  if (ch != '`' && ch != '~') return std::nullopt;
  for (std::size_t i = b; i < e; ++i) {
    if (line[i] != ch) return std::nullopt;
  }
  return fence{ch, e - b};
}

// Fenced blocks. A fence opener is paired with the first later line that
// closes it; an opener without one is ignored and the scan goes on with the
// next line. Every opener's partner is found in one backward pass: for each
// fence character, nearest[k] is the nearest closer below the current line
// that is at least k long. A closer of length L updates L entries, and L is
// within its line, so the pass is linear in the text.
void maskFences(std::string& buf, const std::vector<lineSpan>& lines) {
  std::string_view text(buf);
  std::vector<std::size_t> partner(lines.size(), npos);
  std::vector<std::size_t> nearestTick, nearestTilde;
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string_view line = text.substr(lines[i].start, lines[i].end - lines[i].start);
    if (auto open = fenceDelim(line)) {
      auto& nearest = open->ch == '`' ? nearestTick : nearestTilde;
      if (open->len < nearest.size()) partner[i] = nearest[open->len];
    }
    if (auto close = closerOf(line)) {
      auto& nearest = close->ch == '`' ? nearestTick : nearestTilde;
      if (nearest.size() < close->len + 1) nearest.resize(close->len + 1, npos);
      std::fill(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(close->len) + 1, i);
    }
  }
  for (std::size_t i = 0; i < lines.size();) {
    if (partner[i] == npos) {
      ++i;
      continue;
    }
    std::size_t j = partner[i];
    blank(buf, lines[i].start, lines[j].end);
    i = j + 1;
  }
}

// Inline code: a run of n backticks opens a span that the next run of exactly
// n backticks closes (runs of other lengths are stepped over); an opener
// without a closer is left as it is and the walk goes on after it. Each run's
// next run of the same length is found in one backward pass.
void maskInlineCode(std::string& buf) {
  struct run {
    std::size_t start;
    std::size_t len;
  };
  std::vector<run> runs;
  for (std::size_t i = buf.find('`'); i != std::string::npos; i = buf.find('`', i)) {
    std::size_t n = 0;
    while (i + n < buf.size() && buf[i + n] == '`') ++n;
    runs.push_back({i, n});
    i += n;
  }
  std::vector<std::size_t> next(runs.size(), npos);
  std::unordered_map<std::size_t, std::size_t> nearest;
  for (std::size_t r = runs.size(); r-- > 0;) {
    auto [it, fresh] = nearest.try_emplace(runs[r].len, r);
    if (!fresh) {
      next[r] = it->second;
      it->second = r;
    }
  }
  for (std::size_t r = 0; r < runs.size();) {
    if (next[r] == npos) {
      ++r;
      continue;
    }
    const run& close = runs[next[r]];
    blank(buf, runs[r].start, close.start + close.len);
    r = next[r] + 1;
  }
}

}  // namespace

std::string maskNonAddressing(std::string_view text) {
  std::string buf(text);
  if (buf.empty()) return buf;
  auto lines = splitLinesKeepOffsets(buf);
  maskFences(buf, lines);
  for (const auto& l : lines) {
    std::string_view line(buf.data() + l.start, l.end - l.start);
    if (isBlank(line)) continue;
    if (isBlockquote(line)) blank(buf, l.start, l.end);
  }
  maskInlineCode(buf);
  return buf;
}

std::vector<std::string> Scan(std::string_view text) {
  std::string masked = maskNonAddressing(text);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  eachMatch(masked, [&](std::string_view raw) {
    // The first character is a letter or digit, so something is left.
    std::string handle = base::ToLower(raw.substr(0, raw.find_last_not_of("._-") + 1));
    if (seen.insert(handle).second) out.push_back(std::move(handle));
  });
  return out;
}

bool Mentions(std::string_view text, std::string_view handle) {
  std::string want = base::ToLower(base::TrimSpace(handle));
  if (want.empty()) return false;
  auto handles = Scan(text);
  return std::find(handles.begin(), handles.end(), want) != handles.end();
}

}  // namespace vostrel::mention
