// The service base URL: only https to the service's own hosts, or http to
// this machine for local development. A refused URL stops the proxy before it
// sends a token anywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

#include "base/service.h"

namespace vostrel::baseurl {

// The service's two domains; any subdomain of either is accepted too.
inline constexpr std::string_view kServiceDomain = "vostrel.com";
inline constexpr std::string_view kSecondServiceDomain = "vostrel.dev";
// Used when no variable names a base URL.
inline constexpr std::string_view defaultBaseURL = base::DefaultServiceBase;

// True when host (lower case, port included) is one of the service's hosts,
// or localhost / 127.0.0.1 with an optional port.
bool hostAllowed(std::string_view host);

// Returns raw without its trailing "/" characters when it passes, else a
// refusal "<setting> refused: ...". setting names the variable the refusal
// blames; the base URL's refusals always say VOSTREL_URL, whichever variable
// supplied it. No user information of raw appears in a refusal.
base::Result<std::string> Validate(std::string_view raw, std::string_view setting = "VOSTREL_URL");

}  // namespace vostrel::baseurl
