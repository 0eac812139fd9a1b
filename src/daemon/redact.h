// Redaction of texts that leave the box or reach the log: secrets and the
// user's home path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::daemon {

// What redact writes in place of a secret.
inline constexpr std::string_view jwtMark = "[REDACTED-JWT]";
inline constexpr std::string_view secretMark = "[REDACTED]";
inline constexpr std::string_view redactionMarks[] = {jwtMark, secretMark};

// The names the daemon itself writes into a text (the agent's, the
// channel's, the tmux session's): nothing within them is taken for a secret.
using keptNames = std::initializer_list<std::string_view>;

// JWTs become "[REDACTED-JWT]"; bearer tokens ("Bearer [REDACTED]"), vendor
// keys by their vendor's shape ("sk-ant-api03-…" among them), private-key
// blocks and URL passwords become "[REDACTED]"; then every occurrence of the
// home directory's text (HOME, looked up on each call) becomes "~". Text
// that is cut to a bound is redacted before the cut, so that no secret across
// the cut loses the head its rule knows it by.
std::string redact(std::string_view text, keptNames keep = {});

// Outside text as it may appear in one of the daemon's log lines: redacted
// before it is escaped and cut (base::LogValue), so that no piece of a
// token survives the cut.
std::string logText(std::string_view text, keptNames keep = {});
std::string logText(const base::Error& err);

// Fails when a built-in pattern does not compile; main stops at start then.
bool patternsCompiled();

}  // namespace vostrel::daemon
