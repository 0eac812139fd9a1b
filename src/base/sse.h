// Server-sent events: a line reader over a streaming HTTP body and the event
// assembly rules of the streams we read (base/subscription.h holds the
// connection around it).
//
// The reader pulls from the body only when asked for the next event, so a
// caller that handles an event before asking again reads nothing (and does
// not reset its idle deadline) while it works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace vostrel::base {

inline const Sentinel ErrLineTooLong{"sse: line too long"};

// How a stream's lines become events. The streams differ in leniency:
//  - Actuator: fields need the blank after the colon ("data: "); a later data
//    line replaces the earlier one; the id is read as a decimal integer (text
//    that is not one reads 0, one out of range the nearest bound); one CR
//    before the LF is dropped.
//  - Inbox: fields without the blank are accepted (one leading blank of data
//    is dropped, names and ids are trimmed); data lines are joined with LF; an
//    id that does not parse is ignored; comment lines start with ":".
//  - Feed: as Actuator, but the id is kept as its raw text and up to two CRs
//    before the LF are dropped.
//  - Standard: the rules of the SSE format itself, as MCP's streamable HTTP
//    transport needs them: a line ends at CR, LF or CRLF; "field: value"
//    with one optional blank; data lines are joined with LF; the id is kept
//    as text; "retry" is read; comment lines start with ":".
enum class SseDialect { Actuator, Inbox, Feed, Standard };

struct SseEvent {
  std::string name;
  std::string data;
  std::int64_t id = 0;  // Actuator: always read; Inbox: valid when hasId
  bool hasId = false;
  std::string idText;   // Feed: the text after "id: ", unparsed; Standard: the id (hasId)
  bool hasData = false;       // Standard: the event had a data line (its data may be empty)
  std::int64_t retryMs = -1;  // Standard: the event's "retry" in milliseconds, -1 when none
  bool dataTooLarge = false;  // its data grew past SseOptions::maxData and was dropped (skipTooLarge)
};

struct SseOptions {
  SseDialect dialect = SseDialect::Actuator;
  // Longest line accepted (without its LF); a longer one fails with ErrLineTooLong.
  std::size_t maxLine = 1 << 20;
  // Called before every line is interpreted, blank and comment lines
  // included: where a stream resets its idle watchdog.
  std::function<void()> onLine;
  // Checked after each line: once it is done, reading stops with its error,
  // even when more lines are already buffered.
  std::optional<Context> ctx;
  // Longest data of one event (0: no limit of its own); a longer one fails
  // Next with ErrBodyTooLarge.
  std::size_t maxData = 0;
  // Instead of failing: the data of an event that grows past maxData is let
  // go of, the event's later data lines are ignored, and the event comes out
  // of Next with dataTooLarge set, so that the stream goes on.
  bool skipTooLarge = false;
};

// Assembles one event from lines; exposed so the rules can be tested and
// benchmarked without a network.
class SseAssembler {
 public:
  explicit SseAssembler(SseDialect d) : dialect_(d) {}
  // Feeds one line (LF removed). Returns true when it was blank, i.e. the
  // event in Take() is complete.
  bool Line(std::string_view line);
  // Returns the assembled event and starts a new one.
  SseEvent Take();
  // Bytes of data gathered for the event being assembled.
  std::size_t PendingData() const { return cur_.data.size(); }
  // When line is a data line whose value would become the event's whole
  // data so far: that value. AdoptData then takes it as owned text instead
  // of Line copying it.
  std::optional<std::string_view> AdoptableData(std::string_view line) const;
  void AdoptData(std::string&& value);
  // Lets go of the event's data and ignores its further data lines.
  void DropData();

 private:
  std::optional<std::string_view> dataValue(std::string_view line) const;
  bool joinsData() const;  // a data line now adds to the data rather than replacing it
  void addData(std::string_view value);

  SseDialect dialect_;
  SseEvent cur_;
};

class SseReader {
 public:
  SseReader(HttpStream& body, SseOptions opts);

  // Reads until a blank line ends an event and returns it (every blank line
  // yields one, possibly empty). nullopt at a clean end of the body; an event
  // still being assembled then is dropped. Errors: the body's read error,
  // cancellation of opts.ctx, ErrLineTooLong.
  Result<std::optional<SseEvent>> Next();

  // The next raw line (LF and the dialect's CRs removed); nullopt at the end.
  // Resets the watchdog and checks the context as Next does.
  Result<std::optional<std::string_view>> NextLine();

 private:
  // A data line at least this long hands its buffer to the event instead of
  // being copied into it.
  static constexpr std::size_t kAdoptLine = 64 << 10;
  void adopt(std::string_view value);
  // Whether the event's data is within opts_.maxData, or was let go of.
  Status checkData();

  HttpStream& body_;
  SseOptions opts_;
  SseAssembler asm_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread part of buf_
  std::size_t scan_ = 0;  // where the search for the next line end resumes
  bool eof_ = false;
  bool skipLF_ = false;   // Standard: the last line ended in CR; an LF right after belongs to it
};

}  // namespace vostrel::base
