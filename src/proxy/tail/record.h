// Reading the records of Claude Code's transcript: one JSON object per line.
// Only the keys the tail needs are read; a value of an unexpected JSON type
// reads as empty or as "nothing found", never as an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vostrel::proxy::tail {

using base::Json;

// A copy of the JSON text raw in which every string literal longer than keep
// bytes is cut to at most keep bytes (never inside an escape, a surrogate pair
// or a UTF-8 sequence); nullopt when no literal is that long. A record whose
// tool result is tens of megabytes then decodes without a second copy of it:
// the tail reads only the start of long texts.
std::optional<std::string> shortenLongStrings(std::string_view raw, std::size_t keep);

// Lines up to this long are decoded whole. A longer one is read for the
// members the readers below look at only, so that what it costs stays a small
// multiple of its size however it is made up (a list of a million small
// objects would otherwise take tens of times its size as a tree).
inline constexpr std::size_t kWholeRecordMax = 64 << 10;

// One line decoded, its string literals cut to keep bytes when it is longer
// than that; a line longer than kWholeRecordMax holds only what the readers
// below read of it. The whole line is checked either way: a line that is not
// valid JSON throughout fails, whatever was cut or left out.
base::Result<Json> decodeRecord(std::string_view raw, std::size_t keep);

// The string value of obj[key]; empty when obj is no object, the key is
// absent or its value is not a string.
std::string jsonString(const Json& obj, std::string_view key);
// obj[key] when obj is an object holding it, else null.
const Json* member(const Json& obj, std::string_view key);

// The first element of message.content when message is an object, content a
// non-empty list and its first element an object; else null.
const Json* assistantFirstContent(const Json& record);

// What the first content block of an assistant record shows.
struct assistantBlock {
  bool found = false;
  std::string_view kind;  // "tool_use", "thinking" or "text_delta"
  // The tool's name ("tool" when it has none), or the text of a thinking or
  // text block, before any summary is made of it.
  std::string text;
};
assistantBlock decodeAssistant(const Json& record);

// A user record whose first content block is a tool result: found, and the
// first line of its text content cut to 80 characters (empty when the
// content is not a non-empty string).
struct userToolResult {
  bool found = false;
  std::string summary;
};
userToolResult decodeUser(const Json& record);

// The text of a user record: message.content when it is a non-empty string,
// else the "text" values of a list of blocks joined without a separator.
std::string userMessageText(const Json& record);
// The "text" values of a list of content blocks joined without a separator;
// empty when content is not a list of blocks (or a block's text is no string).
std::string blockTexts(const Json& content);
std::string assistantStopReason(const Json& record);

// text cut to n characters (code points), the last one "…" when it was
// longer. (base::TruncateUTF8 cuts to bytes and adds nothing.)
std::string truncateChars(std::string_view text, std::size_t n);
// text up to its first line end (excluded).
std::string_view firstLine(std::string_view text);

}  // namespace vostrel::proxy::tail
