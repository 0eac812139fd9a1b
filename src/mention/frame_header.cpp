#include "mention/frame_header.h"

#include <re2/re2.h>

#include <string>

#include "base/strings.h"

namespace vostrel::mention {

std::string FrameHeaderValue(std::string_view value) {
  const std::string v = base::ValidUTF8(value);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    const auto next = [&](std::size_t k) { return i + k < v.size() ? static_cast<unsigned char>(v[i + k]) : 0; };
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {  // U+0080..U+009F
      out += ' ';
      i += 1;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {  // U+2028, U+2029
      out += ' ';
      i += 2;
    } else if (c == '[') {
      out += '(';
    } else if (c == ']') {
      out += ')';
    } else {
      out += v[i];
    }
  }
  return out;
}

const re2::RE2& FrameHeaderRE() {
  static const re2::RE2 re{std::string(kFrameHeaderPattern)};
  return re;
}

}  // namespace vostrel::mention
