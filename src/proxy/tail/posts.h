// What the transcript tail tells the service: one turn event per frame while
// a direct-message thread is active, a debounced worker summary of the
// latest frame, queue receipts and skill usages. Also the narration summary
// that worker summaries show for thinking and written output: folded,
// redacted and cut, so that a secret the agent reads or writes in its
// narration does not leave the box.
//
// The tail's loop builds every post (bodies are copied, the bearer is taken
// when the post is made) and hands it to a small fixed set of workers, one
// per endpoint, so a backlog of transcript lines never starts more threads
// and each endpoint sees its posts in the order they were made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "proxy/tail/tail.h"

namespace vostrel::proxy::tail {

// --- Text helpers.

// Every run of white space (space, tab, line end, form feed) as one space.
std::string collapseWhitespace(std::string_view text);
// Bearer credentials, JWT-shaped words, vendor tokens, private-key blocks,
// values of upper-case assignments, URL passwords and long opaque runs
// replaced by "‹redacted›" (names, schemes and "Bearer" stay).
//
// A narration is display text: control bytes and terminal escape sequences
// (CSI, OSC and the rest, whole) are dropped before any rule runs, so the
// rules read what a reader is shown and no arrangement of them can join,
// split or hide a secret: where one was dropped between two characters the
// text reads on (a secret it split is found whole) and a word may also begin
// there (a secret it glued to the word before is found too). Tab, line feed,
// vertical tab, form feed and carriage return are white space, not dropped.
// A text with more than base::kMaxJoinedWordStarts places where a drop
// joined two characters comes out as "‹redacted›" alone.
std::string redactSecrets(std::string_view text);
// The summary of a thinking or text block: control bytes and escape
// sequences dropped and white space folded as redactSecrets reads them,
// empty for system reminders, command echoes and skill preambles, redacted,
// cut to 280 characters.
std::string narrationSummary(std::string_view text);
// False when a built-in redaction pattern does not compile.
bool redactionPatternsCompiled();

inline constexpr std::size_t kNarrationMax = 280;
inline constexpr std::size_t kWorkerSummaryMax = 200;

// --- Bodies.

// The worker summary waiting for its flush.
struct workerPending {
  std::string kind;
  std::string summary;  // cut to 200 characters
  std::int64_t turnSeq = 0;
  std::string ts;
  std::vector<std::string> channels;  // used during the turn, or none
};

// {"thread_id","turn_id","turn_seq","kind","payload","summary","ts","degraded"},
// the payload (the transcript line) embedded as JSON, the last three only
// when set.
std::string turnEventBody(const std::string& threadID, const parsedFrame& frame);
// Keys in alphabetical order; channels and session_id only when set.
std::string workerEventBody(const workerPending& work, const std::string& sessionID);
std::string receiptBody(const std::string& kind, const std::string& updateID);
std::string skillUsageBody(const std::string& name, const std::string& scope);

// --- The workers.

// Lanes of jobs, each run by one worker of its own (a task started with the
// lane's first job), one job at a time in the order queued. A lane holds at
// most `waiting` jobs and `waitingBytes` of their bodies; past that its
// oldest waiting jobs are dropped (a job larger than the byte budget still
// waits alone), with one log line each time a lane starts dropping. A job
// that throws is logged; its lane goes on with the next. The workers'
// contexts derive from root: its cancel ends them as stop does.
class postLanes {
 public:
  struct limits {
    std::size_t waiting = 256;
    std::size_t waitingBytes = std::size_t{32} << 20;
  };
  postLanes(std::vector<std::string> names, limits lim, const base::Context& root = base::Context::Background());
  // stop().
  ~postLanes();
  postLanes(const postLanes&) = delete;
  postLanes& operator=(const postLanes&) = delete;

  using job = std::function<void(const base::Context& ctx)>;
  // Queues fn behind the lane's earlier jobs; after stop or the root's
  // cancel it is dropped.
  void push(std::size_t lane, std::size_t bytes, job fn);
  // Drops the waiting jobs, cancels the context of the running ones and
  // waits for every worker to end. Safe to call more than once, and from a
  // job: a worker does not wait for itself (it ends once its job returns,
  // and a later stop or the lanes' end joins it), nor for another worker
  // that is stopping the lanes at the same time.
  void stop();
  // Waits until no job waits or runs; false when limit passed first.
  bool waitIdle(std::chrono::milliseconds limit) const;
  // Workers started and not yet joined.
  std::size_t workers() const;
  // Jobs dropped because their lane was full.
  std::size_t dropped() const;

 private:
  struct queued {
    std::size_t bytes = 0;
    job fn;
  };
  struct lane {
    std::string name;
    std::deque<queued> waiting;
    std::size_t bytes = 0;
    bool running = false;
    bool dropping = false;  // since the lane last ran empty
    bool stopping = false;  // its worker is stopping the lanes
    std::thread::id thread;  // its worker's, once running
    // The worker's owner, one task; its end joins the worker.
    std::unique_ptr<base::TaskSet> worker;
  };
  void work(std::size_t index, const base::Context& ctx);

  const limits lim_;
  const base::Context life_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::size_t dropped_ = 0;
  std::vector<lane> lanes_;
};

// --- The tail's posts.

class tailPosts final : public tailSink {
 public:
  enum endpoint : std::size_t { turnEvents, workerEvents, receipts, skillUsages };
  // A post as the loop made it: where, what, under which bearer.
  struct post {
    endpoint to;
    std::string url;
    std::string body;
    std::string token;
    bool retried = false;  // up to three attempts, failures logged
  };

  // base: the service's address; token: the bearer, read when a post is
  // made; debug: log each receipt; root: the workers' contexts derive from it.
  tailPosts(std::string base, std::function<std::string()> token, bool debug = false, postLanes::limits lim = {},
            const base::Context& root = base::Context::Background());
  ~tailPosts() override;
  tailPosts(const tailPosts&) = delete;
  tailPosts& operator=(const tailPosts&) = delete;

  // The window of worker summaries: the one posted is the last buffered
  // within this long of the first.
  std::chrono::milliseconds workerWindow{600};
  // Where made posts go: the workers (turn events and worker summaries
  // retried, receipts and skill usages sent once). Tests replace it.
  std::function<void(post)> submit;

  // --- The sink: the tail's loop thread only.
  // The narration summary below.
  std::string narrationSummary(std::string_view text) override;
  // Keeps the frame as the pending worker summary, with the channels used
  // during the turn (else the last one used); the first of a window arms
  // the flush.
  void workerFrame(const parsedFrame& frame, const std::set<std::string>& touched, const std::string& lastTouched,
                   Clock::time_point now) override;
  // Posts the pending worker summary, unless it repeats the last one posted.
  void flushWorker(const std::string& sessionID) override;
  // When the armed flush is due; nullopt while none is armed.
  std::optional<Clock::time_point> workerFlushDue() const override { return flushDue_; }
  // Another transcript is followed: its first summary is always posted.
  void fileSwitched() override { lastWorkSig_.clear(); }
  void turnEvent(const std::string& threadID, const parsedFrame& frame) override;
  // kind: "delivered" or "read".
  void receipt(const std::string& updateID, const std::string& kind) override;
  void skillUsage(const std::string& name, const std::string& scope) override;

  // The workers (tests wait on them).
  postLanes& lanes() { return lanes_; }
  // Ends the workers: waiting posts are dropped, those in flight abandoned.
  void stop() { lanes_.stop(); }

 private:
  std::string token() const;
  void fire(endpoint to, std::string url, std::string body, bool retried);
  void send(post p);

  const std::string base_;
  const std::function<std::string()> token_;
  const bool debug_;
  postLanes lanes_;
  std::optional<workerPending> pendingWork_;
  std::optional<Clock::time_point> flushDue_;
  std::string lastWorkSig_;
};

// Makes the posts of tail, with its service address, bearer and debug
// setting, as its sink, their workers under root; call before the tail
// starts. The tail keeps the posts alive.
std::shared_ptr<tailPosts> installPosts(turnEventTail& tail, const base::Context& root = base::Context::Background());

}  // namespace vostrel::proxy::tail
