#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/strings.h"

namespace vostrel::base {

namespace {

// The four hexadecimal digits of a "u" escape at s[at], consumed.
std::optional<unsigned> hex4(std::string_view s, std::size_t& at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s[at + k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  at += 4;
  return v;
}

// A checking walk over one JSON text, without recursion: containers open and
// close on a stack of their kinds, bounded by kMaxJsonDepth. What it reads it
// reports to a sink, which may build a value of it or nothing at all.
//
// The text is read as the writers we meet write it: JavaScript cuts a string
// inside a surrogate pair and writes the lone half as an escape, which the
// grammar allows; it reads as U+FFFD, as the service's own decoder reads it.
// A text is consumed whole: a NUL byte is no end, and nothing but white space
// may follow the value. A byte-order mark is not white space.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::size_t Pos() const { return i_; }
  bool AtEnd() {
    skipSpace();
    return i_ == t_.size();
  }
  Error Bad() const { return Errorf("invalid JSON at byte {}", std::min(i_, t_.size()) + 1); }

  // Skips whitespace and consumes c.
  bool Expect(char c) {
    skipSpace();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void SkipSpace() { skipSpace(); }

  // A string at the cursor (after whitespace); raw is its text between the quotes.
  bool String(std::string_view& raw) {
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    std::size_t start = ++i_;
    while (i_ < t_.size()) {
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        raw = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++i_;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }

  // One whole value at the cursor, nested ones included, told to sink as it
  // is read. depth: how deep the value already sits.
  template <class Sink>
  Status Value(std::size_t depth, Sink& sink) {
    std::string kinds;  // the open containers, innermost last
    for (;;) {
      skipSpace();
      if (i_ >= t_.size()) return Fail(Bad());
      char c = t_[i_];
      bool closed = false;  // a complete value was read
      if (c == '{' || c == '[') {
        if (depth + kinds.size() + 1 > kMaxJsonDepth) {
          return Fail(Errorf("invalid JSON at byte {}: nested deeper than {} levels", i_ + 1, kMaxJsonDepth));
        }
        ++i_;
        kinds.push_back(c);
        if (c == '{') {
          sink.BeginObject();
        } else {
          sink.BeginArray();
        }
        if (Expect(c == '{' ? '}' : ']')) {
          kinds.pop_back();
          if (c == '{') {
            sink.EndObject();
          } else {
            sink.EndArray();
          }
          closed = true;
        } else if (c == '{' && !memberHead(sink)) {
          return Fail(Bad());
        }
      } else if (c == '"') {
        std::string_view raw;
        if (!String(raw)) return Fail(Bad());
        sink.String(raw);
        closed = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t start = i_;
        if (!number()) return Fail(Bad());
        if (!sink.Number(t_.substr(start, i_ - start))) {
          i_ = start;
          return Fail(Errorf("invalid JSON at byte {}: number out of range", start + 1));
        }
        closed = true;
      } else if (literal("true")) {
        sink.Bool(true);
        closed = true;
      } else if (literal("false")) {
        sink.Bool(false);
        closed = true;
      } else if (literal("null")) {
        sink.Null();
        closed = true;
      } else {
        return Fail(Bad());
      }
      // After a complete value: close containers or go on with the next element.
      while (closed) {
        if (kinds.empty()) return {};
        char kind = kinds.back();
        if (Expect(',')) {
          if (kind == '{' && !memberHead(sink)) return Fail(Bad());
          closed = false;
        } else if (Expect(kind == '{' ? '}' : ']')) {
          kinds.pop_back();
          if (kind == '{') {
            sink.EndObject();
          } else {
            sink.EndArray();
          }
        } else {
          return Fail(Bad());
        }
      }
    }
  }

 private:
  void skipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }

  // `"key" :` of an object member.
  template <class Sink>
  bool memberHead(Sink& sink) {
    std::string_view raw;
    if (!String(raw) || !Expect(':')) return false;
    sink.Key(raw);
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // An escape at the cursor. A surrogate escape need not have its other
  // half: see decodeString.
  bool escape() {
    if (++i_ >= t_.size()) return false;
    char c = t_[i_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    return hex4(t_, i_).has_value();
  }

  // One well-formed UTF-8 sequence of two to four bytes at the cursor.
  bool utf8() {
    auto at = [&](std::size_t k) { return i_ + k < t_.size() ? static_cast<unsigned char>(t_[i_ + k]) : 0u; };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    unsigned c = at(0);
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
    else if (c == 0xE0) n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c >= 0xE1 && c <= 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xF0) n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    i_ += n;
    return n > 0;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// The text of a string whose raw form (between its quotes) the scanner
// accepted. A high surrogate escape followed by a low one is one character;
// any other surrogate escape is U+FFFD, and what follows it is read on its own.
std::string decodeString(std::string_view raw) {
  std::string out;
  if (raw.find('\\') == std::string_view::npos) {
    out.assign(raw);
    return out;
  }
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t esc = raw.find('\\', i);
    if (esc == std::string_view::npos) esc = raw.size();
    out.append(raw.substr(i, esc - i));
    if (esc == raw.size()) break;
    char c = raw[esc + 1];
    i = esc + 2;
    switch (c) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: out += c; continue;  // " \ /
    }
    unsigned cp = hex4(raw, i).value_or(0xFFFD);
    if (cp >= 0xD800 && cp <= 0xDBFF && raw.substr(i, 2) == "\\u") {
      std::size_t at = i + 2;
      auto low = hex4(raw, at);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        i = at;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendUTF8(out, cp);
  }
  return out;
}

// Reads nothing: for a walk that only checks.
struct NoSink {
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}
  void Key(std::string_view) {}
  void String(std::string_view) {}
  bool Number(std::string_view) { return true; }
  void Bool(bool) {}
  void Null() {}
};

// Whether a number of valid form lies within a double's range as strtod
// reads it, which is how the parser reads what is no 64-bit integer: 1e-400
// reads as 0, 1e400 as beyond. Its size is below 10^(integer digits +
// exponent), and 10^308 is below the largest double: most numbers are
// decided there, without a copy.
bool numberInRange(std::string_view tok) {
  std::size_t i = tok.starts_with('-') ? 1 : 0;
  std::int64_t intDigits = 0;
  for (; i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; ++i) ++intDigits;
  std::int64_t exp = 0;
  if (std::size_t e = tok.find_first_of("eE", i); e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = j < tok.size() && tok[j] == '-';
    if (j < tok.size() && (tok[j] == '+' || tok[j] == '-')) ++j;
    // Held to a size that cannot overflow; that only widens the bound.
    for (; j < tok.size(); ++j) exp = std::min<std::int64_t>(exp * 10 + (tok[j] - '0'), 1'000'000'000);
    if (negative) exp = -exp;
  }
  if (intDigits + exp <= 308) return true;
  std::string copy(tok);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// Reads nothing but checks each number's range, as the parser does.
struct RangeSink : NoSink {
  bool Number(std::string_view tok) { return numberInRange(tok); }
};

// A keyed hash of a member name (SipHash-1-3 under a key drawn once per
// process), so that no text can be written whose names all land together.
std::uint64_t keyHash(std::string_view s) {
  static const std::array<std::uint64_t, 2> k = [] {
    std::array<std::uint64_t, 2> key{};
    std::string r = RandomBytes(sizeof key);
    std::memcpy(key.data(), r.data(), std::min(r.size(), sizeof key));
    return key;
  }();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k[0], v1 = 0x646f72616e646f6dULL ^ k[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k[0], v3 = 0x7465646279746573ULL ^ k[1];
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{static_cast<unsigned char>(s[i + b])} << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n} << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t{static_cast<unsigned char>(s[i + b])} << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Builds the value of the text. Values wait on one stack until their
// container closes, which then takes them in one allocation of the right
// size.
template <class J>
class TreeSink {
 public:
  void BeginObject() { open_.push_back({true, vals_.size(), keys_.size()}); }
  void BeginArray() { open_.push_back({false, vals_.size(), keys_.size()}); }
  void Key(std::string_view raw) { keys_.push_back(decodeString(raw)); }
  void String(std::string_view raw) { vals_.emplace_back(decodeString(raw)); }
  void Bool(bool b) { vals_.emplace_back(b); }
  void Null() { vals_.emplace_back(nullptr); }

  bool Number(std::string_view tok) {
    if (tok.find_first_of(".eE") == std::string_view::npos) {
      // Integers as exact as 64 bits hold them, signed only when negative.
      const char* end = tok.data() + tok.size();
      if (tok[0] == '-') {
        std::int64_t v = 0;
        if (auto r = std::from_chars(tok.data(), end, v); r.ec == std::errc() && r.ptr == end) {
          vals_.emplace_back(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(tok.data(), end, v); r.ec == std::errc() && r.ptr == end) {
          vals_.emplace_back(v);
          return true;
        }
      }
    }
    std::string copy(tok);
    double d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    vals_.emplace_back(d);
    return true;
  }

  void EndArray() {
    frame f = open_.back();
    open_.pop_back();
    J arr = J::array();
    auto& a = arr.template get_ref<typename J::array_t&>();
    a.reserve(vals_.size() - f.vals);
    for (std::size_t i = f.vals; i < vals_.size(); ++i) a.push_back(std::move(vals_[i]));
    vals_.resize(f.vals);
    vals_.push_back(std::move(arr));
  }

  void EndObject() {
    frame f = open_.back();
    open_.pop_back();
    J obj = J::object();
    auto& o = obj.template get_ref<typename J::object_t&>();
    const std::size_t n = vals_.size() - f.vals;
    if constexpr (std::is_same_v<J, Json>) {
      // Members stay in the text's order. A repeated name keeps its first
      // place and its last value. Beyond a few members, names are found
      // through a table of open slots under a keyed hash, each slot holding
      // a place in o (plus one; 0 is free) and the hash's upper half, which
      // spares most looks at a name in o: time stays linear in their number.
      o.reserve(n);
      const bool hashed = n > kLinearMembers;
      std::vector<std::uint64_t> slots;
      std::size_t mask = 0;
      if (hashed) {
        std::size_t cap = 2 * kLinearMembers;
        while (cap < 2 * n) cap <<= 1;
        slots.assign(cap, 0);
        mask = cap - 1;
      }
      for (std::size_t i = 0; i < n; ++i) {
        std::string& key = keys_[f.keys + i];
        J& val = vals_[f.vals + i];
        auto found = o.end();
        std::size_t slot = 0;
        std::uint64_t tag = 0;
        if (hashed) {
          std::uint64_t h = keyHash(key);
          tag = h & 0xFFFFFFFF00000000ULL;
          for (slot = h & mask; slots[slot] != 0; slot = (slot + 1) & mask) {
            if ((slots[slot] & 0xFFFFFFFF00000000ULL) != tag) continue;
            if (auto at = o.begin() + static_cast<std::ptrdiff_t>((slots[slot] & 0xFFFFFFFFU) - 1); at->first == key) {
              found = at;
              break;
            }
          }
        } else {
          found = std::find_if(o.begin(), o.end(), [&](const auto& m) { return m.first == key; });
        }
        if (found != o.end()) {
          found->second = std::move(val);
          continue;
        }
        o.emplace_back(std::move(key), std::move(val));
        if (hashed) slots[slot] = tag | o.size();
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) o[std::move(keys_[f.keys + i])] = std::move(vals_[f.vals + i]);
    }
    keys_.resize(f.keys);
    vals_.resize(f.vals);
    vals_.push_back(std::move(obj));
  }

  J Take() { return std::move(vals_.back()); }

 private:
  static constexpr std::size_t kLinearMembers = 16;
  struct frame {
    bool object;
    std::size_t vals, keys;  // where the container's values and names start
  };
  std::vector<frame> open_;
  std::vector<J> vals_;
  std::vector<std::string> keys_;
};

template <typename J>
Result<J> parse(std::string_view text) {
  Scanner sc(text);
  TreeSink<J> sink;
  try {
    if (auto st = sc.Value(0, sink); !st) return Fail(st.error());
    if (!sc.AtEnd()) return Fail(sc.Bad());
    return sink.Take();
  } catch (const std::exception&) {
    return Fail(Error("invalid JSON"));
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<nlohmann::json> ParseSortedJson(std::string_view text) { return parse<nlohmann::json>(text); }

namespace {

template <class Sink>
Status forEachMember(std::string_view text,
                     const std::function<void(const std::string& key, std::string_view value)>& fn) {
  Scanner sc(text);
  Sink sink;
  if (!sc.Expect('{')) return Fail(sc.Bad());
  if (!sc.Expect('}')) {
    std::string key;
    for (;;) {
      std::string_view raw;
      if (!sc.String(raw) || !sc.Expect(':')) return Fail(sc.Bad());
      key = decodeString(raw);
      sc.SkipSpace();
      std::size_t start = sc.Pos();
      if (auto st = sc.Value(1, sink); !st) return Fail(st.error());
      fn(key, text.substr(start, sc.Pos() - start));
      if (sc.Expect(',')) continue;
      if (sc.Expect('}')) break;
      return Fail(sc.Bad());
    }
  }
  if (!sc.AtEnd()) return Fail(sc.Bad());
  return {};
}

template <class Sink>
Status forEachElement(std::string_view text, const std::function<void(std::string_view value)>& fn) {
  Scanner sc(text);
  Sink sink;
  if (!sc.Expect('[')) return Fail(sc.Bad());
  if (!sc.Expect(']')) {
    for (;;) {
      sc.SkipSpace();
      std::size_t start = sc.Pos();
      if (auto st = sc.Value(1, sink); !st) return Fail(st.error());
      fn(text.substr(start, sc.Pos() - start));
      if (sc.Expect(',')) continue;
      if (sc.Expect(']')) break;
      return Fail(sc.Bad());
    }
  }
  if (!sc.AtEnd()) return Fail(sc.Bad());
  return {};
}

template <class Sink>
Status check(std::string_view text) {
  Scanner sc(text);
  Sink sink;
  if (auto st = sc.Value(0, sink); !st) return st;
  if (!sc.AtEnd()) return Fail(sc.Bad());
  return {};
}

}  // namespace

Status ForEachJsonMember(std::string_view text,
                         const std::function<void(const std::string& key, std::string_view value)>& fn,
                         JsonNumbers numbers) {
  return numbers == JsonNumbers::range ? forEachMember<RangeSink>(text, fn) : forEachMember<NoSink>(text, fn);
}

Status ForEachJsonElement(std::string_view text, const std::function<void(std::string_view value)>& fn,
                          JsonNumbers numbers) {
  return numbers == JsonNumbers::range ? forEachElement<RangeSink>(text, fn) : forEachElement<NoSink>(text, fn);
}

Status CheckJson(std::string_view text, JsonNumbers numbers) {
  return numbers == JsonNumbers::range ? check<RangeSink>(text) : check<NoSink>(text);
}

Result<std::vector<JsonMember>> ScanJsonObject(std::string_view text) {
  std::vector<JsonMember> members;
  auto st = ForEachJsonMember(text, [&](const std::string& key, std::string_view value) {
    members.push_back(JsonMember{key, value});
  });
  if (!st) return Fail(st.error());
  return members;
}
Result<Json> ParseJsonObject(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return j;
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return Fail(Error("not a JSON object"));
  return j;
}

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}
}  // namespace

std::string DumpJsonHTMLSafe(const Json& j) {
  std::string text = DumpJson(j);
  // Only string contents can hold these characters, so replacing them in the
  // encoded text keeps it valid JSON of the same value.
  replaceAll(text, "<", "\\u003c");
  replaceAll(text, ">", "\\u003e");
  replaceAll(text, "&", "\\u0026");
  replaceAll(text, "\u2028", "\\u2028");
  replaceAll(text, "\u2029", "\\u2029");
  return text;
}

}  // namespace vostrel::base
