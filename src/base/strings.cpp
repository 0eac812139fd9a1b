#include "base/strings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/lower_case_table.h"

namespace vostrel::base {

namespace {
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The code point of the valid n-byte UTF-8 sequence at s[i] (n from utf8Len).
std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t n) {
  std::uint32_t cp = static_cast<unsigned char>(s[i]) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode's default-ignorable code points: characters a reader is not shown
// (the soft hyphen, zero-width spaces and joiners, the word joiner and the
// invisible operators, the bidirectional controls, the byte-order mark,
// variation selectors, fillers, tags), which can stand inside a word unseen.
bool invisibleCodePoint(std::uint32_t cp) {
  struct range {
    std::uint32_t lo, hi;
  };
  static constexpr range kInvisible[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [cp](const range& r) { return cp >= r.lo && cp <= r.hi; });
}

std::string fmtU(std::uint32_t cp, int width) {
  static const char* hex = "0123456789abcdef";
  std::string out = width == 4 ? "\\u" : "\\U";
  for (int k = width - 1; k >= 0; --k) out += hex[(cp >> (4 * k)) & 0xF];
  return out;
}
}  // namespace

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Len(s, i);
    auto c = static_cast<unsigned char>(s[i]);
    if (n <= 1) {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    std::uint32_t cp = codePointAt(s, i, n);
    i += n;
    const auto& table = detail::kLowerRanges;
    const auto* r = std::upper_bound(std::begin(table), std::end(table), cp,
                                     [](std::uint32_t v, const detail::lowerRange& e) { return v < e.lo; });
    if (r != std::begin(table) && cp <= (--r)->hi && (cp - r->lo) % r->stride == 0) {
      cp = static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + r->delta);
    }
    AppendUTF8(out, cp);
  }
  return out;
}

void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string TruncateUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t cut = n;
  // Step back over continuation bytes so no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Go's escaping of a string, as %q writes it; quoted adds the double quotes
// and escapes them and the backslash. Stops before the output would pass
// maxOut bytes and tells how much of s it wrote.
std::string escapeGo(std::string_view s, bool quoted, std::size_t maxOut, std::size_t& consumed) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  std::string piece;
  std::size_t i = 0;
  while (i < s.size()) {
    piece.clear();
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      piece += "\\x";
      piece += hex[c >> 4];
      piece += hex[c & 0xF];
      n = 1;
    } else if (n > 1) {
      // Decode to decide printability of the few non-printing code points Go escapes.
      std::uint32_t cp = codePointAt(s, i, n);
      bool printable = !(cp >= 0x80 && cp < 0xA0) && cp != 0xAD && cp != 0x2028 && cp != 0x2029 &&
                       cp != 0xFEFF && !(cp >= 0x200B && cp <= 0x200F) && !(cp >= 0x202A && cp <= 0x202E) &&
                       !(cp >= 0x2060 && cp <= 0x206F) && !(cp >= 0xE000 && cp <= 0xF8FF);
      if (printable) {
        piece.append(s.substr(i, n));
      } else if (cp < 0x10000) {
        piece += fmtU(cp, 4);
      } else {
        piece += fmtU(cp, 8);
      }
    } else {
      switch (c) {
        case '"': piece += quoted ? "\\\"" : "\""; break;
        case '\\': piece += quoted ? "\\\\" : "\\"; break;
        case '\a': piece += "\\a"; break;
        case '\b': piece += "\\b"; break;
        case '\f': piece += "\\f"; break;
        case '\n': piece += "\\n"; break;
        case '\r': piece += "\\r"; break;
        case '\t': piece += "\\t"; break;
        case '\v': piece += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            piece += "\\x";
            piece += hex[c >> 4];
            piece += hex[c & 0xF];
          } else {
            piece += static_cast<char>(c);
          }
      }
    }
    if (out.size() + piece.size() > maxOut) break;
    out += piece;
    i += n;
  }
  consumed = i;
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::size_t consumed = 0;
  return "\"" + escapeGo(s, true, std::string::npos, consumed) + "\"";
}

std::string EscapeText(std::string_view s, std::size_t max) {
  std::size_t consumed = 0;
  std::string out = escapeGo(s, false, max, consumed);
  if (consumed < s.size()) out += fmt::format("\u2026[{} more bytes]", s.size() - consumed);
  return out;
}


namespace {

// A byte a terminal acts on inside an escape sequence without ending it.
bool ignoredInSequence(unsigned char u) { return (u < 0x20 && u != 0x1b && u != 0x18 && u != 0x1a) || u == 0x7f; }

// Where the escape sequence that starts with the ESC at s[i] ends, read as a
// terminal reads it: a control sequence ("[", parameter and intermediate
// bytes, one final byte); a string (OSC "]", DCS "P", SOS "X", PM "^", APC
// "_") up to BEL, ST or the ESC of the next sequence, or to the text's end
// when none comes; or intermediate
// bytes and one final byte. Controls a terminal ignores inside a sequence do
// not end it. A sequence broken off by another byte ends before that byte.
std::size_t sequenceEnd(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  auto skipIgnored = [&] {
    while (j < s.size() && ignoredInSequence(static_cast<unsigned char>(s[j]))) ++j;
  };
  auto at = [&] { return static_cast<unsigned char>(s[j]); };
  skipIgnored();
  if (j >= s.size()) return j;
  const unsigned char intro = at();
  if (intro == '[') {
    for (++j, skipIgnored(); j < s.size() && at() >= 0x20 && at() <= 0x3f; ++j, skipIgnored()) {
    }
    return j < s.size() && at() >= 0x40 && at() <= 0x7e ? j + 1 : j;
  }
  if (intro == ']' || intro == 'P' || intro == 'X' || intro == '^' || intro == '_') {
    for (++j; j < s.size(); ++j) {
      const unsigned char u = at();
      if (u == 0x07 || u == 0x18 || u == 0x1a) return j + 1;
      // ESC ends a string: with "\\" it is ST, otherwise it begins the next
      // sequence.
      if (u == 0x1b) return j + 1 < s.size() && s[j + 1] == '\\' ? j + 2 : j;
      if (u == 0xc2 && j + 1 < s.size() && static_cast<unsigned char>(s[j + 1]) == 0x9c) return j + 2;
    }
    return j;
  }
  for (; j < s.size() && at() >= 0x20 && at() <= 0x2f; ++j, skipIgnored()) {
  }
  return j < s.size() && at() >= 0x30 && at() <= 0x7e ? j + 1 : j;
}

// wholeSequences: text as a reader is shown it: every escape sequence goes
// whole, as a terminal would consume it, and so does every invisible
// character; otherwise only "ESC [ digits-or-; letter" does, any other ESC
// goes alone, and invisible characters stay.
std::string stripControls(std::string_view s, std::vector<std::size_t>* from, bool wholeSequences) {
  auto isLetter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(s.size());
  if (from != nullptr) {
    from->clear();
    from->reserve(s.size());
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Escape sequences go whole. What they are is read in s alone, so they
    // can go as they are met.
    if (wholeSequences && s[i] == '\x1b') {
      i = sequenceEnd(s, i) - 1;
      continue;
    }
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && isLetter(static_cast<unsigned char>(s[j]))) {
        i = j;
        continue;
      }
    }
    // C0 controls but tab and line feed, DEL, and U+0080..U+009F, which
    // UTF-8 writes as C2 80..C2 9F. Removing a byte can join its neighbours
    // into a new C1 pair ("\xC2\x7F\x9B"), so removal goes on until nothing
    // changes: the output is kept free of pairs as it grows. No ESC survives
    // here, so no escape sequence can form again either.
    const char c = s[i];
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) continue;
    // What a reader is not shown goes too, so that the text reads on as it
    // is seen. A whole character goes; the bytes around it meet as any
    // others do, and the C1 check below sees them.
    if (wholeSequences && u >= 0xC2) {
      const std::size_t n = utf8Len(s, i);
      if (n > 1 && invisibleCodePoint(codePointAt(s, i, n))) {
        i += n - 1;
        continue;
      }
    }
    if (u >= 0x80 && u <= 0x9F && !out.empty() && static_cast<unsigned char>(out.back()) == 0xC2) {
      out.pop_back();
      if (from != nullptr) from->pop_back();
      continue;
    }
    out += c;
    if (from != nullptr) from->push_back(i);
  }
  return out;
}

}  // namespace

std::string StripControlBytes(std::string_view s, std::vector<std::size_t>* from) {
  return stripControls(s, from, false);
}

std::string DisplayText(std::string_view s, std::vector<std::size_t>* from) { return stripControls(s, from, true); }

std::string_view TrimSpaceView(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate downwards so that the most negative value fits too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

namespace {
std::string percentEncode(std::string_view s, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}
}  // namespace

std::string PathEscape(std::string_view s) {
  // A segment of dots alone would be removed with the one before it by the
  // HTTP client (and by any server that normalises paths): the request would
  // go elsewhere under the same bearer.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return percentEncode(s, false);
}
std::string QueryEscape(std::string_view s) { return percentEncode(s, true); }

}  // namespace vostrel::base
