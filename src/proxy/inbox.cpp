// The DM inbox's stream task, cursor, lockfile and seats.
#include "proxy/inbox.h"

#include <unistd.h>

#include <algorithm>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/rest.h"
#include "base/strings.h"
#include "base/subscription.h"
#include "spawn/session.h"

namespace vostrel::proxy {

// dmReadDeadline is both the request timeout and the idle limit of each connection; the other
// three pace rebinding and reconnecting.
std::chrono::milliseconds dmReadDeadline = kDMReadDeadline;
std::chrono::milliseconds rebindDebounce{750};
std::chrono::milliseconds dmReconnectFirst{1000};
std::chrono::milliseconds dmReconnectMax{30000};

bool validInboxHandle(std::string_view handle) {
  // The first character is a lowercase letter or digit, followed by up to 63 of lowercase, digits,
  // dot, underscore or hyphen. So there is no slash, no leading dot and at most 64 characters;
  // "Bob" fails.
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,63}$");
  return RE2::FullMatch(handle, re);
}

// ---- handled-event set

bool dmDedup::has(const std::string& id) const {
  std::lock_guard g(mu_);
  return set_.contains(id);
}

void dmDedup::add(const std::string& id) {
  std::lock_guard g(mu_);
  // A repeated id keeps its first place in the order and any failed ack it carries.
  if (set_.contains(id)) return;
  set_.emplace(id, std::nullopt);
  order_.push_back(id);
  // Oldest entries are evicted first. With max 1024, the 1025th distinct add drops the first id,
  // which is then no longer seen as handled.
  while (order_.size() > max_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

void dmDedup::ackFailed(const std::string& id, pendingAck ack) {
  std::lock_guard g(mu_);
  // An id not held, including one already evicted, is ignored.
  if (auto it = set_.find(id); it != set_.end()) it->second = std::move(ack);
}

std::optional<dmDedup::pendingAck> dmDedup::takeFailedAck(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = set_.find(id);
  if (it == set_.end() || !it->second) return std::nullopt;
  auto ack = std::move(it->second);
  // The id stays in the set without a pending ack, so has() is still true afterwards.
  it->second.reset();
  return ack;
}

std::size_t dmDedup::size() const {
  std::lock_guard g(mu_);
  return order_.size();
}

// ---- construction, start and stop

std::string seatList(const std::vector<std::string>& seats) {
  // {a, b} gives "[a b]", and no seats gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < seats.size(); ++i) {
    if (i > 0) out += ' ';
    out += seats[i];
  }
  return out + "]";
}

namespace {

// A seat reaches a query string and log lines: only channel names are taken.
bool acceptSeat(const base::Logger& log, const std::string& channel) {
  if (spawn::ValidChannelName(channel)) return true;
  log.Printf("dm-inbox: seat refused: {} — not a channel name", base::Quote(base::TruncateUTF8(channel, 128)));
  return false;
}

}  // namespace

dmInbox::dmInbox(std::string base, tokenFn getToken, feedNotify notify, options opts)
    : base_(std::move(base)),
      getToken_(std::move(getToken)),
      notify_(std::move(notify)),
      root_(std::move(opts.root)),
      homeDir_(std::move(opts.homeDir)),
      lockfile_(opts.lockfile) {
  // BRINT_CHANNEL, trimmed, becomes the first seat if it is a channel name. The timer task starts
  // here and runs until the destructor or a root cancel.
  std::string initial = base::TrimSpace(base::Getenv("BRINT_CHANNEL"));
  if (!initial.empty() && acceptSeat(log_, initial)) seats_.push_back(initial);
  timer_ = std::make_unique<base::TaskSet>(root_, log_);
  timer_->SpawnUntilStop("dm-inbox rebind timer", [this](const base::Context& ctx) { timerLoop(ctx); });
}

dmInbox::~dmInbox() {
  {
    std::lock_guard g(mu_);
    // closing_ is set under mu_ before the notify, so a timer loop waiting on timerCv_ wakes,
    // rechecks closing_ and returns.
    closing_ = true;
  }
  timerCv_.notify_all();
  timer_.reset();
  stop();
}

bool dmInbox::start(const std::string& handle) {
  // An empty handle returns false without touching the running task.
  if (handle.empty()) return false;
  if (!validInboxHandle(handle)) {
    // Called before startMu_ is taken, because stop() locks startMu_ itself and std::mutex is not
    // recursive.
    stop();
    log_.Printf("dm-inbox: refusing handle {} — not an agent handle, subscriber not started",
                base::LogValue(handle));
    return false;
  }
  std::lock_guard whole(startMu_);
  {
    std::lock_guard g(mu_);
    // cancel_ is cleared by stopLocked, so after a stop the same handle starts again.
    if (handle == handle_ && cancel_) return true;
  }
  // Cancels the old task and removes its handle's lockfile before the new handle's cursor is
  // loaded.
  stopLocked();
  auto set = std::make_unique<base::TaskSet>(root_, log_);
  base::Context task = set->context();
  // Read from disk on every start, so a restart resumes from the last saved id.
  std::int64_t cur = loadCursor(handle);
  {
    std::lock_guard g(mu_);
    handle_ = handle;
    cancel_ = task;
    cursor_ = cur;
  }
  log_.Printf("dm-inbox subscribed: {} (cursor={})", handle, cur);
  task_ = std::move(set);
  // The task captures its own Context and handle by value, so it keeps serving that handle
  // regardless of later changes to handle_.
  task_->SpawnUntilStop("dm-inbox", [this, task, handle](const base::Context&) { run(task, handle); });
  return true;
}

void dmInbox::stop() {
  std::lock_guard whole(startMu_);
  stopLocked();
}

void dmInbox::stopLocked() {
  // cancel_ is swapped out under mu_, but the cancel and the task reset run outside it, since the
  // stream task's own steps lock mu_.
  std::optional<base::Context> cancel;
  std::string handle;
  {
    std::lock_guard g(mu_);
    cancel.swap(cancel_);
    handle = handle_;
  }
  if (cancel) cancel->Cancel();
  task_.reset();
  // handle_ is left in place; only the lockfile goes.
  if (!handle.empty()) removeLockfile(handle);
}

std::string dmInbox::handle() const {
  std::lock_guard g(mu_);
  return handle_;
}

std::int64_t dmInbox::cursor() const {
  std::lock_guard g(mu_);
  return cursor_;
}

void dmInbox::setActiveThread(std::string id) {
  std::lock_guard g(mu_);
  activeThread_ = std::move(id);
}

std::string dmInbox::activeDMThreadID() const {
  std::lock_guard g(mu_);
  return activeThread_;
}

// ---- the connection loop

void dmInbox::run(const base::Context& task, const std::string& handle) {
  // delay grows across fruitless connections, and a connection that delivered anything restarts
  // the wait at dmReconnectFirst.
  auto delay = dmReconnectFirst;
  base::KeepSubscribed(task, [&]() -> std::optional<base::Duration> {
    runResult r = runStream(task, handle);
    // A cancelled task ends the loop with no retry.
    if (task.Done()) return std::nullopt;
    // A rebind cancelled the connection on purpose: reconnect at once, with delay left unchanged.
    if (takeRebindPending()) return base::Duration::zero();
    auto wait = r.delivered ? dmReconnectFirst : delay;
    if (r.err) {
      log_.Printf("dm-inbox[{}]: stream error, reconnecting in {}: {}", handle, base::FormatDuration(wait),
                  base::LogValue(r.err->What()));
    }
    // With the defaults, waits of 1, 2, 4, 8, 16, 30, 30 s follow while nothing is delivered,
    // since 16 s doubled is capped at 30 s.
    delay = std::min(wait * 2, dmReconnectMax);
    return wait;
  });
}

dmInbox::runResult dmInbox::runStream(const base::Context& task, const std::string& handle) {
  runResult res;
  // No token counts as a stream error, so backoff applies until one appears.
  std::string bearer = getToken_();
  if (bearer.empty()) {
    res.err = base::Error("no bearer available");
    return res;
  }
  // A child of the task context, so rebindNow can cancel just this connection while run keeps
  // looping.
  base::Context conn = task.WithCancel();
  {
    std::lock_guard g(mu_);
    streamCancel_ = conn;
  }
  // Clears streamCancel_ on every return path, so rebindNow never targets a finished connection,
  // then cancels conn.
  struct clearOnExit {
    dmInbox* self;
    base::Context conn;
    ~clearOnExit() {
      {
        std::lock_guard g(self->mu_);
        self->streamCancel_.reset();
      }
      conn.Cancel();
    }
  } clear{this, conn};

  base::StreamSubscription sub;
  sub.request = base::RestRequest("GET", base_ + "/api/brint/" + base::PathEscape(handle) + "/inbox/sse", bearer);
  auto seats = currentSeats();
  for (std::size_t i = 0; i < seats.size(); ++i) {
    // Seats become repeated channel= parameters: seats [a b] add ?channel=a&channel=b.
    sub.request.url += i == 0 ? '?' : '&';
    sub.request.url += "channel=" + base::QueryEscape(seats[i]);
  }
  std::int64_t cur = cursor();
  // Only a positive cursor is sent; 0 means there is no resume point.
  if (cur > 0) sub.request.headers.emplace_back("Last-Event-ID", std::to_string(cur));
  // A service that takes the connection and never answers would hold the
  // inbox silent for good: the headers get the read deadline too.
  sub.request.timeout = dmReadDeadline;
  sub.sse.dialect = base::SseDialect::Inbox;
  sub.sse.maxLine = kDMMaxLine;
  sub.sse.maxData = kDMMaxData;
  sub.sse.skipTooLarge = true;
  sub.idle = dmReadDeadline;
  // The lockfile is written once a connection is up, not at start.
  sub.onConnected = [&] {
    writeLockfile(handle);
    log_.Printf("dm-inbox[{}]: connected", handle);
  };
  sub.onIdle = [this, handle] {
    log_.Printf("dm-inbox[{}]: no data for {} (SSE half-open?), forcing reconnect", handle,
                base::FormatDuration(dmReadDeadline));
  };
  // The end of the body, a read error, an overlong line and cancellation
  // all end the reading the same way.
  sub.onEvent = [&](const base::Context& conn, const base::SseEvent& e) {
    if (onEvent(conn, handle, e)) res.delivered = true;
  };
  base::StreamEnd end = base::Subscribe(conn, std::move(sub));
  // A cancelled task reports no error in the status-0 or idle branches. A status without a
  // connection is always an error, and a connected stream that ended without idling returns none,
  // so the reconnect logs nothing.
  if (end.status == 0) {
    if (end.err && !task.Done()) res.err = std::move(end.err);
  } else if (!end.connected()) {
    res.err = base::Errorf("status={}", end.status);
  } else if (end.idle && !task.Done()) {
    res.err = base::Errorf("read deadline exceeded after {} (half-open socket)", base::FormatDuration(dmReadDeadline));
  }
  return res;
}

bool dmInbox::onEvent(const base::Context& conn, const std::string& handle, const base::SseEvent& e) {
  if (e.dataTooLarge) {
    // Read to its end like a malformed one: the cursor moves past it.
    log_.Printf("dm-inbox[{}]: event data over {} bytes, skipping", handle, kDMMaxData);
    // Only dm events with an id move the cursor.
    if (e.name == "dm" && e.hasId) advanceCursor(handle, e.id);
    return false;
  }
  bool delivered = false;
  if (e.name == "dm") {
    // The cursor advances whether or not handleDM delivered, so a refused event is not replayed
    // after a reconnect.
    delivered = !e.data.empty() && handleDM(conn, handle, e.data);
    if (e.hasId) advanceCursor(handle, e.id);
  } else if (e.name == "gap") {
    // A gap is only logged; the cursor stays where it is.
    log_.Printf("dm-inbox[{}]: gap (re-syncing from server floor): {}", handle, base::LogValue(e.data));
  }
  return delivered;
}

// ---- seats and rebinding

void dmInbox::addSeat(const std::string& channel) {
  std::string ch = base::TrimSpace(channel);
  // The trimmed name is stored and compared, so " a " and "a" are one seat.
  if (ch.empty() || !acceptSeat(log_, ch)) return;
  {
    std::lock_guard g(mu_);
    // A seat already held triggers no rebind.
    if (std::find(seats_.begin(), seats_.end(), ch) != seats_.end()) return;
    seats_.push_back(ch);
  }
  log_.Printf("dm-inbox: seat declared: {}", ch);
  scheduleRebind();
}

void dmInbox::removeSeat(const std::string& channel) {
  std::string ch = base::TrimSpace(channel);
  // There is no channel-name check here: a name never accepted is simply not found.
  if (ch.empty()) return;
  {
    std::lock_guard g(mu_);
    if (std::erase(seats_, ch) == 0) return;
  }
  log_.Printf("dm-inbox: seat released: {}", ch);
  scheduleRebind();
}

std::vector<std::string> dmInbox::currentSeats() const {
  std::lock_guard g(mu_);
  return seats_;
}

bool dmInbox::occupiesSeat(const std::string& channel) const {
  std::lock_guard g(mu_);
  return std::find(seats_.begin(), seats_.end(), channel) != seats_.end();
}

void dmInbox::scheduleRebind() {
  {
    std::lock_guard g(mu_);
    // Each change pushes the due time out, so a burst of changes within rebindDebounce yields one
    // reconnect after the last.
    rebindDue_ = std::chrono::steady_clock::now() + rebindDebounce;
  }
  timerCv_.notify_all();
}

void dmInbox::timerLoop(const base::Context& ctx) {
  // The root's cancel ends the timer as the destructor does.
  auto stop = ctx.OnCancel([this] {
    {
      std::lock_guard g(mu_);
      closing_ = true;
    }
    timerCv_.notify_all();
  });
  std::unique_lock l(mu_);
  while (!closing_) {
    // With nothing due, the loop waits for a schedule, a close or a spurious wake, then rechecks.
    if (!rebindDue_) {
      timerCv_.wait(l);
      continue;
    }
    if (std::chrono::steady_clock::now() >= *rebindDue_) {
      rebindDue_.reset();
      // mu_ is released around rebindNow, which locks it itself.
      l.unlock();
      rebindNow();
      l.lock();
      continue;
    }
    // A scheduleRebind during this wait moves rebindDue_ and notifies, so the deadline is
    // recomputed.
    timerCv_.wait_until(l, *rebindDue_);
  }
}

void dmInbox::rebindNow() {
  std::optional<base::Context> conn;
  std::string handle;
  {
    std::lock_guard g(mu_);
    conn = streamCancel_;
    handle = handle_;
    // With no live connection the seats are not pushed now; the next connection reads currentSeats
    // anyway.
    if (handle.empty() || !conn) return;
    // Tells run to reconnect with no delay, not to treat the cancel as a failure.
    rebindPending_ = true;
  }
  log_.Printf("dm-inbox[{}]: rebinding for seats {}", handle, seatList(currentSeats()));
  conn->Cancel();
}

bool dmInbox::takeRebindPending() {
  std::lock_guard g(mu_);
  // Read and cleared in one step, so one rebind skips the backoff once.
  return std::exchange(rebindPending_, false);
}

// ---- files

std::string dmInbox::brintDir() const {
  std::string root = homeDir_;
  if (root.empty()) {
    auto home = base::UserHomeDir();
    // With no home directory every path is empty, and cursor and lockfile writes are skipped.
    if (!home) return "";
    root = *home;
  }
  return base::JoinPath(root, ".brint/dm-inbox");
}

std::string dmInbox::cursorPath(const std::string& handle) const {
  std::string dir = brintDir();
  return dir.empty() ? "" : base::JoinPath(dir, handle + ".cursor");
}

std::string dmInbox::lockfilePath(const std::string& handle) const {
  std::string dir = brintDir();
  return dir.empty() ? "" : base::JoinPath(dir, handle + ".proxy-active");
}

std::int64_t dmInbox::loadCursor(const std::string& handle) const {
  std::string path = cursorPath(handle);
  if (path.empty()) return 0;
  // A cursor is a short number; anything larger is not one.
  auto text = base::ReadFileCapped(path, 4096);
  if (!text) return 0;
  auto v = base::ParseDecimal(base::TrimSpaceView(*text));
  // A missing, unreadable, non-numeric, zero or negative cursor gives 0, so no Last-Event-ID is
  // sent.
  return v && *v > 0 ? *v : 0;
}

void dmInbox::advanceCursor(const std::string& handle, std::int64_t id) {
  {
    std::lock_guard g(mu_);
    // Ids not above the cursor are ignored, so a replayed or out-of-order event never moves it
    // back or rewrites the file.
    if (id <= cursor_) return;
    cursor_ = id;
  }
  saveCursor(handle, id);
}

void dmInbox::saveCursor(const std::string& handle, std::int64_t id) {
  std::string dir = brintDir();
  if (dir.empty()) return;
  // A failure only logs, leaving the in-memory cursor ahead of the file.
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    log_.Printf("dm-inbox[{}]: cursor mkdir skipped: {}", handle, st.error());
    return;
  }
  // Whole or not at all: a torn cursor would replay old messages.
  if (auto st = base::WriteFileAtomic(cursorPath(handle), fmt::format("{}\n", id), 0644); !st) {
    log_.Printf("dm-inbox[{}]: cursor write skipped: {}", handle, st.error());
  }
}

void dmInbox::writeLockfile(const std::string& handle) {
  if (!lockfile_) return;
  std::string dir = brintDir();
  if (dir.empty()) return;
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    log_.Printf("dm-inbox[{}]: lockfile mkdir skipped: {}", handle, st.error());
    return;
  }
  // The file holds this process id and a newline.
  if (auto st = base::WriteFileAtomic(lockfilePath(handle), fmt::format("{}\n", ::getpid()), 0644); !st) {
    log_.Printf("dm-inbox[{}]: lockfile write skipped: {}", handle, st.error());
  }
}

void dmInbox::removeLockfile(const std::string& handle) {
  if (!lockfile_) return;
  std::string path = lockfilePath(handle);
  // unlink's result is ignored; a missing file leaves nothing to do.
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace vostrel::proxy
