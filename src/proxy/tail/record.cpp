#include "proxy/tail/record.h"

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

base::Result<Json> decodeRecord(std::string_view raw, std::size_t keep) {
  if (raw.size() > keep) {
    if (auto shorter = shortenLongStrings(raw, keep)) return base::ParseJson(*shorter);
  }
  return base::ParseJson(raw);
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string jsonString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get_ref<const std::string&>();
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
  return {true, truncate(firstLine(content), 80)};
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
    if (!el.is_object()) return "";
    const Json* text = member(el, "text");
    if (text == nullptr || text->is_null()) continue;
    if (!text->is_string()) return "";
    out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string assistantStopReason(const Json& record) {
  const Json* msg = member(record, "message");
  return msg == nullptr ? "" : jsonString(*msg, "stop_reason");
}

bool isChannelNotificationUser(const Json& record) {
  return userMessageText(record).find("<channel source=") != std::string::npos;
}

std::string truncate(std::string_view text, std::size_t n) {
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
