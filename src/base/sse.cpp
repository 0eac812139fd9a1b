/*
 * Turns a streamed HTTP body into server-sent events in two layers. SseReader::NextLine keeps a
 * growing buffer, finds line ends (LF, or CR as well under the standard rules), enforces the line
 * cap, and runs the per-line callback and context check. Next feeds each line to SseAssembler,
 * which applies one dialect's field rules to the event in cur_ until a blank line, then hands the
 * event out through Take. Data lines of 64 KiB or more may skip the copy, because adopt turns the
 * read buffer itself into the event's data. After every non-blank line, checkData enforces maxData
 * by failing or by dropping the data.
 */
#include "base/sse.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>


namespace vostrel::base {

namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Returns an empty view when s is all whitespace.
std::string_view trimView(std::string_view s) {
  auto b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// A signed base-10 integer with an optional sign, as the service writes ids.
// range: set when the text is a number beyond 64 bits (value then holds the
// nearest bound).
bool parseInt64(std::string_view s, std::int64_t& value, bool& range) {
  range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Every byte must be a digit: from_chars alone would stop at the first non-digit and accept "7x"
  // as 7, whereas here it fails and the Actuator reads 0.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // The negative bound is one larger: "-9223372036854775808" gives mag 2^63, equal to limit, and
  // passes; "9223372036854775808" without a sign exceeds its limit and saturates.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || mag > limit) {
    range = true;
    value = neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return false;
  }
  // 0 - mag wraps in unsigned arithmetic and the conversion brings it back to the negative value;
  // for mag 2^63 that is INT64_MIN.
  value = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

bool cut(std::string_view line, std::string_view prefix, std::string_view& rest) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  rest = line.substr(prefix.size());
  return true;
}

// A standard event-stream line split into its field and value (one leading
// space dropped); the line is not a comment.
std::pair<std::string_view, std::string_view> standardField(std::string_view line) {
  auto colon = line.find(':');
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  // With no colon, substr(0, npos) makes the whole line the field and the value empty, so a bare
  // "id" line sets an empty id.
  return {line.substr(0, colon), value};
}

}  // namespace

std::optional<std::string_view> SseAssembler::dataValue(std::string_view line) const {
  std::string_view rest;
  switch (dialect_) {
    case SseDialect::Actuator:
    case SseDialect::Feed:
      // Only the exact prefix with its blank counts, so "data:x" is not a data line and Line
      // ignores it.
      if (cut(line, "data: ", rest)) return rest;
      return std::nullopt;
    case SseDialect::Inbox:
      if (!cut(line, "data:", rest)) return std::nullopt;
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      return rest;
    case SseDialect::Standard: {
      if (line.empty() || line[0] == ':') return std::nullopt;
      auto [field, value] = standardField(line);
      if (field != "data") return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

bool SseAssembler::joinsData() const {
  switch (dialect_) {
    case SseDialect::Actuator:
    case SseDialect::Feed:
      return false;  // a later data line replaces the earlier one
    case SseDialect::Inbox:
      // Inbox joins only onto non-empty data, so "data:" then "data: b" gives "b"; Standard tracks
      // hasData instead, so the same lines give "\nb".
      return !cur_.data.empty();
    case SseDialect::Standard:
      return cur_.hasData;
  }
  return false;
}

void SseAssembler::addData(std::string_view value) {
  // After DropData, the event's data lines are ignored until Take starts a new event.
  if (cur_.dataTooLarge) return;
  if (joinsData()) {
    cur_.data += '\n';
    cur_.data.append(value);
  } else {
    cur_.data.assign(value);
  }
  if (dialect_ == SseDialect::Standard) cur_.hasData = true;
}

std::optional<std::string_view> SseAssembler::AdoptableData(std::string_view line) const {
  auto v = dataValue(line);
  // Only a value that would replace the data entirely can be adopted; one that would be appended
  // after an LF must be copied.
  if (!v || joinsData() || cur_.dataTooLarge) return std::nullopt;
  return v;
}

void SseAssembler::AdoptData(std::string&& value) {
  cur_.data = std::move(value);
  if (dialect_ == SseDialect::Standard) cur_.hasData = true;
}

void SseAssembler::DropData() {
  // Swapping with an empty string releases the capacity, which clear would keep.
  std::string().swap(cur_.data);
  cur_.dataTooLarge = true;
}

bool SseAssembler::Line(std::string_view line) {
  if (line.empty()) return true;
  // Data lines are recognised first under each dialect's own prefix; everything else falls through
  // to the field rules below.
  if (auto v = dataValue(line)) {
    addData(*v);
    return false;
  }
  std::string_view rest;
  switch (dialect_) {
    case SseDialect::Actuator:
    case SseDialect::Feed:
      // Other lines, comments, retry and unknown fields among them, are ignored by these two
      // dialects.
      if (cut(line, "event: ", rest)) {
        cur_.name.assign(rest);
      } else if (cut(line, "id: ", rest)) {
        if (dialect_ == SseDialect::Feed) {
          cur_.idText.assign(rest);
        } else {
          bool range = false;
          std::int64_t v = 0;
          // Trimmed text that is not a number reads 0, and a number beyond 64 bits keeps the bound
          // parseInt64 stored ("99999999999999999999" reads INT64_MAX); hasId is set either way.
          if (!parseInt64(trimView(rest), v, range) && !range) v = 0;
          cur_.id = v;
          cur_.hasId = true;
        }
      }
      return false;
    case SseDialect::Inbox:
      // line is non-empty here, since blank lines returned at the top.
      if (line[0] == ':') return false;
      if (cut(line, "id:", rest)) {
        bool range = false;
        std::int64_t v = 0;
        // An id that is unparsable or out of range leaves any earlier id of the event in place.
        if (parseInt64(trimView(rest), v, range)) {
          cur_.id = v;
          cur_.hasId = true;
        }
      } else if (cut(line, "event:", rest)) {
        cur_.name.assign(trimView(rest));
      }
      return false;
    case SseDialect::Standard: {
      if (line[0] == ':') return false;
      auto [field, value] = standardField(line);
      if (field == "event") {
        cur_.name.assign(value);
      } else if (field == "id") {
        // An id containing NUL is ignored and keeps any earlier id.
        if (value.find('\0') == std::string_view::npos) {
          cur_.idText.assign(value);
          cur_.hasId = true;
        }
      } else if (field == "retry") {
        // Digits only; a value beyond any sane delay reads as the largest one.
        bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) {
          std::int64_t ms = 0;
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
          // With digits only, from_chars fails only on overflow, so "99999999999999999999999"
          // becomes INT64_MAX.
          cur_.retryMs = ec == std::errc() ? ms : std::numeric_limits<std::int64_t>::max();
        }
      }
      return false;
    }
  }
  return false;
}

SseEvent SseAssembler::Take() {
  SseEvent e = std::move(cur_);
  // The reset is explicit, so id, flags and retryMs start from their defaults instead of whatever
  // the move left behind.
  cur_ = SseEvent{};
  return e;
}

// asm_ is initialised from opts_ after the move, which relies on opts_ being declared before asm_.
SseReader::SseReader(HttpStream& body, SseOptions opts)
    : body_(body), opts_(std::move(opts)), asm_(opts_.dialect) {}

namespace {

// The first line end at or after `from`: LF only, or for the standard rules
// CR as well.
const char* findLineEnd(const char* from, const char* end, bool crEnds) {
  // Without CR line ends, memchr finds the LF directly.
  if (!crEnds) return static_cast<const char*>(std::memchr(from, '\n', end - from));
  for (const char* p = from; p < end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<std::string_view>> SseReader::NextLine() {
  const bool standard = opts_.dialect == SseDialect::Standard;
  for (;;) {
    // A CR ended the previous line and an LF right after it belongs to that line, but this is
    // known only once a byte after the CR has arrived, so the decision waits until the buffer
    // holds one.
    if (skipLF_ && pos_ < buf_.size()) {
      if (buf_[pos_] == '\n') ++pos_;
      scan_ = std::max(scan_, pos_);
      skipLF_ = false;
    }
    const char* base = buf_.data() + pos_;
    const std::size_t avail = buf_.size() - pos_;
    // Bytes before scan_ were searched before the last read, so the search resumes there instead
    // of rescanning a long partial line.
    const std::size_t from = scan_ - pos_;
    const char* nl = avail > from ? findLineEnd(base + from, base + avail, standard) : nullptr;
    if (nl != nullptr) {
      std::size_t len = nl - base;
      // len excludes the line end: with maxLine 106, "data: " plus 100 bytes passes, and one more
      // byte fails.
      if (len > opts_.maxLine) return Fail(ErrLineTooLong);
      std::string_view line(base, len);
      // Without this mark, an LF following the CR would read as a blank line and end an event
      // early.
      if (*nl == '\r') skipLF_ = true;
      pos_ += len + 1;
      scan_ = pos_;
      // Standard needs no stripping, since CR already ends its lines; Feed strips up to two
      // trailing CRs and the others one, so Actuator reads "data: x\r\r" as data "x\r".
      int crs = standard ? 0 : opts_.dialect == SseDialect::Feed ? 2 : 1;
      while (crs-- > 0 && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (opts_.onLine) opts_.onLine();
      // The line is already consumed when a done context fails the call.
      if (opts_.ctx && opts_.ctx->Done()) return Fail(*opts_.ctx->Err());
      return std::optional<std::string_view>(line);
    }
    // There is no line end yet, but the unread part already exceeds the cap, so this fails now
    // instead of reading on for a line that cannot pass.
    if (avail > opts_.maxLine) return Fail(ErrLineTooLong);
    // At the end of the body, an unterminated last line is discarded.
    if (eof_) return std::optional<std::string_view>();
    // Keep the unread tail only; the buffer grows to the longest line seen.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // After compaction, everything in buf_ has been searched without finding a line end.
    scan_ = buf_.size();
    auto more = body_.ReadAppend(buf_);
    if (!more) return Fail(more.error());
    // A false result marks the end of the body; the loop still searches what this read appended.
    if (!*more) eof_ = true;
  }
}

Result<std::optional<SseEvent>> SseReader::Next() {
  for (;;) {
    auto line = NextLine();
    if (!line) return Fail(line.error());
    // At the end of the body, an event still being assembled is dropped.
    if (!*line) return std::optional<SseEvent>();
    std::string_view l = **line;
    if (l.size() >= kAdoptLine) {
      // adopt copies what follows the line in the buffer, so it pays only when that tail is at
      // most a quarter of the value: a 102400-byte value is adopted with up to 25600 bytes after
      // it, and otherwise Line copies the value.
      if (auto value = asm_.AdoptableData(l); value && buf_.size() - pos_ <= value->size() / 4) {
        adopt(*value);
        // The cap applies to adopted data too; the blank line that ends the event comes on a later
        // pass.
        if (auto st = checkData(); !st) return Fail(st.error());
        continue;
      }
    }
    if (asm_.Line(l)) return std::optional<SseEvent>(asm_.Take());
    if (auto st = checkData(); !st) return Fail(st.error());
  }
}

Status SseReader::checkData() {
  // maxData 0 means no cap. After DropData the pending data is empty, so later lines pass this
  // check.
  if (opts_.maxData == 0 || asm_.PendingData() <= opts_.maxData) return {};
  if (!opts_.skipTooLarge) return Fail(ErrBodyTooLarge);
  asm_.DropData();
  return {};
}

void SseReader::adopt(std::string_view value) {
  // The buffer becomes the event's data, cut down to the value in place;
  // what followed the line moves to a new buffer.
  const std::size_t start = static_cast<std::size_t>(value.data() - buf_.data());
  const std::size_t len = value.size();
  // The tail is copied out before buf_ moves; start and len were taken first because value points
  // into buf_ and dangles once buf_ moves.
  std::string rest = buf_.substr(pos_);
  std::string owned = std::move(buf_);
  // Cutting the end first and then the front keeps the large allocation, and erase shifts only len
  // bytes.
  owned.resize(start + len);
  owned.erase(0, start);
  buf_ = std::move(rest);
  pos_ = 0;
  // The new buffer holds only unsearched bytes, so the search starts at its beginning.
  scan_ = 0;
  asm_.AdoptData(std::move(owned));
}

}  // namespace vostrel::base
