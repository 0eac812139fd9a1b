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
#include "testing/log_capture.h"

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

using vostrel::testing::LogCapture;

}  // namespace vostrel::daemon::testhelp
