// One line per event on standard error, written with a single write() so
// lines from several threads never interleave.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace vostrel::base {

// The longest escaped text one outside value may put into a log line.
inline constexpr std::size_t kLogValueMax = 512;
// Text from outside (ids, names, files, other programs' output, errors that
// carry them) as it may appear inside a log line: escaped so it can neither
// break the line nor drive the terminal, and cut to kLogValueMax bytes with
// a marker. The line's own format is untouched.
std::string LogValue(std::string_view s);
std::string LogValue(const Error& e);

class Logger {
 public:
  // timestamps: prefix each line with local "YYYY/MM/DD HH:MM:SS " after the
  // prefix, as the daemon's log does.
  Logger(std::string prefix, bool timestamps) : prefix_(std::move(prefix)), timestamps_(timestamps) {}

  void Print(std::string_view msg) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

  // Where lines go; default writes to fd 2. Tests replace it to capture.
  using Sink = std::function<void(std::string_view line)>;
  static void SetSink(Sink s);
  static void ResetSink();

 private:
  std::string prefix_;
  bool timestamps_;
};

}  // namespace vostrel::base
