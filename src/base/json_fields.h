// Reading the typed members of a record: a table binds each member name to
// the field it fills, and one call reads them all.
//
//   base::Status st = base::ReadJsonFields(obj, {{"msg_id", &ev.MsgID}, {"unread", &ev.Unread}});
//
// A member that is absent or null leaves its field as it was. A member of
// another type fails the record, naming the member ("msg_id is not text"),
// unless the options read it as absent. Members are read in the table's
// order and a failure stops there, so the fields before it are filled and
// the rest untouched; a caller that fails the record drops them all.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::base {

// What a member of another type than its field's does.
enum class JsonWrongType {
  fails,         // the record fails: "<key> is not text" and the like
  readsAsAbsent  // the field keeps its value, and the read goes on
};

// What a null entry in a list of texts does.
enum class JsonNullEntry {
  readsAsEmpty,  // it is an empty text
  isWrongType    // it is an entry of another type
};

struct JsonReadOptions {
  JsonWrongType wrongType = JsonWrongType::fails;
  JsonNullEntry nullEntry = JsonNullEntry::readsAsEmpty;
};

// A member read by the caller: called with the member's value when it is
// present and not null; its failure fails the record as it stands.
using JsonMemberReader = std::function<Status(const Json& value)>;

// One row of the table. The kinds of field, with the JSON each one takes:
// text a string; int64 an integer within int64; bool and optional<bool> true
// or false; optional<double> a finite number; a list of texts an array of
// strings (which replaces the field's entries).
struct JsonField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*, std::optional<bool>*, std::optional<double>*,
               std::vector<std::string>*, JsonMemberReader>
      into;
};

// Reads the members the table names from obj, which must be a JSON object
// ("want an object" otherwise). Other members are not looked at.
Status ReadJsonFields(const Json& obj, std::initializer_list<JsonField> fields, JsonReadOptions options = {});

}  // namespace vostrel::base
