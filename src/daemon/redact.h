// Redaction of texts that leave the box: tokens and the user's home path.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::daemon {

// JWT-shaped runs become "[REDACTED-JWT]", then every occurrence of the home
// directory's text (HOME, looked up on each call) becomes "~".
std::string redact(std::string_view text);

// Fails when a built-in pattern does not compile; main stops at start then.
bool patternsCompiled();

}  // namespace vostrel::daemon
