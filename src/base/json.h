// JSON over nlohmann, without exceptions escaping. Key order is kept as
// inserted, so records serialise in the order their fields are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vostrel::base {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside. Copying,
// comparing and writing a value recurse once per level, so a deeper text is
// refused as soon as its nesting passes this, and no deeper tree is built.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses without throwing; 64-bit integers stay exact. Every JSON text that
// comes from outside the program is parsed here, read the way its writers
// write it: a lone surrogate escape (JavaScript cuts strings inside a pair)
// reads as U+FFFD; the whole text is consumed, so a NUL byte or anything but
// white space after the value fails it, and so does a byte-order mark. Time
// and memory are linear in the text's size, however many members an object
// has: a repeated member name keeps its first place and its last value.
Result<Json> ParseJson(std::string_view text);
// The same for a document whose members are kept in sorted order (nlohmann's
// plain json), such as a file another program writes that way.
Result<nlohmann::json> ParseSortedJson(std::string_view text);
// What the walks below check of a number: its form only (enough for a value
// passed on as its text), or its range too, as ParseJson checks it: a number
// beyond a double's range fails the text.
enum class JsonNumbers { form, range };
// Checks a text as ParseJson does without building a tree, numbers as asked;
// so in the three below.
Status CheckJson(std::string_view text, JsonNumbers numbers = JsonNumbers::form);
// The members of a JSON object text, in order, each with its key decoded and
// the exact slice of the text that holds its value, checked as ParseJson
// checks a text (syntax, UTF-8 and escapes in strings, nesting depth) without
// building a tree: for reading a few members of a large text, or passing a
// large value on without decoding and encoding it again. A repeated key is
// handed on as often as it is there. Linear in the text; fails on a text that
// is not an object.
Status ForEachJsonMember(std::string_view text,
                         const std::function<void(const std::string& key, std::string_view value)>& fn,
                         JsonNumbers numbers = JsonNumbers::form);
// The same for the elements of a JSON array text.
Status ForEachJsonElement(std::string_view text, const std::function<void(std::string_view value)>& fn,
                          JsonNumbers numbers = JsonNumbers::form);
// One member of a JSON object as ScanJsonObject found it: the key decoded,
// the value the exact slice of the text that holds it.
struct JsonMember {
  std::string key;
  std::string_view value;
};
// ForEachJsonMember's members, gathered.
Result<std::vector<JsonMember>> ScanJsonObject(std::string_view text);
// ParseJson of a record: a JSON object, with null read as an empty one;
// anything else fails.
Result<Json> ParseJsonObject(std::string_view text);
// An integer value as int64, or nullopt for any other value and for an
// integer beyond int64. nlohmann keeps a non-negative number unsigned and
// counts it as an integer too, so 2^63 and up must be refused, not wrapped.
template <class J>
std::optional<std::int64_t> JsonInt64(const J& v) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  return v.template get<std::int64_t>();
}
// Compact text; invalid UTF-8 in strings is written as U+FFFD.
std::string DumpJson(const Json& j);
// DumpJson with "<", ">", "&", U+2028 and U+2029 written as \u escapes, as
// the service's own encoder writes them, so bodies read the same on both ends.
std::string DumpJsonHTMLSafe(const Json& j);

}  // namespace vostrel::base
