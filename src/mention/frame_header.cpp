#include "mention/frame_header.h"

#include <re2/re2.h>

#include <string>

namespace vostrel::mention {

const re2::RE2& FrameHeaderRE() {
  static const re2::RE2 re{std::string(kFrameHeaderPattern)};
  return re;
}

}  // namespace vostrel::mention
