// The agent sessions tmux is running, read back from its session list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::spawn {

// One live agent session.
struct Agent {
  std::string Agent;    // the session key up to the first "@"
  std::string Channel;  // the rest, "_" written back as "."; empty without "@"
  std::string Session;  // full tmux session name, "spawn-" included
  bool Alive = true;
  std::int64_t CreatedUnix = 0;  // creation time as tmux reports it
};

// The row format asked of tmux: creation time, "|:|", session name.
inline constexpr std::string_view sessionListFormat = "#{session_created}|:|#{session_name}";

// The sessions whose name begins with "spawn-", in tmux's order. A missing
// tmux or one without a running server lists nothing; a row that does not
// match the format fails the whole listing.
base::Result<std::vector<Agent>> List(const base::Context& ctx);

struct SessionLine {
  std::string name;
  std::int64_t created = 0;
};
// One row of the list: a creation time above 0, "|:|", a non-empty name.
std::optional<SessionLine> parseSessionLine(std::string_view line);

}  // namespace vostrel::spawn
