// Shared by the daemon's tests: JWTs with a chosen expiry, auth.json files,
// and a capture of the daemon's log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"

namespace vostrel::daemon::testhelp {

inline std::string b64url(std::string_view s) { return base::Base64URLEncode(s); }

// A token whose payload is the given JSON text.
inline std::string jwtWithPayload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload) + ".c2lnbmF0dXJlLXBhcnQ";
}

inline std::string jwtExpiringAt(std::int64_t exp) {
  return jwtWithPayload(R"({"sub":"deployer","exp":)" + std::to_string(exp) + "}");
}

inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string authJSON(const std::string& idToken, const std::string& refreshToken = "rt-1",
                            const std::string& accessToken = "") {
  return R"({"tuv":{"id_token":")" + idToken + R"(","refresh_token":")" + refreshToken +
         R"("},"tokens":{"access_token":")" + accessToken + R"("}})";
}

inline void writeFile(const std::string& path, const std::string& text) {
  (void)base::MkdirAll(base::DirName(path));
  auto ok = base::WriteFileAtomic(path, text, 0600);
  if (!ok) throw std::runtime_error(ok.error().What());
}

// Collects every log line while alive.
class LogCapture {
 public:
  LogCapture() {
    base::Logger::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::Logger::ResetSink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  int Count(std::string_view part) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits until `times` lines hold part; false when that does not happen
  // within the (generous) limit.
  bool WaitFor(std::string_view part, int times = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      int n = 0;
      for (const auto& line : lines_) n += line.find(part) != std::string::npos;
      return n >= times;
    });
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vostrel::daemon::testhelp
