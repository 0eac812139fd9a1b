/*
 * Logger::Print builds the whole line (prefix, optional local timestamp, message, one trailing
 * newline) before taking the shared lock. It then hands the line to the sink set by SetSink, or
 * writes it to fd 2. Every Logger shares one sink and one mutex.
 */
#include "base/log.h"

#include <ctime>
#include <unistd.h>

#include "base/strings.h"

namespace vostrel::base {

namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
Logger::Sink& sink() {
  static Logger::Sink s;
  return s;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // An interrupted write is retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogValue(std::string_view s) { return EscapeText(s, kLogValueMax); }
std::string LogValue(const Error& e) { return LogValue(e.What()); }

void Logger::Print(std::string_view msg) const {
  std::string line = prefix_;
  if (timestamps_) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line += buf;
  }
  line += msg;
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> g(sinkMu());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(2, line);
  }
}

void Logger::SetSink(Sink s) {
  std::lock_guard<std::mutex> g(sinkMu());
  sink() = std::move(s);
}

void Logger::ResetSink() { SetSink(nullptr); }

}  // namespace vostrel::base
