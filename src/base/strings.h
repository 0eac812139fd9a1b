// String helpers shared across the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::base {

std::string TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
// The fields of a line separated by runs of blanks (space, tab, CR, VT, FF),
// as ps and /proc print them: views into line.
std::vector<std::string_view> Fields(std::string_view line);
// ASCII letters only: for names of the wire (schemes, hosts, keys).
std::string ToLower(std::string_view s);
// Every letter by Unicode's simple lower-case mapping ("ÄRZTE" is "ärzte",
// "İ" is "i"): for text people wrote. Bytes that are not valid UTF-8 stay.
std::string ToLowerUnicode(std::string_view s);
// Cuts s to at most n bytes without splitting a UTF-8 sequence.
// Appends the UTF-8 form of the code point cp (at most U+10FFFF).
void AppendUTF8(std::string& out, std::uint32_t cp);
std::string TruncateUTF8(std::string_view s, std::size_t n);
// Replaces each invalid UTF-8 byte with U+FFFD.
std::string ValidUTF8(std::string_view s);
// Go's %q of a string: double-quoted with Go's escapes.
std::string Quote(std::string_view s);
// Go's escapes without the quotes: control characters, invisible code points
// and invalid UTF-8 are written escaped ("\n", "\x1b", "\u009b"), quotes and
// backslashes stay. Escaped text beyond max bytes is replaced by
// "…[N more bytes]", N counting the bytes of s left out.
std::string EscapeText(std::string_view s, std::size_t max);
// Text that will be typed into a terminal or shown to an agent: removes, in
// this order, escape sequences (ESC "[" digits or ";" and one letter), C0
// controls except tab and line feed, and DEL with the C1 controls, until no
// control is left (removing one can join its neighbours into another). Bytes
// that are not valid UTF-8 stay as they are. from, when given, receives for
// each byte of the result the position in s of the byte it is.
std::string StripControlBytes(std::string_view s, std::vector<std::size_t>* from = nullptr);
// Text as a reader is shown it: StripControlBytes, but every terminal escape
// sequence goes whole as a terminal would take it in (CSI with any
// parameters, OSC, DCS, SOS, PM and APC strings up to their terminator or the
// text's end, and the short ESC sequences), controls a terminal ignores
// inside one included; and every character a reader does not see goes
// (Unicode's default-ignorable code points: the soft hyphen, zero-width
// spaces and joiners, the word joiner, bidirectional controls, the
// byte-order mark, variation selectors, tags). from as in StripControlBytes.
std::string DisplayText(std::string_view s, std::vector<std::size_t>* from = nullptr);
// TrimSpace without a copy: a view into s.
std::string_view TrimSpaceView(std::string_view s);
// A decimal 64-bit integer with an optional sign, nothing else around it
// (Go's strconv.ParseInt with base 10); nullopt when s is not one.
std::optional<std::int64_t> ParseDecimal(std::string_view s);
// Percent-encodes s for use as one URL path segment: every byte but the
// unreserved characters (ASCII letters, digits, "-", ".", "_", "~"). A
// segment that is "." or ".." is written "%2E" or "%2E%2E", so it stays a
// segment of its own.
std::string PathEscape(std::string_view s);
// Form encoding of a query value: as PathEscape, but a space becomes "+".
std::string QueryEscape(std::string_view s);
}  // namespace vostrel::base
