// The command frame carried by an "action" event of the actuator stream.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::daemon {

struct ActuatorFrame {
  std::string ID;
  std::string Verb;
  std::string Agent;
  std::string Channel;
  std::string Dir;
  bool Force = false;
  std::string CloneURL;
  std::string WakeRef;
  std::string Kickoff;
};

// Decodes an event's data: absent keys and null leave a field empty, unknown
// keys are ignored, key names match without regard to letter case, and a
// value of the wrong JSON type fails the whole frame. Bytes that are not
// valid UTF-8 read as U+FFFD.
base::Result<ActuatorFrame> decodeFrame(std::string_view data);

}  // namespace vostrel::daemon
