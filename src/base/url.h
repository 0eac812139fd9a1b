// URLs taken apart the one way every module does it: the scheme, the
// authority with its user information and host. What a module then allows is
// its own rule; where a URL carries user information is found the way the
// HTTP client would find it, so that nothing it would send as a password is
// ever shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::base {

// How SplitURL finds where the scheme ends and the authority begins.
enum class URLReading {
  // The scheme is whatever precedes the first "://" and the authority follows
  // it directly; text without "://" has no scheme and is an authority from
  // its start. The form a URL must be written in to be trusted.
  strict,
  // As libcurl reads it: a scheme ends at the first ":" only when a "/"
  // follows it, any number of slashes may follow ("https:/h", "http:///h"),
  // and text without such a scheme is an authority from its start, after any
  // slashes.
  libcurl,
};

// The parts of a URL: positions in the text it was split from, the scheme
// and the host as text.
struct URLParts {
  bool hasScheme = false;
  std::string scheme;  // lower-cased
  // The authority: from authorityBegin up to the first "/", "?" or "#" after
  // it, else the end.
  std::size_t authorityBegin = 0;
  std::size_t authorityEnd = 0;
  // The "@" that ends the user information: the authority's last one, which
  // covers whatever any parser takes for user information. nullopt when the
  // authority has none.
  std::optional<std::size_t> at;
  // After the user information and before the port; an IP literal without
  // its brackets, and empty when its "]" is missing.
  std::string host;
};

URLParts SplitURL(std::string_view raw, URLReading reading = URLReading::strict);

// True for a host that names this machine: "localhost" in any case, an IPv4
// address in 127.0.0.0/8 written in the standard dotted form, "::1", or an
// IPv4-mapped IPv6 address in 127.0.0.0/8. An IPv6 literal may keep its
// brackets.
bool IsLoopbackHost(std::string_view host);

// The user information of raw, read the libcurl way: from begin up to the
// "@" at `at`.
struct UserinfoSpan {
  std::size_t begin = 0;
  std::size_t at = 0;
};

// nullopt when raw has no user information.
std::optional<UserinfoSpan> FindURLUserinfo(std::string_view raw);

// raw with its user information replaced by "xxxxx"; unchanged without any.
std::string RedactURLUserinfo(std::string_view raw);

}  // namespace vostrel::base
