/*
 * ReadJsonFields matches the object's members against the field table in one walk, then visits
 * each row in table order. A pointer row goes to the readValue overload for the pointed-to type,
 * which writes the field only after the value passes its checks. A JsonMemberReader row gets the
 * raw value instead. The first failing row stops the loop.
 */
#include "base/json_fields.h"

#include <array>
#include <cmath>
#include <type_traits>

namespace vostrel::base {

namespace {

// Reads v into out; false when v is of another type.
bool readValue(const Json& v, std::string& out, const JsonReadOptions&) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool readValue(const Json& v, std::int64_t& out, const JsonReadOptions&) {
  auto n = JsonInt64(v);
  if (!n) return false;
  out = *n;
  return true;
}

bool readValue(const Json& v, bool& out, const JsonReadOptions&) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readValue(const Json& v, std::optional<bool>& out, const JsonReadOptions&) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readValue(const Json& v, std::optional<double>& out, const JsonReadOptions&) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  // NaN and infinities are refused, like a value of another type.
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

bool readValue(const Json& v, std::vector<std::string>& out, const JsonReadOptions& options) {
  if (!v.is_array()) return false;
  // Entries collect in a local list that replaces out only once every entry has passed, so a
  // rejected list leaves the field as it was.
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null() && options.nullEntry == JsonNullEntry::readsAsEmpty) {
      texts.emplace_back();
    } else if (e.is_string()) {
      texts.push_back(e.get_ref<const std::string&>());
    } else {
      return false;
    }
  }
  out = std::move(texts);
  return true;
}

// How a field's kind is named in "<key> is not ...".
template <class T>
constexpr std::string_view kindName() {
  // The last branch names both bool and optional<bool>, and any other type that reaches it.
  if constexpr (std::is_same_v<T, std::string>) return "text";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "a list of texts";
  else if constexpr (std::is_same_v<T, std::optional<double>>) return "a number";
  else return "true or false";
}

}  // namespace

Status ReadJsonFields(const Json& obj, std::initializer_list<JsonField> fields, JsonReadOptions options) {
  if (!obj.is_object()) return Fail(Error("want an object"));
  // One pass over the members finds every field's value, so a record of
  // many members costs one walk however many fields the table has (a lookup
  // per field would walk it once for each).
  constexpr std::size_t kInline = 16;
  std::array<const Json*, kInline> inlineFound{};
  std::vector<const Json*> manyFound;
  const Json** found = inlineFound.data();
  // Up to 16 rows use the stack array. A table of, say, 20 rows gets a 20-slot vector, and found
  // points at whichever one is in use.
  if (fields.size() > kInline) {
    manyFound.assign(fields.size(), nullptr);
    found = manyFound.data();
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    std::size_t i = 0;
    for (const JsonField& f : fields) {
      // There is no break, so a key listed twice in the table fills both fields.
      if (f.key == key) found[i] = &*it;
      ++i;
    }
  }
  std::size_t i = 0;
  for (const JsonField& f : fields) {
    const Json* value = found[i++];
    if (value == nullptr || value->is_null()) continue;
    const Json& v = *value;
    Status st = std::visit(
        [&](auto&& into) -> Status {
          using T = std::decay_t<decltype(into)>;
          if constexpr (std::is_same_v<T, JsonMemberReader>) {
            // The reader's own Status is returned as it is, whatever wrongType says.
            return into(v);
          } else {
            using Field = std::remove_pointer_t<T>;
            // In lenient mode a failed read counts as absent, and the field keeps its value.
            if (readValue(v, *into, options) || options.wrongType == JsonWrongType::readsAsAbsent) return {};
            return Fail(Errorf("{} is not {}", f.key, kindName<Field>()));
          }
        },
        f.into);
    if (!st) return st;
  }
  return {};
}

}  // namespace vostrel::base
