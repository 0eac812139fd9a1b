// The header line of a channel-post notification: written by the proxy's
// channel feeds, read back from Claude Code's record of delivered
// notifications to learn whom a post addressed. Writer and reader share the
// pieces below, so the two cannot drift apart.
//
// The structured form:
//   [from:@<author>[ → @<a>, @<b>] · #<channel> · <YYYY-MM-DD HH:MMZ> · reply:post_channel[ · re:<id8>][ · <health>]]
// The plain form, for posts whose addressees the service does not state:
//   [from:@<author> · #<channel> · reply:post_channel[ · <health>]]
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vostrel::mention {

// Every header begins with this.
inline constexpr std::string_view kFrameHeaderStart = "[from:@";
// Between the header's fields: blank, U+00B7 MIDDLE DOT, blank.
inline constexpr std::string_view kFrameSep = " · ";
// Before the first addressee: blank, U+2192 RIGHTWARDS ARROW, blank, "@".
inline constexpr std::string_view kFrameArrow = " → @";
// Between addressees.
inline constexpr std::string_view kFrameAddresseeSep = ", @";

// Matches a structured header at the start of a line; group 1 is the
// addressee part (" → @a, @b") when there is one. Only the structured form
// with a digit time matches; the plain form never does.
inline constexpr std::string_view kFrameHeaderPattern =
    R"(^\[from:@[^\s·→\]]+( → @[^·]+)? · #[^\s·\]]+ · \d{4}-\d{2}-\d{2} \d{2}:\d{2}Z · reply:post_channel[^\]]*\])";

// A value as it may stand in a header line: one line (control characters,
// U+2028 and U+2029 become blanks) whose brackets ("[" and "]" become "(" and
// ")") can neither close the header early nor open another. Bytes that are
// not UTF-8 become U+FFFD.
std::string FrameHeaderValue(std::string_view value);

// kFrameHeaderPattern compiled once; safe from any thread.
const re2::RE2& FrameHeaderRE();

}  // namespace vostrel::mention
