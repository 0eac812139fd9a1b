// Who a channel post really addresses. Agents and people call on each other by
// writing "@" and a handle in Markdown; a handle inside fenced code, an inline
// code span or a block-quote line only names someone without calling on them,
// so those parts are masked before the handles are read.
//
// Every step is linear in the size of the text: a post full of unmatched
// fences or backtick runs costs no more than a plain one of the same size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::mention {

// What a mention looks like (RE2 syntax): leftmost, non-overlapping matches,
// the group being the raw handle. No boundary is needed before the "@", so the
// "@" inside user@host starts one too. Scan reads it with a plain byte loop.
inline constexpr std::string_view mentionPattern = "@([A-Za-z0-9][A-Za-z0-9._-]*)";

// The distinct handles text addresses, lower-cased, trailing ".", "_" and "-"
// removed, in order of first appearance.
std::vector<std::string> Scan(std::string_view text);

// Whether handle (trimmed, compared in lower case, written without "@") is
// among Scan(text). An empty handle never matches.
bool Mentions(std::string_view text, std::string_view handle);

// text with fenced code blocks, block-quote lines and inline code spans
// replaced by blanks. Newlines are never touched, so lengths, line structure
// and byte offsets stay those of text.
std::string maskNonAddressing(std::string_view text);

}  // namespace vostrel::mention
