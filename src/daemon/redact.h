// Redaction of texts that leave the box or reach the log: secrets and the
// user's home path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::daemon {

// JWTs become "[REDACTED-JWT]"; bearer tokens ("Bearer [REDACTED]"), vendor
// API keys ("sk-ant-…" among them), private-key blocks and URL passwords
// become "[REDACTED]"; then every occurrence of the home directory's text
// (HOME, looked up on each call) becomes "~".
std::string redact(std::string_view text);

// Outside text as it may appear in one of the daemon's log lines: redacted
// before it is escaped and cut (base::LogValue), so that no piece of a
// token survives the cut.
std::string logText(std::string_view text);
std::string logText(const base::Error& err);

// Fails when a built-in pattern does not compile; main stops at start then.
bool patternsCompiled();

}  // namespace vostrel::daemon
