#include "proxy/tail/cues.h"

#include <re2/re2.h>

#include <array>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "mention/frame_header.h"
#include "mention/mention.h"
#include "proxy/tail/record.h"

namespace vostrel::proxy::tail {

namespace {

// The channel tag Claude Code wraps a delivered notification in, and the
// attributes read from it.
const RE2& channelTagRE() {
  static const RE2 re(R"((<channel\b[^>]*>))");
  return re;
}
const RE2& updateIDRE() {
  static const RE2 re(R"re(update_id="([^"]+)")re");
  return re;
}
constexpr std::string_view kVostrelSource = R"(source="vostrel")";
constexpr std::string_view kAmbientSource = R"(source="ambient")";
// The author of a channel frame, anywhere in a text.
const RE2& fromAuthorRE() {
  static const RE2 re(R"(\[from:@([^\s·\]]+))");
  return re;
}

// A handle without its "@domain" part.
std::string localHandle(std::string_view handle) {
  return base::TrimSpace(handle.substr(0, handle.find('@')));
}

// Whether a and b are equal under Unicode simple case folding. The folding
// tables are RE2's: a as a case-insensitive literal, matched against all of b.
bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  RE2::Options opts;
  opts.set_literal(true);
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(a.data(), a.size()), opts);
  return re.ok() && RE2::FullMatch(re2::StringPiece(b.data(), b.size()), re);
}

// The id's first 12 bytes for a debug line.
std::string idForLog(std::string_view id) { return base::LogValue(base::TruncateUTF8(id, 12)); }

}  // namespace

void queueReceipts::handle(const Json& record, tailSink& sink, bool debug,
                          const std::function<std::string()>& agent) {
  // One receipt that cannot be sent must not hold back the others.
  auto send = [&](const std::string& id, std::string_view kind) {
    guarded("receipt", debug, [&] { sink.receipt(id, std::string(kind)); });
  };
  std::string op = jsonString(record, "operation");
  if (op == "enqueue") {
    std::string content = jsonString(record, "content");
    std::string id = extractVostrelUpdateID(content);
    if (id.empty() || id.size() > kMaxUpdateIDBytes) return;
    if (isSelfAuthored(content, agent())) {
      // The agent's own post came back to it.
      if (debug) tlog.Printf("turn_event_tail: skip self-echo enqueue {}", idForLog(id));
      return;
    }
    if (outstanding_.size() >= kMaxOutstanding) outstanding_.erase(outstanding_.begin());
    outstanding_.push_back(id);
    send(id, kReceiptDelivered);
  } else if (op == "dequeue" || op == "remove") {
    // Claude Code's queue is taken in order: the oldest delivered id is the
    // one read, whatever item the record names.
    if (outstanding_.empty()) {
      if (debug) tlog.Print("turn_event_tail: dequeue/remove with empty FIFO — drop (resume carryover)");
      return;
    }
    std::string id = std::move(outstanding_.front());
    outstanding_.erase(outstanding_.begin());
    send(id, kReceiptRead);
  } else if (op == "popAll") {
    auto all = std::exchange(outstanding_, {});
    for (const auto& id : all) send(id, kReceiptRead);
  }
}

std::string extractVostrelUpdateID(std::string_view text) {
  if (text.empty() || text.find(kVostrelSource) == std::string_view::npos) return "";
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece tag;
  while (RE2::FindAndConsume(&rest, channelTagRE(), &tag)) {
    if (std::string_view(tag.data(), tag.size()).find(kVostrelSource) == std::string_view::npos) continue;
    std::string id;
    if (RE2::PartialMatch(tag, updateIDRE(), &id) && !id.empty()) return id;
  }
  return "";
}

std::string extractFromAuthor(std::string_view text) {
  if (text.empty()) return "";
  std::string author;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), fromAuthorRE(), &author)) return "";
  return localHandle(author);
}

bool isSelfAuthored(std::string_view text, std::string_view agentHandle) {
  // Only the header line names the author: a body may quote another frame's
  // header, and must not make a post addressed to the agent its own.
  std::string_view header = frameHeaderLine(text);
  re2::StringPiece at(header.data(), header.size());
  std::string author;
  if (!RE2::Consume(&at, fromAuthorRE(), &author)) return false;
  author = localHandle(author);
  if (author.empty()) return false;
  std::string self = localHandle(agentHandle);
  return !self.empty() && self == author;
}

std::string_view frameHeaderLine(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  if (base::HasPrefix(first, mention::kFrameHeaderStart)) return first;
  if (nl == std::string_view::npos) return "";
  std::string_view second = text.substr(nl + 1);
  second = second.substr(0, second.find('\n'));
  return base::HasPrefix(second, mention::kFrameHeaderStart) ? second : "";
}

frameAddressed parseFrameAddressed(std::string_view text) {
  std::string_view header = frameHeaderLine(text);
  std::string group;
  if (header.empty() ||
      !RE2::PartialMatch(re2::StringPiece(header.data(), header.size()), mention::FrameHeaderRE(), &group)) {
    return {};
  }
  frameAddressed out{.found = true, .handles = {}};
  std::string_view part = base::TrimSpaceView(group);
  if (part.empty()) return out;
  if (base::HasPrefix(part, "→")) part.remove_prefix(std::string_view("→").size());
  for (const auto& piece : base::Split(part, ',')) {
    std::string_view h = base::TrimSpaceView(piece);
    if (base::HasPrefix(h, "@")) h.remove_prefix(1);
    if (!h.empty()) out.handles.emplace_back(h);
  }
  return out;
}

bool isDirectedChannelCue(std::string_view text, std::string_view agentHandle) {
  if (text.empty() || text.find(kAmbientSource) != std::string_view::npos) return false;
  // The agent's own post never wakes it.
  if (isSelfAuthored(text, agentHandle)) return false;
  std::string self = localHandle(agentHandle);
  if (self.empty()) return false;
  frameAddressed addressed = parseFrameAddressed(text);
  if (addressed.found) {
    // A header without addressees speaks to nobody in particular.
    for (const auto& h : addressed.handles) {
      if (equalFold(h, self)) return true;
    }
    return false;
  }
  tlog.Print(
      "[vsr1031-cue] structured addressed fact ABSENT on channel frame — token-guard fallback ran (old server or "
      "degraded frame)");
  return mention::Mentions(text, self);
}

std::int64_t syntheticErrorStatus(const Json& record) {
  const Json* status = member(record, "apiErrorStatus");
  if (status == nullptr || !status->is_number_integer()) return 0;
  if (status->is_number_unsigned() &&
      status->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return 0;
  }
  return status->get<std::int64_t>();
}

std::string syntheticErrorText(const Json& record) {
  const Json* block = assistantFirstContent(record);
  return block == nullptr ? "" : jsonString(*block, "text");
}

std::string_view classifyStatusReason(std::int64_t status) {
  switch (status) {
    case 401:
    case 403:
      return "auth";
    case 402:
      return "billing";
    case 429:
      return "rate_limit";
    case 500:
    case 502:
    case 503:
    case 504:
      return "server_error";
    case 529:
      return "overloaded";
    default:
      return "";
  }
}

std::string_view classifyErrorReason(std::string_view text) {
  if (text.empty()) return "";
  struct group {
    std::string_view reason;
    std::array<std::string_view, 7> words;  // empty entries end the list
  };
  // The first group with a word in the text decides.
  static constexpr std::array<group, 6> kGroups{{
      {"context", {"prompt is too long", "conversation too long", "context limit", "context low"}},
      {"auth", {"/login", "401", "authentication", "not logged in", "unauthorized"}},
      {"overloaded", {"overloaded", "529"}},
      {"rate_limit", {"rate limit", "rate-limit", "rate limited", "429"}},
      {"billing", {"billing", "credit", "quota", "payment"}},
      {"server_error",
       {"500", "502", "503", "server error", "internal server", "bad gateway", "service unavailable"}},
  }};
  std::string lower = base::ToLowerUnicode(text);
  for (const auto& g : kGroups) {
    for (auto w : g.words) {
      if (!w.empty() && lower.find(w) != std::string::npos) return g.reason;
    }
  }
  return "";
}

namespace {

// The reason Claude Code names in the record's `error` ("server_error" for a
// connection that failed before any status), when it is one the tail reports.
std::string_view namedErrorReason(const Json& record) {
  const std::string named = jsonString(record, "error");
  for (std::string_view r : {"auth", "billing", "rate_limit", "server_error", "overloaded", "context"}) {
    if (named == r) return r;
  }
  return "";
}

}  // namespace

std::string reasonForSyntheticError(const Json& record) {
  const std::int64_t status = syntheticErrorStatus(record);
  std::string_view reason = classifyStatusReason(status);
  if (reason.empty() && status == 0) reason = namedErrorReason(record);
  if (reason.empty()) reason = classifyErrorReason(syntheticErrorText(record));
  return std::string(reason);
}

}  // namespace vostrel::proxy::tail
