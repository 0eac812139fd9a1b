// What becomes of one event of a channel feed: a post becomes a framed
// notification (after the ambient bundle that travels with it), a
// live-document notice a fixed frame, a gap a log line. The agent's own posts
// and edits, and notices meant for other agents, are not shown to it.
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/rest.h"
#include "base/strings.h"
#include "mention/frame_header.h"
#include "proxy/feeds.h"
#include "base/json_fields.h"

namespace vostrel::proxy {

namespace {

// The data of an event as a JSON object (or null), or nullopt.
std::optional<base::Json> readRecord(std::string_view data) {
  // Arrays, strings, numbers and unparsable text are refused here; null is kept, so the callers
  // can turn it into an empty record.
  auto j = base::ParseJson(base::ValidUTF8(data));
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return std::move(*j);
}

// Returns all of s when sep is absent, so cutBefore("ada@lab", "@") is "ada" and cutBefore("ada",
// "@") is "ada".
std::string cutBefore(std::string_view s, std::string_view sep) {
  auto at = s.find(sep);
  return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

// The UTC minute of an RFC 3339 time the service wrote, as text.
std::optional<std::string> rfc3339UTCMinute(std::string_view s) {
  auto t = base::ParseRFC3339Unix(s, base::RFC3339Reading::service);
  if (!t) return std::nullopt;
  // floorDiv rounds toward negative infinity, so times before 1970 fall into the earlier minute:
  // -30 s gives -30/60 = 0, minus 1 for the negative remainder, so -1 minute.
  auto floorDiv = [](std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
  std::int64_t minutes = floorDiv(t->seconds, 60);
  std::int64_t days = floorDiv(minutes, 1440);
  // inDay is always 0 to 1439: minutes -1 gives days -1 and inDay 1439, which is 23:59 on
  // 1969-12-31.
  std::int64_t inDay = minutes - days * 1440;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  // A negative year keeps its sign and is zero-padded to four digits; other years are padded to
  // four.
  std::string yearText = y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y);
  // Seconds are dropped and the offset applied: 2024-05-01T09:07:33+02:00 becomes 2024-05-01
  // 07:07Z.
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}Z", yearText, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), inDay / 60, inDay % 60);
}

// Empty items give an empty string, and the separator only goes between items.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<feedUpdate> parseFeedUpdate(std::string_view data) {
  auto j = readRecord(data);
  if (!j) return std::nullopt;
  feedUpdate u;
  // A null record gives an all-empty update, which handleUpdate still frames and delivers.
  if (j->is_null()) return u;
  auto st = base::ReadJsonFields(*j, {{"id", &u.id},
                                      {"project_name", &u.projectName},
                                      {"display_name", &u.displayName},
                                      {"author_name", &u.authorName},
                                      {"body", &u.body},
                                      {"health", &u.health},
                                      {"created_at", &u.createdAt},
                                      {"addressed", &u.addressed},
                                      {"addressed_known", &u.addressedKnown},
                                      {"author_kind", &u.authorKind}});
  // A field ReadJsonFields cannot read makes the whole event unreadable, and it is dropped.
  if (!st) return std::nullopt;
  return u;
}

std::optional<liveDocWakeFrame> parseLiveDocWake(std::string_view data) {
  auto j = readRecord(data);
  if (!j) return std::nullopt;
  liveDocWakeFrame f;
  // As with posts, null gives an empty frame; handleLiveDocWake then drops it for its empty doc
  // id.
  if (j->is_null()) return f;
  auto st = base::ReadJsonFields(*j, {{"doc_id", &f.docID},
                                      {"doc_name", &f.docName},
                                      {"author", &f.author},
                                      {"intent", &f.intent},
                                      {"body", &f.body},
                                      {"channel", &f.channel},
                                      {"targets", &f.targets}});
  if (!st) return std::nullopt;
  return f;
}

// Only an empty value falls back; blanks count as a value.
std::string orDefault(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

// Keeps what comes before the first "@" and then before " -- ", trims and lowercases, so
// "Tunnel-Designer@lab" gives "tunnel-designer"; it is the form used to compare handles.
std::string localPart(std::string_view name) {
  return base::ToLower(base::TrimSpace(cutBefore(cutBefore(name, "@"), " -- ")));
}

std::string channelAuthor(const feedUpdate& u) {
  // The author is authorName, else projectName, else "unknown"; a label that the cuts leave empty,
  // such as "@lab", also shows as "unknown". Case is kept here, unlike localPart.
  std::string label = orDefault(orDefault(u.authorName, u.projectName), "unknown");
  return orDefault(base::TrimSpace(cutBefore(cutBefore(label, "@"), " -- ")), "unknown");
}

bool frameTargetsSelf(const std::vector<std::string>& targets, std::string_view self) {
  std::string me = localPart(self);
  // An unknown self handle is never a target, so it cannot match an empty local part.
  if (me.empty()) return false;
  for (const auto& t : targets) {
    if (localPart(t) == me) return true;
  }
  return false;
}

std::string frameTimestamp(std::string_view createdAt) {
  if (auto t = rfc3339UTCMinute(createdAt)) return *t;
  // A time that cannot be parsed but has at least 16 bytes is shown as its first 16 bytes, with
  // the first T turned into a blank.
  if (createdAt.size() >= 16) {
    std::string head(createdAt.substr(0, 16));
    if (auto t = head.find('T'); t != std::string::npos) head[t] = ' ';
    // The cut may end inside a character.
    return base::ValidUTF8(head) + "Z";
  }
  // Shorter or missing times get this fixed placeholder, so the header keeps its shape.
  return "0000-00-00 00:00Z";
}

// Every value in a header line goes through FrameHeaderValue: the service's
// fields must not end the line or the bracket early and forge a second
// header naming another sender.
std::string frameChannelContent(std::string_view channel, const feedUpdate& u) {
  using namespace mention;
  const std::string author = FrameHeaderValue(channelAuthor(u));
  const std::string where = FrameHeaderValue(channel);
  std::string health;
  // Health is shown only when it is set and not "on_track".
  if (!u.health.empty() && u.health != "on_track") {
    health = fmt::format("{}{}", kFrameSep, FrameHeaderValue(u.health));
  }
  // Without known addressees the short header is used: author, channel, reply hint and health, but
  // no arrow, timestamp or re: part.
  if (!u.addressedKnown) {
    return fmt::format("{}{}{}#{}{}reply:post_channel{}]\n{}", kFrameHeaderStart, author, kFrameSep, where,
                       kFrameSep, health, u.body);
  }
  std::string to;
  // An empty addressee list that is known still gets no arrow.
  if (!u.addressed.empty()) {
    std::vector<std::string> addressed;
    for (const auto& a : u.addressed) addressed.push_back(FrameHeaderValue(a));
    to = fmt::format("{}{}", kFrameArrow, join(addressed, kFrameAddresseeSep));
  }
  std::string re;
  // re: appears only for posts by agents with ids of at least 8 bytes, using the first 8, so
  // "upd-0001-ops" becomes "re:upd-0001".
  if (u.authorKind == "agent" && u.id.size() >= 8) {
    re = fmt::format("{}re:{}", kFrameSep, FrameHeaderValue(std::string_view(u.id).substr(0, 8)));
  }
  // The timestamp is cleaned too, because its fallback copies service text; the body goes after
  // the line break as it is.
  return fmt::format("{}{}{}{}#{}{}{}{}reply:post_channel{}{}]\n{}", kFrameHeaderStart, author, to, kFrameSep, where,
                     kFrameSep, FrameHeaderValue(frameTimestamp(u.createdAt)), kFrameSep, re, health, u.body);
}

std::string frameLiveDocWake(const liveDocWakeFrame& f) {
  using mention::FrameHeaderValue;
  // The author is reduced to its local part, and a doc without a name is shown as "untitled".
  return fmt::format(
      "[live-doc edit · from: @{} · doc id: {} ({}) · reply:live_doc.contribute — respond in the doc, not the "
      "channel]\n{}",
      FrameHeaderValue(localPart(f.author)), FrameHeaderValue(f.docID),
      FrameHeaderValue(orDefault(f.docName, "untitled")), f.body);
}

// Meta carries the raw service values, not the header-cleaned ones; a missing health reads
// "on_track" and created_at may be empty.
notifyMap channelPostMeta(std::string_view channel, const feedUpdate& u) {
  return {{"update_id", u.id},
          {"tag", std::string(channel)},
          {"created_at", u.createdAt},
          {"health", orDefault(u.health, "on_track")}};
}

notifyMap liveDocWakeMeta(std::string_view channel, const liveDocWakeFrame& f) {
  return {{"kind", "live_doc_wake"},
          {"doc_id", f.docID},
          {"doc_name", f.docName},
          {"tag", std::string(channel)},
          {"intent", f.intent}};
}

// Blanks around the id are ignored; an id that is not decimal gives nullopt, and the event is then
// handled without deduplication or any move of lastSeq.
std::optional<std::int64_t> parseSeq(std::string_view id) { return base::ParseDecimal(base::TrimSpaceView(id)); }

// ---- the manager's event handling

bool feedManager::recordSeen(const streamPtr& s, std::int64_t seq) {
  std::lock_guard g(mu_);
  auto& seen = s->seen;
  // A sequence already seen returns false, and dispatch drops the replayed event.
  if (!seen.insert(seq).second) return false;
  if (seen.size() > kSeenPruneAbove) {
    // Far below the newest: a replay that old is not expected any more.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The floor is clamped to the lowest int64 so that subtracting kSeenKeepBelow from a very
    // small seq cannot overflow.
    std::int64_t floor = seq < lowest + kSeenKeepBelow ? lowest : seq - kSeenKeepBelow;
    seen.erase(seen.begin(), seen.lower_bound(floor));
  }
  // Sequences that do not rise (or jump about) defeat the pruning: the
  // smallest go first.
  while (seen.size() > kSeenCap) seen.erase(seen.begin());
  return true;
}

void feedManager::moveLastSeq(const streamPtr& s, std::int64_t seq) {
  std::lock_guard g(mu_);
  // lastSeq only moves forward; an older event arriving late leaves it as it is.
  if (seq > s->lastSeq) s->lastSeq = seq;
}

void feedManager::deliver(const std::string& content, const notifyMap& meta) {
  // A failing notify_ is logged and swallowed, so one bad notification neither ends the feed
  // reader nor stops the lastSeq update that follows.
  try {
    notify_(content, meta);
  } catch (const std::exception& e) {
    log_.Printf("feed: notification failed: {}", base::LogValue(e.what()));
  } catch (...) {
    log_.Print("feed: notification failed");
  }
}

void feedManager::dispatch(const streamPtr& s, const std::string& event, const std::string& data,
                           const std::string& id) {
  if (event == "gap") {
    // A gap is only logged; it is not deduplicated and does not move lastSeq.
    log_.Printf("gap on {}: {} (events trimmed before replay)", s->channel, base::LogValue(data));
    return;
  }
  // Any other event type is dropped quietly, as is an event missing data or an id.
  if (event != "update" && event != "live_doc_wake") return;
  if (data.empty() || id.empty()) return;
  auto seq = parseSeq(id);
  // Deduplication happens before parsing, so an unreadable event still uses up its sequence
  // number.
  if (seq && !recordSeen(s, *seq)) return;
  if (event == "update") {
    handleUpdate(s, data, seq);
  } else {
    handleLiveDocWake(s, data, seq);
  }
}

void feedManager::handleUpdate(const streamPtr& s, const std::string& data, std::optional<std::int64_t> seq) {
  auto u = parseFeedUpdate(data);
  // An unreadable post is dropped without moving lastSeq.
  if (!u) return;
  std::string frame = frameChannelContent(s->channel, *u);
  std::string self = selfHandle();
  // The agent's own post loses its frame, but its bundle is still flushed and may still be
  // delivered alone.
  if (!self.empty() && localPart(channelAuthor(*u)) == localPart(self)) frame.clear();
  // Every decoded post carries the bundle, the agent's own included. The
  // flush has a deadline of its own: once the service has flushed a bundle,
  // a leave meanwhile must not drop it.
  std::string bundle = flushAmbientBundle(life_, s->channel, u->id);
  std::string content = frame;
  // The bundle comes first, with a blank line between it and the frame.
  if (!bundle.empty()) content = frame.empty() ? bundle : bundle + "\n\n" + frame;
  if (!content.empty()) deliver(content, channelPostMeta(s->channel, *u));
  // lastSeq moves even when nothing was delivered, as for the agent's own post without a bundle.
  if (seq) moveLastSeq(s, *seq);
}

void feedManager::handleLiveDocWake(const streamPtr& s, const std::string& data, std::optional<std::int64_t> seq) {
  auto f = parseLiveDocWake(data);
  // A record without a doc id is dropped without moving lastSeq.
  if (!f || f->docID.empty()) return;
  std::string self = selfHandle();
  bool own = !self.empty() && localPart(f->author) == localPart(self);
  // A notice with targets that leave out this agent belongs elsewhere; without targets, or with an
  // unknown self, it is shown.
  bool elsewhere = !self.empty() && !f->targets.empty() && !frameTargetsSelf(f->targets, self);
  if (!own && !elsewhere) deliver(frameLiveDocWake(*f), liveDocWakeMeta(s->channel, *f));
  if (seq) moveLastSeq(s, *seq);
}

std::string feedManager::flushAmbientBundle(const base::Context& ctx, const std::string& channel,
                                            const std::string& updateID) {
  std::string bearer = getToken_();
  // With no bearer there is no request, and the post goes out without a bundle.
  if (bearer.empty()) return "";
  base::HttpRequest req =
      base::RestRequest("POST", base_ + "/api/ambient/flush", bearer,
                        base::DumpJsonHTMLSafe(base::Json{{"carrier_update_id", updateID}, {"tag", channel}}));
  // The response body is capped at the feed's line limit.
  req.maxBody = kFeedMaxLine;
  auto r = base::RestClient(ambientFlushTimeout).Do(ctx, std::move(req));
  // A transport failure or any status outside 200 to 299 yields no bundle instead of an error, so
  // the post is still delivered.
  if (!r || r->status < 200 || r->status > 299) return "";
  auto j = base::ParseJsonObject(base::ValidUTF8(r->body));
  std::string bundle;
  // A body that is not an object, or a bundle field that cannot be read, also yields no bundle.
  if (!j || !base::ReadJsonFields(*j, {{"bundle", &bundle}})) return "";
  return bundle;
}

}  // namespace vostrel::proxy
