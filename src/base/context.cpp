/*
 * Implements cancellation as a tree of shared State objects. Each derived state holds its parent
 * and registers a callback on it that ends the child. A deadline is enforced by a RunAt timer that
 * finishes the state. finish() marks a state done once and drains its callbacks in registration
 * order, since the map is keyed by increasing ids. Releasing a Registration either erases its
 * callback before it runs or waits until the callback has finished running.
 */
#include "base/context.h"

#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace vostrel::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cbDone;
  bool done = false;
  bool deadlineHit = false;
  std::optional<SteadyClock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The id finish() is running now, 0 between callbacks; Release() waits on cbDone until it
  // changes.
  std::uint64_t runningId = 0;
  // Lets a Release() made from inside a callback on the finishing thread return instead of waiting
  // on itself.
  std::thread::id runningThread;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()/Err()
  // Declared after parent, so it is destroyed first, while parent still keeps the parent state
  // alive.
  Registration parentReg;          // unregistered when this state dies

  // Marks done and runs the callbacks, one at a time, outside the lock. A
  // callback that throws stops neither the others nor the wake-up of a
  // Release() waiting for it; the first exception goes on to whoever ended
  // the context once every callback has run.
  void finish(bool byDeadline) {
    std::unique_lock<std::mutex> l(mu);
    // A second end does nothing, which keeps Cancel() idempotent and the first reason recorded.
    if (done) return;
    done = true;
    deadlineHit = byDeadline;
    runningThread = std::this_thread::get_id();
    std::exception_ptr failed;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      runningId = it->first;
      // Erased before the lock drops, so a concurrent Release() finds nothing to erase and waits
      // on runningId instead.
      callbacks.erase(it);
      l.unlock();
      try {
        fn();
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
      l.lock();
      runningId = 0;
      cbDone.notify_all();
    }
    l.unlock();
    if (failed) std::rethrow_exception(failed);
  }
};


Context Context::Background() {
  // The same root state is returned every time, and Cancel() refuses to finish it.
  static auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::derive(std::optional<SteadyClock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  auto pd = Deadline();
  // The earlier deadline wins: a 2h child of a 1h parent keeps the parent's deadline.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  // The parent's end ends the child with the parent's reason.
  s->parentReg = OnCancel([weak, parent = std::weak_ptr<State>(state_)] {
    auto c = weak.lock();
    if (!c) return;
    bool byDeadline = false;
    if (auto p = parent.lock()) {
      std::lock_guard<std::mutex> g(p->mu);
      byDeadline = p->deadlineHit;
    }
    c->finish(byDeadline);
  });
  if (deadline) {
    // A deadline already passed ends the child at once with the deadline reason instead of arming
    // a timer.
    if (*deadline <= SteadyClock::now()) {
      s->finish(true);
    } else {
      RunAt(*deadline, [weak] {
        if (auto c = weak.lock()) c->finish(true);
      });
    }
  }
  return Context(s);
}

Context Context::WithCancel() const { return derive(std::nullopt); }
Context Context::WithTimeout(Duration d) const { return derive(SteadyClock::now() + d); }
Context Context::WithDeadline(SteadyClock::time_point deadline) const { return derive(deadline); }

void Context::Cancel() const {
  if (state_ == Background().state_) return;
  state_->finish(false);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->deadlineHit ? Error(ErrDeadlineExceeded) : Error(ErrCanceled);
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - SteadyClock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  bool never = false;
  // Nothing notifies this private cv and the predicate never holds, so only the timeout or the
  // context's end wakes the wait; Done() then tells which.
  Wait(l, cv, [&] { return never; }, d);
  return !Done();
}

Context::Registration Context::onCancelNoInline(std::function<void()> fn) const {
  Registration r;
  std::lock_guard<std::mutex> g(state_->mu);
  // On an ended context nothing is stored and fn is not run; the empty registration's Release()
  // does nothing.
  if (state_->done) return r;
  r.state_ = state_;
  r.id_ = state_->nextId++;
  state_->callbacks.emplace(r.id_, std::move(fn));
  return r;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->done) {
      Registration r;
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  // fn runs after the lock is released, so it may use this context itself.
  fn();
  return Registration();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() {
  if (id_ == 0) return;
  auto s = state_.lock();
  // id_ is cleared first, so a later Release() or the destructor does nothing.
  auto id = std::exchange(id_, 0);
  state_.reset();
  if (!s) return;
  std::unique_lock<std::mutex> l(s->mu);
  // Erasing succeeds only while finish() has not taken the callback, which then never runs.
  if (s->callbacks.erase(id) > 0) return;
  // Already taken by finish(): wait until it has run, unless we are inside it.
  if (s->runningThread == std::this_thread::get_id()) return;
  // Ends at once when finish() has already moved past this id.
  s->cbDone.wait(l, [&] { return s->runningId != id; });
}

}  // namespace vostrel::base
