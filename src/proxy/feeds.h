// Channel feeds: one server-sent-events subscription to the service's feed of
// every channel the agent has joined (GET /feed/<channel>/sse). Each post and
// live-document notice that arrives becomes a channel notification for the
// agent (feed_events.cpp). The manager starts and stops one task per channel,
// reconnects a dropped stream after a pause and a re-join, resumes after the
// last event it handled, drops repeats, and keeps the agent's own posts from
// being echoed back to it. The presence lease reads the joined channels here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "proxy/gate.h"

namespace vostrel::proxy {

// Timings, namespace-level so tests can shorten them.
// A connection with no line for this long (blank and comment lines count) is
// dropped; also the longest wait for a connection's headers:
// VOSTREL_FEED_READ_DEADLINE_MS (loadSettings), default 1m15s.
inline constexpr std::chrono::milliseconds kFeedReadDeadline{75000};
extern std::chrono::milliseconds feedReadDeadline;
// Between the end of a connection and the re-join that precedes the next.
extern std::chrono::milliseconds feedReconnectDelay;
// The re-join request's own deadline.
extern std::chrono::milliseconds feedRejoinTimeout;
// The ambient-bundle request's own deadline.
extern std::chrono::milliseconds ambientFlushTimeout;

// The longest line a feed may send.
inline constexpr std::size_t kFeedMaxLine = 4 << 20;
// Past this many remembered sequences a channel forgets the ones far below
// the newest; the hard cap holds whatever order the sequences come in.
inline constexpr std::size_t kSeenPruneAbove = 500;
inline constexpr std::int64_t kSeenKeepBelow = 400;
inline constexpr std::size_t kSeenCap = 1024;

// The data of an `update` event (a channel post); absent keys read empty.
struct feedUpdate {
  std::string id;
  std::string projectName;
  std::string displayName;  // not shown
  std::string authorName;
  std::string body;
  std::string health;
  std::string createdAt;
  std::vector<std::string> addressed;
  bool addressedKnown = false;
  std::string authorKind;
};

// The data of a `live_doc_wake` event.
struct liveDocWakeFrame {
  std::string docID;
  std::string docName;
  std::string author;
  std::string intent;
  std::string body;
  std::string channel;  // not used: the feed's own channel is
  std::vector<std::string> targets;
};

// nullopt when data is not JSON of that record (a value of the wrong type
// included); JSON null is the empty record. Bytes that are not UTF-8 read as
// U+FFFD.
std::optional<feedUpdate> parseFeedUpdate(std::string_view data);
std::optional<liveDocWakeFrame> parseLiveDocWake(std::string_view data);

// The notification texts (mention/frame_header.h has the header's grammar).
std::string frameChannelContent(std::string_view channel, const feedUpdate& u);
std::string frameLiveDocWake(const liveDocWakeFrame& f);
// The header's time: "2006-01-02 15:04Z" in UTC for an RFC 3339 time, else
// the first 16 bytes with a blank for the first "T" and a "Z", else zeros.
std::string frameTimestamp(std::string_view createdAt);
// The post's author as the header shows it; "unknown" when there is none.
std::string channelAuthor(const feedUpdate& u);
// A handle's comparable form: before "@" and " -- ", trimmed, lower case.
std::string localPart(std::string_view name);
bool frameTargetsSelf(const std::vector<std::string>& targets, std::string_view self);
std::string orDefault(std::string_view value, std::string_view fallback);
// An event id as a sequence: the trimmed text as a decimal integer.
std::optional<std::int64_t> parseSeq(std::string_view id);

using notifyMap = std::map<std::string, std::string>;
notifyMap channelPostMeta(std::string_view channel, const feedUpdate& u);
notifyMap liveDocWakeMeta(std::string_view channel, const liveDocWakeFrame& f);

class feedManager {
 public:
  using tokenFn = std::function<std::string()>;

  struct options {
    // Stream tasks derive from it: its end stops them.
    base::Context root = base::Context::Background();
  };

  feedManager(std::string base, tokenFn getToken, feedNotify notify, options opts);
  feedManager(std::string base, tokenFn getToken, feedNotify notify)
      : feedManager(std::move(base), std::move(getToken), std::move(notify), options{}) {}
  // Stops every stream task and waits for them.
  ~feedManager();
  feedManager(const feedManager&) = delete;
  feedManager& operator=(const feedManager&) = delete;

  // The agent's handle, set by set_identity: its own posts are not shown to it.
  void bindSelfHandle(std::string handle);
  // Starts the channel's stream task unless one runs. An empty name is
  // ignored; a name that is not a channel name is refused with a log line.
  void subscribe(const std::string& channel);
  // Stops the channel's task; the next subscription starts afresh.
  void unsubscribe(const std::string& channel);
  bool isSubscribed(const std::string& channel) const;
  // The subscribed channels, in no particular order.
  std::vector<std::string> joinedChannels() const;
  // Asks the service to (re)admit the agent to the channel; the outcome is
  // learnt from the next connection only. Skipped without a bearer.
  void rejoin(const base::Context& ctx, const std::string& channel);

  // The highest sequence handled on the channel's current subscription.
  std::int64_t lastSeq(const std::string& channel) const;

 private:
  // One subscription: its task's context and its own sequence state, which
  // no later subscription of the same channel ever sees.
  struct feedStream {
    feedStream(std::string ch, base::Context c) : channel(std::move(ch)), ctx(std::move(c)) {}
    const std::string channel;
    const base::Context ctx;
    std::int64_t lastSeq = 0;
    std::set<std::int64_t> seen;
  };
  using streamPtr = std::shared_ptr<feedStream>;

  void run(const streamPtr& s);
  void connectOnce(const streamPtr& s);
  bool current(const streamPtr& s) const;
  // feed_events.cpp
  void dispatch(const streamPtr& s, const std::string& event, const std::string& data, const std::string& id);
  void handleUpdate(const streamPtr& s, const std::string& data, std::optional<std::int64_t> seq);
  void handleLiveDocWake(const streamPtr& s, const std::string& data, std::optional<std::int64_t> seq);
  // Whether seq is new on the subscription (and now remembered).
  bool recordSeen(const streamPtr& s, std::int64_t seq);
  void moveLastSeq(const streamPtr& s, std::int64_t seq);
  std::string selfHandle() const;
  std::string flushAmbientBundle(const base::Context& ctx, const std::string& channel, const std::string& updateID);
  void deliver(const std::string& content, const notifyMap& meta);

  const std::string base_;
  const tokenFn getToken_;
  const feedNotify notify_;
  // Cancelled by the destructor: ends every task.
  const base::Context life_;
  base::Logger log_{"[vostrel-proxy] ", false};

  mutable std::mutex mu_;
  std::map<std::string, streamPtr> streams_;
  std::string selfHandle_;

  base::TaskSet tasks_;  // last: joined before the rest goes
};

}  // namespace vostrel::proxy
