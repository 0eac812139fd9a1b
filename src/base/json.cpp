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
