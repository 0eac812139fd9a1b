/*
 * Runs one server-sent-events connection and the loop that reconnects it. Subscribe reads under a
 * context of its own. An IdleWatchdog cancels that context from the shared timer thread when no
 * line comes in time, and each line the reader sees moves the watchdog's deadline. The pending
 * timer wake-up reaches the watchdog's State only through a weak pointer.
 */
#include "base/subscription.h"

#include <thread>
#include <utility>

#include "base/timer.h"

namespace vostrel::base {

// Shared by the watchdog and its pending wake-up. mu guards the three flags and firingThread, and
// done tells Stop that onFire has returned.
struct IdleWatchdog::State {
  State(Duration i, std::function<void()> f) : idle(i), onFire(std::move(f)) {}
  const Duration idle;
  const std::function<void()> onFire;
  // Moved by every line without a lock; the timer reads it when the
  // deadline it last armed comes.
  std::atomic<SteadyClock::rep> deadline{0};
  std::mutex mu;
  std::condition_variable done;
  bool stopped = false;
  bool fired = false;
  bool firing = false;
  std::thread::id firingThread;

  SteadyClock::time_point due() const {
    return SteadyClock::time_point(SteadyClock::duration(deadline.load(std::memory_order_relaxed)));
  }
  void moveDeadline() {
    auto at = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(idle);
    deadline.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
};

namespace {

void arm(const std::shared_ptr<IdleWatchdog::State>& s, SteadyClock::time_point at) {
  // A weak pointer, so a wake-up still queued after the watchdog is gone finds nothing and does
  // nothing.
  RunAt(at, [weak = std::weak_ptr<IdleWatchdog::State>(s)] {
    auto s = weak.lock();
    if (!s) return;
    // A line came since this wake-up was armed: wait for its deadline.
    if (auto due = s->due(); SteadyClock::now() < due) {
      std::lock_guard<std::mutex> g(s->mu);
      if (!s->stopped) arm(s, due);
      return;
    }
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Once stopped or fired, this ends the chain of wake-ups, so later Resets change nothing and
      // onFire runs at most once.
      if (s->stopped || s->fired) return;
      s->fired = true;
      s->firing = true;
      s->firingThread = std::this_thread::get_id();
    }
    // Called without mu held, so onFire can call Stop on its own watchdog without deadlocking on
    // the mutex.
    s->onFire();
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->firing = false;
    }
    s->done.notify_all();
  });
}

}  // namespace

IdleWatchdog::IdleWatchdog(Duration idle, std::function<void()> onFire)
    : state_(std::make_shared<State>(idle, std::move(onFire))) {
  state_->moveDeadline();
  arm(state_, state_->due());
}

IdleWatchdog::~IdleWatchdog() { Stop(); }

void IdleWatchdog::Reset() { state_->moveDeadline(); }

void IdleWatchdog::Stop() {
  std::unique_lock<std::mutex> l(state_->mu);
  state_->stopped = true;
  // onFire may stop its own watchdog; anyone else waits for it to return.
  if (state_->firingThread == std::this_thread::get_id()) return;
  // From any other thread, Stop returns only after onFire has finished, so a Fired read afterwards
  // is final.
  state_->done.wait(l, [&] { return !state_->firing; });
}

bool IdleWatchdog::Fired() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->fired;
}

StreamEnd Subscribe(const Context& ctx, StreamSubscription sub) {
  StreamEnd end;
  Context conn = ctx.WithCancel();
  // Cancels conn on every return, ending whatever still reads under it; the caller's ctx is left
  // alone.
  struct cancelOnExit {
    Context c;
    ~cancelOnExit() { c.Cancel(); }
  } guard{conn};

  sub.request.headers.emplace_back("Accept", "text/event-stream");
  auto opened = HttpOpenStream(conn, sub.request);
  if (!opened) {
    end.err = opened.error();
    return end;
  }
  HttpStream& body = **opened;
  end.status = body.Status();
  if (!end.connected()) {
    body.Close();
    return end;
  }
  if (sub.onConnected) sub.onConnected();

  IdleWatchdog watchdog(sub.idle, [conn] { conn.Cancel(); });
  // reader is declared after watchdog and so is destroyed first; this reference outlives every
  // call to onLine.
  sub.sse.onLine = [&watchdog] { watchdog.Reset(); };
  sub.sse.ctx = conn;
  SseReader reader(body, std::move(sub.sse));
  for (;;) {
    auto ev = reader.Next();
    if (!ev) {
      end.err = ev.error();
      break;
    }
    // An empty result is the body's clean end, and err stays unset.
    if (!*ev) break;
    if (sub.onEvent) sub.onEvent(conn, **ev);
  }
  // Stop comes before Fired: after it the timer can no longer set fired, so end.idle and onIdle
  // agree.
  watchdog.Stop();
  body.Close();
  end.idle = watchdog.Fired();
  if (end.idle && sub.onIdle) sub.onIdle();
  return end;
}

void KeepSubscribed(const Context& ctx, const std::function<std::optional<Duration>()>& connect) {
  for (;;) {
    if (ctx.Done()) return;
    auto pause = connect();
    if (!pause || ctx.Done()) return;
    // A zero pause reconnects at once, and a false from SleepFor ends the loop.
    if (*pause > Duration::zero() && !ctx.SleepFor(*pause)) return;
  }
}

}  // namespace vostrel::base
