#include "daemon/frame.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace vostrel::daemon {

base::Result<ActuatorFrame> decodeFrame(std::string_view data) {
  // An invalid byte in a text becomes U+FFFD rather than failing the frame:
  // an undecodable frame is never acknowledged and comes back on every
  // reconnection, while a decoded one is validated and answered.
  auto j = base::ParseJson(base::ValidUTF8(data));
  if (!j) return base::Fail(j.error());
  ActuatorFrame f;
  if (j->is_null()) return f;
  if (!j->is_object()) return base::Fail(base::Error("frame is not a JSON object"));
  const std::array<std::pair<const char*, std::string*>, 8> texts = {{
      {"id", &f.ID},
      {"verb", &f.Verb},
      {"agent", &f.Agent},
      {"channel", &f.Channel},
      {"dir", &f.Dir},
      {"clone_url", &f.CloneURL},
      {"wake_ref", &f.WakeRef},
      {"kickoff", &f.Kickoff},
  }};
  for (const auto& [key, value] : j->items()) {
    std::string folded = base::ToLower(key);
    auto matches = [&](const char* name) { return key == name || folded == name; };
    if (matches("force")) {
      if (value.is_null()) continue;
      if (!value.is_boolean()) return base::Fail(base::Error("frame field force is not a boolean"));
      f.Force = value.get<bool>();
      continue;
    }
    for (const auto& [name, field] : texts) {
      if (!matches(name)) continue;
      if (value.is_null()) break;
      if (!value.is_string()) return base::Fail(base::Errorf("frame field {} is not a string", name));
      *field = value.get<std::string>();
      break;
    }
  }
  return f;
}

}  // namespace vostrel::daemon
