#include "base/url.h"

namespace vostrel::base {

namespace {
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

std::optional<UserinfoSpan> FindURLUserinfo(std::string_view raw) {
  std::size_t begin = 0;
  if (!raw.empty() && isAlpha(raw[0])) {
    std::size_t i = 1;
    while (i < raw.size() && isSchemeChar(raw[i])) ++i;
    if (i + 1 < raw.size() && raw[i] == ':' && raw[i + 1] == '/') begin = i + 1;
  }
  while (begin < raw.size() && raw[begin] == '/') ++begin;
  auto end = raw.find_first_of("/?#", begin);
  auto authority = raw.substr(begin, end == std::string_view::npos ? end : end - begin);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserinfoSpan{begin, begin + at};
}

std::string RedactURLUserinfo(std::string_view raw) {
  auto span = FindURLUserinfo(raw);
  if (!span) return std::string(raw);
  std::string out(raw.substr(0, span->begin));
  out += "xxxxx";
  out += raw.substr(span->at);
  return out;
}

}  // namespace vostrel::base
