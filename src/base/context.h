// Cancellation and deadlines for every blocking call.
//
// A Context is a cheap handle (shared state). Derived contexts are cancelled
// with their parent; a deadline is the earlier of the parent's and its own and
// fires on its own (a timer thread cancels the context, waking blocked waits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace vostrel::base {

using Duration = std::chrono::nanoseconds;

class Context {
 public:
  struct State;

  // The root: never cancelled by itself, no deadline.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Duration d) const;
  Context WithDeadline(SteadyClock::time_point deadline) const;

  // Cancels this context and everything derived from it. Idempotent. Every
  // cancel callback runs even when one throws; the first exception thrown is
  // then rethrown here (or, for a deadline, logged by the timer).
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt while live.
  std::optional<Error> Err() const;
  std::optional<SteadyClock::time_point> Deadline() const;
  // Time until the deadline (zero when past); nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  // Sleeps for d unless cancelled first. Returns true when the whole time
  // passed, false when the context ended the sleep.
  bool SleepFor(Duration d) const;

  // Waits on cv (with lock held by the caller) until pred() holds, the
  // context is done, or the optional timeout passes. Returns pred().
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
            std::optional<Duration> timeout = std::nullopt) const {
    auto reg = onCancelNoInline([&] {
      std::lock_guard<std::mutex> g(*lock.mutex());
      cv.notify_all();
    });
    auto until = timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
    bool ok = true;
    while (!(ok = pred())) {
      if (Done()) break;
      if (until) {
        if (cv.wait_until(lock, *until) == std::cv_status::timeout) {
          ok = pred();
          break;
        }
      } else {
        cv.wait(lock);
      }
    }
    // The callback takes the caller's lock: unregister it without holding that lock.
    lock.unlock();
    reg.Release();
    lock.lock();
    return ok;
  }

  // Runs fn once when the context is cancelled (at once, on this thread, if
  // it already is). Dropping the registration unregisters fn; once that
  // returns, fn is not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Release();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  // Like OnCancel, but never runs fn on the calling thread (callers check
  // Done() themselves): safe to call while holding a lock fn takes.
  Registration onCancelNoInline(std::function<void()> fn) const;
  Context derive(std::optional<SteadyClock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace vostrel::base
