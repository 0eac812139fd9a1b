// Where a URL carries user information, found the way the HTTP client would
// find it, so that nothing it would send as a password is ever shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::base {

// The user information of raw: from begin up to the "@" at `at`.
struct UserinfoSpan {
  std::size_t begin = 0;
  std::size_t at = 0;
};

// Reads raw as leniently as libcurl does: a scheme ends at the first ":" only
// when a "/" follows it, any number of slashes may follow ("https:/h",
// "http:///h"), and text without such a scheme is an authority from its
// start. The authority ends at the first "/", "?" or "#"; its user
// information is everything before its last "@", which covers whatever any
// parser takes for one. nullopt when there is none.
std::optional<UserinfoSpan> FindURLUserinfo(std::string_view raw);

// raw with its user information replaced by "xxxxx"; unchanged without any.
std::string RedactURLUserinfo(std::string_view raw);

}  // namespace vostrel::base
