#include "proxy/tail/record.h"

#include <functional>

#include "base/json_fields.h"
#include "base/strings.h"

namespace vostrel::proxy::tail {

namespace {

// Length of the token at s[i] inside a string literal: an escape (a
// surrogate pair of escapes counts as one token) or one UTF-8 character.
std::size_t tokenLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == '\\') {
    if (i + 1 < s.size() && s[i + 1] == 'u' && i + 6 <= s.size()) {
      // \uD800-\uDBFF must stay with the low half that follows it.
      char h = s[i + 2] | 0x20, h2 = s[i + 3] | 0x20;
      bool high = h == 'd' && (h2 == '8' || h2 == '9' || h2 == 'a' || h2 == 'b');
      if (high && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') return 12;
      return 6;
    }
    return 2;
  }
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

}  // namespace

std::optional<std::string> shortenLongStrings(std::string_view raw, std::size_t keep) {
  std::string out;
  std::size_t copied = 0;  // raw[0, copied) is in out
  bool changed = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    // Outside literals a quote can only open one.
    std::size_t open = raw.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t start = open + 1, j = start;
    while (j < raw.size() && raw[j] != '"') {
      j = raw.find_first_of("\\\"", j);
      if (j == std::string_view::npos) {
        j = raw.size();
      } else if (raw[j] == '\\') {
        j += 2;
      }
    }
    j = std::min(j, raw.size());  // the closing quote, or the end of an unterminated literal
    if (j - start > keep) {
      std::size_t cut = start;
      while (cut < j) {
        std::size_t n = tokenLen(raw, cut);
        if (cut + n - start > keep) break;
        cut += n;
      }
      out.append(raw.substr(copied, cut - copied));
      copied = j;
      changed = true;
    }
    i = j + 1;
  }
  if (!changed) return std::nullopt;
  out.append(raw.substr(copied));
  return out;
}

namespace {

// A value the readers take only as a text, a number or a flag: a text cut to
// keep bytes; an object or a list as an empty one, which no reader takes for
// more than its type.
base::Result<Json> leafValue(std::string_view value, std::size_t keep) {
  if (value.starts_with('{')) return Json::object();
  if (value.starts_with('[')) return Json::array();
  if (value.starts_with('"') && value.size() > keep) {
    if (auto shorter = shortenLongStrings(value, keep)) return base::ParseJson(*shorter);
  }
  return base::ParseJson(value);
}

// The members of a large record that the readers above look at, each only as
// far as they look, the rest checked and left out: what the tail keeps of a
// line is then a small part of it, however the line is made up. The check is
// the parser's own, numbers' range included, so that a record's verdict does
// not hang on its size.
//   record:  type, timestamp, subtype, operation, content, isApiErrorMessage,
//            apiErrorStatus (values), message
//   message: stop_reason (value), content (a text, or blocks: the first one
//            as a block, the texts of the others)
//   block:   type, name, text, thinking (values), input (skill, name,
//            channel), content (a text, or the texts of its blocks)
class projection {
 public:
  explicit projection(std::size_t keep) : keep_(keep) {}

  base::Result<Json> record(std::string_view raw) {
    Json out = object(raw, [&](Json& o, const std::string& key, std::string_view value) {
      if (key == "message") {
        o[key] = value.starts_with('{') ? message(value) : leaf(value);
      } else if (key == "type" || key == "timestamp" || key == "subtype" || key == "operation" || key == "content" ||
                 key == "isApiErrorMessage" || key == "apiErrorStatus" || key == "error") {
        o[key] = leaf(value);
      }
    });
    if (err_) return base::Fail(*err_);
    return out;
  }

 private:
  using memberFn = std::function<void(Json& out, const std::string& key, std::string_view value)>;

  Json object(std::string_view text, const memberFn& keep) {
    Json out = Json::object();
    auto member = [&](const std::string& key, std::string_view value) {
      if (!err_) keep(out, key, value);
    };
    auto st = base::ForEachJsonMember(text, member, base::JsonNumbers::range);
    if (!st && !err_) err_ = st.error();
    return out;
  }

  Json leaf(std::string_view value) {
    auto v = leafValue(value, keep_);
    if (!v) {
      if (!err_) err_ = v.error();
      return Json();
    }
    return std::move(*v);
  }

  Json message(std::string_view text) {
    return object(text, [&](Json& o, const std::string& key, std::string_view value) {
      if (key == "content") {
        o[key] = value.starts_with('[') ? blocks(value, true) : leaf(value);
      } else if (key == "stop_reason") {
        o[key] = leaf(value);
      }
    });
  }

  Json block(std::string_view text) {
    return object(text, [&](Json& o, const std::string& key, std::string_view value) {
      if (key == "type" || key == "name" || key == "text" || key == "thinking") {
        o[key] = leaf(value);
      } else if (key == "input") {
        o[key] = !value.starts_with('{') ? leaf(value)
                                         : object(value, [&](Json& in, const std::string& k, std::string_view v) {
                                             if (k == "skill" || k == "name" || k == "channel") in[k] = leaf(v);
                                           });
      } else if (key == "content") {
        o[key] = value.starts_with('[') ? blocks(value, false) : leaf(value);
      }
    });
  }

  // A list of blocks: the first as a block when asked, then the others as one
  // element that reads the same to blockTexts as they do: their texts joined,
  // or false when one of them is no block with a text.
  Json blocks(std::string_view text, bool firstAsBlock) {
    Json out = Json::array();
    std::string texts;
    bool others = false, textsOK = true;
    auto element = [&](std::string_view el) {
      if (err_) return;
      if (firstAsBlock && out.empty() && !others) {
        out.push_back(el.starts_with('{') ? block(el) : leaf(el));
        return;
      }
      others = true;
      if (!textsOK || el == "null") return;
      if (!el.starts_with('{')) {
        textsOK = false;
        return;
      }
      std::string_view t;
      (void)base::ForEachJsonMember(el, [&](const std::string& key, std::string_view value) {
        if (key == "text") t = value;
      });
      if (t.empty() || t == "null") return;
      Json s = leaf(t);
      if (!s.is_string()) {
        textsOK = false;
        return;
      }
      texts += s.get_ref<const std::string&>();
    };
    auto st = base::ForEachJsonElement(text, element, base::JsonNumbers::range);
    if (!st && !err_) err_ = st.error();
    if (others) out.push_back(textsOK ? Json{{"text", std::move(texts)}} : Json(false));
    return out;
  }

  std::size_t keep_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<Json> decodeRecord(std::string_view raw, std::size_t keep) {
  if (raw.size() > kWholeRecordMax) return projection(keep).record(raw);
  if (raw.size() > keep) {
    if (auto shorter = shortenLongStrings(raw, keep)) {
      // The cut copy no longer holds all of the line: the line is checked whole.
      if (auto st = base::CheckJson(raw); !st) return base::Fail(st.error());
      return base::ParseJson(*shorter);
    }
  }
  return base::ParseJson(raw);
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string jsonString(const Json& obj, std::string_view key) {
  std::string out;
  (void)base::ReadJsonFields(obj, {{key, &out}}, {.wrongType = base::JsonWrongType::readsAsAbsent});
  return out;
}

namespace {

const Json* messageContent(const Json& record) {
  const Json* msg = member(record, "message");
  return msg == nullptr ? nullptr : member(*msg, "content");
}

}  // namespace

const Json* assistantFirstContent(const Json& record) {
  const Json* content = messageContent(record);
  if (content == nullptr || !content->is_array() || content->empty()) return nullptr;
  const Json& first = content->front();
  return first.is_object() ? &first : nullptr;
}

assistantBlock decodeAssistant(const Json& record) {
  const Json* block = assistantFirstContent(record);
  if (block == nullptr) return {};
  std::string type = jsonString(*block, "type");
  if (type == "tool_use") {
    std::string name = jsonString(*block, "name");
    return {true, "tool_use", name.empty() ? "tool" : name};
  }
  if (type == "thinking") return {true, "thinking", jsonString(*block, "thinking")};
  if (type == "text") return {true, "text_delta", jsonString(*block, "text")};
  return {};
}

userToolResult decodeUser(const Json& record) {
  const Json* block = assistantFirstContent(record);
  if (block == nullptr || jsonString(*block, "type") != "tool_result") return {};
  std::string content = jsonString(*block, "content");
  if (content.empty()) return {true, ""};
  return {true, truncateChars(firstLine(content), 80)};
}

std::string userMessageText(const Json& record) {
  const Json* content = messageContent(record);
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  return blockTexts(*content);
}

std::string blockTexts(const Json& content) {
  if (!content.is_array()) return "";
  std::string out;
  for (const Json& el : content) {
    // A list with anything but blocks (or a block whose text is no string)
    // is not a list of text blocks at all.
    if (el.is_null()) continue;
    std::string text;
    if (!base::ReadJsonFields(el, {{"text", &text}})) return "";
    out += text;
  }
  return out;
}

std::string assistantStopReason(const Json& record) {
  const Json* msg = member(record, "message");
  return msg == nullptr ? "" : jsonString(*msg, "stop_reason");
}

std::string truncateChars(std::string_view text, std::size_t n) {
  // Walk code points: a lead byte starts one, continuation bytes do not.
  std::size_t count = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == (n == 0 ? 0 : n - 1)) cut = i;
    ++count;
    if (count > n) return n == 0 ? "" : base::ValidUTF8(text.substr(0, cut)) + "…";
  }
  return std::string(text);
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace vostrel::proxy::tail
