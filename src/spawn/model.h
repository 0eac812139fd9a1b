// Model and effort of a launch: the request's explicit values, the agent's
// definition file (its front matter), and a fixed table from purpose (the
// kind of work) to model and effort.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "spawn/options.h"

namespace vostrel::spawn {

struct Config {
  std::string Model;
  std::string Effort;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view defaultPurpose = "build";

// Exactly opus, fable, haiku and sonnet (case-sensitive).
bool ValidModel(std::string_view model);
// "eval" and the purpose table's keys (case-sensitive).
bool ValidPurpose(std::string_view purpose);
// The accepted purpose names, sorted.
std::vector<std::string> Purposes();
// Numeric effort aliases: 1 low, 2 medium, 4 high, 6 xhigh, 8 max; every
// other value passes unchanged.
std::string mapEffort(std::string_view effort);

// The table's entry for a purpose; "eval" and unknown purposes fail.
base::Result<Config> ConfigFor(std::string_view purpose);
// Explicit values win; the table fills what is missing.
base::Result<Config> ResolveConfig(std::string_view fmPurpose, std::string_view fmModel,
                                   const SpawnOptions& opts);
// ResolveConfig with the agent definition file's purpose and model.
base::Result<Config> ResolveSpawnConfig(const SpawnOptions& opts);

// <Claude Code's config folder>/agents/<agent>.md, then ~/.vostrel/agents/<agent>.md; none
// without an agent name or a home directory.
std::vector<std::string> agentMDCandidates(std::string_view agent);
// (purpose, model) from the first definition file that declares either.
std::pair<std::string, std::string> ReadAgentFrontmatter(std::string_view agent);
// (purpose, model) from a front matter between "---" fences; unaccepted
// values are ignored.
std::pair<std::string, std::string> parseAgentFrontmatter(std::istream& in);

}  // namespace vostrel::spawn
