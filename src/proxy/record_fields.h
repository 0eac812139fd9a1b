// Typed reads of the members of an event record from the service: null (or a
// missing member) reads as empty, a value of another type spoils the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vostrel::proxy {

inline bool readText(const base::Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool readInt(const base::Json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  auto n = base::JsonInt64(v);
  if (!n) return false;
  out = *n;
  return true;
}

inline bool readFlag(const base::Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// A list of texts; a null entry reads as empty text.
inline bool readTexts(const base::Json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& e : v) {
    std::string s;
    if (!readText(e, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

}  // namespace vostrel::proxy
