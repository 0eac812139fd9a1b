#include "base/json.h"

namespace vostrel::base {

namespace {

// The byte offset at which brackets outside strings first nest deeper than
// kMaxJsonDepth, or npos. Up to the first syntax error the parser reads the
// same strings and brackets as this scan, so no tree it starts can go deeper.
std::size_t tooDeepAt(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

template <typename J>
Result<J> parse(std::string_view text) {
  if (auto at = tooDeepAt(text); at != std::string_view::npos) {
    return Fail(Errorf("invalid JSON at byte {}: nested deeper than {} levels", at + 1, kMaxJsonDepth));
  }
  // Parse errors from nlohmann quote the offending bytes, which may be part of
  // a token: keep only the position.
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::parse_error& e) {
    return Fail(Errorf("invalid JSON at byte {}", e.byte));
  } catch (const std::exception&) {
    return Fail(Error("invalid JSON"));
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<nlohmann::json> ParseSortedJson(std::string_view text) { return parse<nlohmann::json>(text); }

namespace {

// A checking walk over one JSON text, without recursion: containers open and
// close on a stack of their kinds, bounded by kMaxJsonDepth.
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
  bool Peek(char c) {
    skipSpace();
    return i_ < t_.size() && t_[i_] == c;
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

  // One whole value at the cursor, nested ones included. depth: how deep the
  // value already sits.
  Status Value(std::size_t depth) {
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
        if (Expect(c == '{' ? '}' : ']')) {
          kinds.pop_back();
          closed = true;
        } else if (c == '{' && !memberHead()) {
          return Fail(Bad());
        }
      } else if (c == '"') {
        std::string_view raw;
        if (!String(raw)) return Fail(Bad());
        closed = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return Fail(Bad());
        closed = true;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return Fail(Bad());
      } else {
        closed = true;
      }
      // After a complete value: close containers or go on with the next element.
      while (closed) {
        if (kinds.empty()) return {};
        char kind = kinds.back();
        if (Expect(',')) {
          if (kind == '{' && !memberHead()) return Fail(Bad());
          closed = false;
        } else if (Expect(kind == '{' ? '}' : ']')) {
          kinds.pop_back();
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
  bool memberHead() {
    std::string_view raw;
    return String(raw) && Expect(':');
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

  // The four hexadecimal digits of a "u" escape.
  bool hex4(unsigned& v) {
    if (i_ + 4 > t_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // An escape at the cursor. As the parser does, a surrogate escape must be
  // a high one followed by a low one.
  bool escape() {
    if (++i_ >= t_.size()) return false;
    char c = t_[i_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    unsigned v = 0;
    if (!hex4(v)) return false;
    if (v >= 0xDC00 && v <= 0xDFFF) return false;
    if (v < 0xD800 || v > 0xDBFF) return true;
    if (t_.substr(i_, 2) != "\\u") return false;
    i_ += 2;
    return hex4(v) && v >= 0xDC00 && v <= 0xDFFF;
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

}  // namespace

Result<std::vector<JsonMember>> ScanJsonObject(std::string_view text) {
  Scanner sc(text);
  std::vector<JsonMember> members;
  if (!sc.Expect('{')) return Fail(sc.Bad());
  if (!sc.Expect('}')) {
    for (;;) {
      std::string_view raw;
      if (!sc.String(raw) || !sc.Expect(':')) return Fail(sc.Bad());
      std::string key;
      if (raw.find('\\') == std::string_view::npos) {
        key.assign(raw);
      } else {
        // An escaped key is decoded by the parser; it is short.
        auto k = ParseJson(std::string_view(raw.data() - 1, raw.size() + 2));
        if (!k || !k->is_string()) return Fail(sc.Bad());
        key = k->get<std::string>();
      }
      sc.SkipSpace();
      std::size_t start = sc.Pos();
      if (auto st = sc.Value(1); !st) return Fail(st.error());
      members.push_back(JsonMember{std::move(key), text.substr(start, sc.Pos() - start)});
      if (sc.Expect(',')) continue;
      if (sc.Expect('}')) break;
      return Fail(sc.Bad());
    }
  }
  if (!sc.AtEnd()) return Fail(sc.Bad());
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
