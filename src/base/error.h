// Failures as values: an Error carries a message, an optional cause and an
// optional fixed identity that callers can test for with Is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vostrel::base {

// A fixed error identity, declared once as an inline constant:
//   inline const base::Sentinel ErrTmuxNotFound{"tmux not found on PATH"};
// Errors made from it compare equal to it through Is(), however deeply wrapped.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // An error that is the sentinel itself (message = the sentinel's text).
  Error(const Sentinel& s) : msg_(s.text), id_(&s) {}  // NOLINT(google-explicit-constructor)
  // An error with its own message but the identity of a sentinel.
  Error(const Sentinel& s, std::string message) : msg_(std::move(message)), id_(&s) {}

  // The full text: "message: cause" down the chain.
  std::string What() const;
  // This level's message alone.
  const std::string& Message() const { return msg_; }
  const Error* Cause() const { return cause_.get(); }
  const Sentinel* Id() const { return id_; }

  Error WithCause(Error cause) const;

 private:
  std::string msg_;
  const Sentinel* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Makes an error from a format string: Errorf("bad key {}", k).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Adds context: Wrap(err, "registry is corrupt ({})", path) reads
// "registry is corrupt (path): <err>".
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...)).WithCause(cause);
}

// True when err or any error in its cause chain has the sentinel's identity.
bool Is(const Error& err, const Sentinel& s);

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace vostrel::base

template <>
struct fmt::formatter<vostrel::base::Error> : fmt::formatter<std::string> {
  auto format(const vostrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.What(), ctx);
  }
};
