// The DM inbox: the proxy's one subscription to the service's per-agent
// inbox stream (GET /api/brint/<handle>/inbox/sse), which carries direct
// messages, mail announcements and document notices. It keeps the stream
// open for the handle the proxy serves, resumes after the last event it read
// through a cursor file per handle, tells the service which channel seats the
// proxy occupies, reconnects at once when they change, and drops a
// connection that stays silent too long. Each `dm` event is rendered into a
// channel notification and acknowledged (dm_events.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sse.h"
#include "base/log.h"
#include "base/tasks.h"
#include "proxy/gate.h"

namespace vostrel::proxy {

// Timings, namespace-level so tests can shorten them.
// A connection with no line (comments and blank lines count) for this long
// is dropped: VOSTREL_DM_READ_DEADLINE_MS (loadSettings), default 60s.
inline constexpr std::chrono::milliseconds kDMReadDeadline{60000};
extern std::chrono::milliseconds dmReadDeadline;
// Between the last seat change and the reconnect that announces the seats.
extern std::chrono::milliseconds rebindDebounce;
// Reconnect delay: the first wait, doubling up to the cap.
extern std::chrono::milliseconds dmReconnectFirst;
extern std::chrono::milliseconds dmReconnectMax;

// The longest line the inbox stream may send.
inline constexpr std::size_t kDMMaxLine = 4 << 20;
// The most data one event may carry, its lines joined: a longer event is
// skipped and the stream goes on.
inline constexpr std::size_t kDMMaxData = 4 << 20;

// Seats as log lines show them: "[a b]".
std::string seatList(const std::vector<std::string>& seats);

// A handle the inbox may serve: it becomes a file name and a URL path segment.
bool validInboxHandle(std::string_view handle);

// The ids of the last `max` handled events, oldest dropped first. An id
// whose acknowledgement failed also remembers what to send again when the
// service hands the same event back.
class dmDedup {
 public:
  struct pendingAck {
    bool mail = false;    // mail acknowledgement (by reference), else inbox
    std::string mailRef;  // for mail
  };

  explicit dmDedup(std::size_t max = 1024) : max_(max) {}
  bool has(const std::string& id) const;
  void add(const std::string& id);
  // Records that the acknowledgement of a held id did not go through.
  void ackFailed(const std::string& id, pendingAck ack);
  // The failed acknowledgement of id, removed from the set; nullopt when none.
  std::optional<pendingAck> takeFailedAck(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  const std::size_t max_;
  std::unordered_map<std::string, std::optional<pendingAck>> set_;
  std::deque<std::string> order_;
};

// One `dm` event's record; absent keys read as empty or 0.
struct dmEvent {
  std::string MsgID{};
  std::string ThreadID{};
  std::string SenderHandle{};
  std::string Body{};
  std::string Kind{};
  std::string DocID{};
  std::string Channel{};
  std::string CommentID{};
  std::string EventID{};
  std::string MailRef{};
  std::int64_t Unread = 0;
  std::string Announce{};
};

// Reads one event's data; nullopt when it is not JSON of that record (a
// value of the wrong type included). Bytes that are not UTF-8 read as U+FFFD.
std::optional<dmEvent> parseDMEvent(std::string_view data);

// The texts handed to the agent. Each is one header line (the direct
// message's body follows it); the values shown in it are cleaned as the
// channel frames' header values are.
std::string brintInjectFormat(std::string_view sender, std::string_view thread, std::string_view body);
std::string liveDocWakeFormat(std::string_view docID, std::string_view channel);
std::string docCommentWakeFormat(std::string_view docID, std::string_view commentID);
std::string mailDefaultAnnounce(std::string_view channel);

bool isValidSenderHandle(std::string_view handle);
// The body without control bytes, and why it is refused (empty: accepted).
struct sanitizedBody {
  std::string body;
  std::string reason;
};
sanitizedBody sanitizeDMBody(std::string_view body);

class dmInbox {
 public:
  using tokenFn = std::function<std::string()>;

  struct options {
    // Stream tasks derive from it: its end stops them.
    base::Context root = base::Context::Background();
    // Root of the inbox directory instead of the user's home.
    std::string homeDir{};
    // Whether the .proxy-active file is kept.
    bool lockfile = true;
  };
  // Seats start from BRINT_CHANNEL.
  dmInbox(std::string base, tokenFn getToken, feedNotify notify, options opts);
  dmInbox(std::string base, tokenFn getToken, feedNotify notify)
      : dmInbox(std::move(base), std::move(getToken), std::move(notify), options{}) {}
  // Stops the stream task and the rebind timer.
  ~dmInbox();
  dmInbox(const dmInbox&) = delete;
  dmInbox& operator=(const dmInbox&) = delete;

  // Serves handle: a no-op for an empty handle or the handle already
  // streaming; otherwise the running task (if any) is stopped first. A
  // handle that is not an agent handle is refused, and the running task is
  // stopped all the same: it served an identity the proxy no longer answers
  // as. Returns whether the inbox now serves handle.
  bool start(const std::string& handle);
  // Ends the stream task and removes the lockfile of the handle it served.
  void stop();

  void addSeat(const std::string& channel);
  void removeSeat(const std::string& channel);
  std::vector<std::string> currentSeats() const;
  bool occupiesSeat(const std::string& channel) const;

  void setActiveThread(std::string id);
  // Thread of the last plain direct message delivered; the transcript tail's source.
  std::string activeDMThreadID() const;

  // The handle last started (kept after stop), and its cursor.
  std::string handle() const;
  std::int64_t cursor() const;
  // The rebind timer's action: drops the connection in progress so that
  // the next one carries the current seats. Public for tests.
  void rebindNow();

  // The inbox directory (~/.brint/dm-inbox); empty when there is no home.
  std::string brintDir() const;
  std::string cursorPath(const std::string& handle) const;
  std::string lockfilePath(const std::string& handle) const;

  // Event handling (dm_events.cpp): true when a notification was handed over.
  bool handleDM(const base::Context& ctx, const std::string& handle, std::string_view data);

 private:
  struct runResult {
    bool delivered = false;
    std::optional<base::Error> err;
  };
  void stopLocked();
  void run(const base::Context& task, const std::string& handle);
  runResult runStream(const base::Context& task, const std::string& handle);
  // What one event means; true when a notification was handed over.
  bool onEvent(const base::Context& conn, const std::string& handle, const base::SseEvent& e);
  void scheduleRebind();
  bool takeRebindPending();
  void timerLoop(const base::Context& ctx);
  std::int64_t loadCursor(const std::string& handle) const;
  void advanceCursor(const std::string& handle, std::int64_t id);
  void saveCursor(const std::string& handle, std::int64_t id);
  void writeLockfile(const std::string& handle);
  void removeLockfile(const std::string& handle);

  // dm_events.cpp
  bool handleLiveDocWake(const base::Context& ctx, const std::string& handle, const dmEvent& ev);
  bool handleDocCommentWake(const base::Context& ctx, const std::string& handle, const dmEvent& ev);
  bool handleMailAnnounce(const base::Context& ctx, const std::string& handle, const dmEvent& ev);
  // Hands one notification to the gate; a failure there stays there.
  void deliver(const std::string& content, std::map<std::string, std::string> meta);
  // Marks msgID handled and acknowledges it on the inbox endpoint.
  void handledAndAcked(const base::Context& ctx, const std::string& handle, const std::string& msgID);
  bool postAck(const base::Context& ctx, const std::string& handle, const std::string& msgID);
  bool postMailAck(const base::Context& ctx, const std::string& handle, const std::string& mailRef);
  // One POST of {key: value}; true when the service took it (2xx).
  bool sendAck(const base::Context& ctx, const std::string& handle, std::string_view what, const std::string& path,
               const char* key, const std::string& value);

  const std::string base_;
  const tokenFn getToken_;
  const feedNotify notify_;
  const base::Context root_;
  const std::string homeDir_;
  const bool lockfile_;
  dmDedup acked_;
  base::Logger log_{"[vostrel-proxy] ", false};

  // Serialises whole start/stop calls, so two callers never leave two tasks.
  std::mutex startMu_;

  mutable std::mutex mu_;
  std::vector<std::string> seats_;
  std::string handle_;
  std::optional<base::Context> cancel_;  // the running task's
  std::unique_ptr<base::TaskSet> task_;  // the running subscription's, one task
  std::string activeThread_;
  std::int64_t cursor_ = 0;
  std::optional<base::Context> streamCancel_;  // the connection in progress
  bool rebindPending_ = false;
  // The rebind timer: one thread that waits for the due time.
  std::optional<std::chrono::steady_clock::time_point> rebindDue_;
  bool closing_ = false;
  std::condition_variable timerCv_;
  std::unique_ptr<base::TaskSet> timer_;
};

}  // namespace vostrel::proxy
