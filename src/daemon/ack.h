// Acknowledgements of frames.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "daemon/config.h"
#include "daemon/redact.h"

namespace vostrel::daemon {

struct Ack {
  std::string ID;
  std::string Status;  // "ok", "failed" or "rejected"
  int ExitCode = 0;
  std::string Tail;
};

// {"id":…,"status":…,"exit_code":…,"tail":…}: every key always present;
// "<", ">" and "&" written as \u escapes, invalid UTF-8 as U+FFFD.
std::string encodeAck(const Ack& a);

// Posts one acknowledgement; failures end in one log line, nothing is retried.
void postAck(const base::Context& root, const config& cfg, const Ack& ack);

}  // namespace vostrel::daemon
