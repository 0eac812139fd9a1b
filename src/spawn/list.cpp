/*
 * Reads tmux's session list back as agent records: List runs list-sessions with sessionListFormat,
 * parseSessionLine splits each row into creation time and name, and only names starting with
 * "spawn-" become Agents, split by splitKey and DecodeSessionChannel. A missing tmux or a non-zero
 * exit lists nothing, while one unparseable row fails the whole listing.
 */
#include "spawn/list.h"

#include <charconv>

#include "base/strings.h"
#include "spawn/session.h"

namespace vostrel::spawn {

std::optional<SessionLine> parseSessionLine(std::string_view line) {
  // The first "|:|" splits the row, so a name holding the separator keeps it: "5|:|a|:|b" gives
  // name "a|:|b".
  auto sep = line.find("|:|");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string created = base::TrimSpace(line.substr(0, sep));
  std::string name = base::TrimSpace(line.substr(sep + 3));
  SessionLine out;
  out.name = std::move(name);
  const char* end = created.data() + created.size();
  auto [p, ec] = std::from_chars(created.data(), end, out.created);
  // from_chars must consume the whole trimmed time, so "12x" fails; so does a value beyond int64,
  // a time of zero or below, and a blank name.
  if (ec != std::errc() || p != end || out.created <= 0 || out.name.empty()) return std::nullopt;
  return out;
}

base::Result<std::vector<Agent>> List(const base::Context& ctx) {
  auto out = tmuxRun(ctx, {"list-sessions", "-F", std::string(sessionListFormat)});
  if (out.err) {
    if (base::Is(*out.err, ErrTmuxNotFound)) return std::vector<Agent>{};
    return base::Fail(*out.err);
  }
  // tmux exits non-zero when no server is running: nothing is listed.
  if (out.exit != 0) return std::vector<Agent>{};
  std::vector<Agent> agents;
  for (const auto& raw : base::Split(out.output, '\n')) {
    std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto row = parseSessionLine(line);
    if (!row) {
      return base::Fail(base::Errorf("tmux list-sessions row does not match the requested -F format {}: {}",
                                     base::Quote(sessionListFormat), base::Quote(line)));
    }
    if (!base::HasPrefix(row->name, "spawn-")) continue;
    // Six characters is the length of "spawn-", so only the key after the prefix is split.
    auto [agent, channel] = splitKey(std::string_view(row->name).substr(6));
    agents.push_back(Agent{agent, DecodeSessionChannel(channel), row->name, true, row->created});
  }
  return agents;
}

}  // namespace vostrel::spawn
