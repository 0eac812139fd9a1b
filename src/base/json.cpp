#include "base/json.h"

namespace vostrel::base {

Result<Json> ParseJson(std::string_view text) {
  // Parse errors from nlohmann quote the offending bytes, which may be part of
  // a token: keep only the position.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return Fail(Errorf("invalid JSON at byte {}", e.byte));
  } catch (const std::exception&) {
    return Fail(Error("invalid JSON"));
  }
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
