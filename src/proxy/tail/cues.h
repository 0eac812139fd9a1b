// What the transcript says about the channel notifications this proxy
// pushes into the agent, and about the API failures Claude Code records:
//
// - a channel notification addressed to this agent is a cue that opens a
//   turn; one addressed to others, an ambient bundle or the agent's own post
//   coming back to it is not;
// - a notification of this proxy that Claude Code queued while the agent was
//   busy is reported "delivered", and "read" once the agent took it up;
// - an API failure that Claude Code recorded as a synthetic answer gets a
//   reason ("auth", "rate_limit", ...) that the presence lease passes on.
//
// Channel frames are read with the header grammar their writer uses
// (mention/frame_header.h) and the mention scanner. Everything here runs on
// the tail's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/tail/sink.h"

namespace vostrel::proxy::tail {

// Receipt kinds.
inline constexpr std::string_view kReceiptDelivered = "delivered";
inline constexpr std::string_view kReceiptRead = "read";

// Bounds on what queued texts can make the tail keep: the update ids of this
// proxy's notifications are the service's event ids, a few bytes long; and
// Claude Code's input queue never holds anywhere near this many items, so a
// longer list means reads went unrecorded and the oldest are dropped.
inline constexpr std::size_t kMaxUpdateIDBytes = 512;
inline constexpr std::size_t kMaxOutstanding = 1024;

// The update ids of this proxy's notifications that Claude Code queued and
// the agent has not yet taken up, oldest first; the receipts go to the sink.
class queueReceipts {
 public:
  // One queue-operation record (live lines only): "enqueue" of a
  // notification of this proxy, unless the agent wrote it (agent: its
  // handle, asked only then), lists its update id and sends "delivered";
  // "dequeue" and "remove" send "read" for the oldest listed id; "popAll"
  // sends "read" for all of them, oldest first. debug: log what is skipped.
  void handle(const Json& record, tailSink& sink, bool debug, const std::function<std::string()>& agent);
  // Another transcript is followed: the list is forgotten.
  void forget() { outstanding_.clear(); }
  const std::vector<std::string>& outstanding() const { return outstanding_; }

 private:
  std::vector<std::string> outstanding_;
};

// The update id in the first channel tag with source="vostrel" that has one;
// empty when there is none.
std::string extractVostrelUpdateID(std::string_view text);
// The author of the first "[from:@..." in text, cut before any "@" part.
std::string extractFromAuthor(std::string_view text);
// Whether the author named at the start of the frame's header line is
// exactly the agent (its handle cut before any "@" part; letter case counts).
bool isSelfAuthored(std::string_view text, std::string_view agentHandle);

// The first of the text's first two lines that begins with "[from:@", or empty.
std::string_view frameHeaderLine(std::string_view text);
// The addressees of a structured channel-frame header, without "@", in order.
struct frameAddressed {
  bool found = false;  // a structured header was found
  std::vector<std::string> handles;
};
frameAddressed parseFrameAddressed(std::string_view text);

// Whether a channel notification's text is addressed to this agent. A
// structured header decides by its addressees (letter case ignored); without
// one, the text is scanned for a mention of the agent.
bool isDirectedChannelCue(std::string_view text, std::string_view agentHandle);

// Reading an assistant record that Claude Code made from an API failure.
std::int64_t syntheticErrorStatus(const Json& record);  // apiErrorStatus; 0 when absent or no integer
std::string syntheticErrorText(const Json& record);     // the first block's text
std::string_view classifyStatusReason(std::int64_t status);
std::string_view classifyErrorReason(std::string_view text);
// The reason by status; without a status, the reason the record's `error`
// names when it is one of these; else by the text; empty when none tells.
std::string reasonForSyntheticError(const Json& record);

}  // namespace vostrel::proxy::tail
