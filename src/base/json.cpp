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

}  // namespace vostrel::base
