/*
 * Works out the model and effort for a launch from three sources in a fixed order: explicit
 * request fields, the purpose and model declared in the agent's markdown definition file, and a
 * built-in purpose table. ResolveSpawnConfig calls ReadAgentFrontmatter, which tries each path
 * from agentMDCandidates, reads only the head of each file and parses it with
 * parseAgentFrontmatter. ResolveConfig then merges the request with those values and asks
 * ConfigFor for table defaults. The purpose table and model list in this file serve both the
 * parser and the resolver, so front matter only yields names that appear in them.
 */
#include "spawn/model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "claudecode/files.h"

namespace vostrel::spawn {

namespace {

// One table row: the model and effort a purpose selects, held as views into string literals.
struct PurposeEntry {
  std::string_view purpose, model, effort;
};
// Purposes must stay unique, because ConfigFor returns the first match; the order here is the
// search order, and Purposes sorts before reporting.
constexpr std::array<PurposeEntry, 11> purposeTable{{
    {"watch", "sonnet", "low"},
    {"edit", "sonnet", "low"},
    {"research", "sonnet", "medium"},
    {"write", "opus", "medium"},
    {"review", "opus", "high"},
    {"design", "opus", "high"},
    {"lead", "opus", "high"},
    {"ship", "opus", "high"},
    {"build", "opus", "xhigh"},
    {"verify", "opus", "xhigh"},
    {"deep", "fable", "high"},
}};

// Accepted as a purpose, but with no table entry: an evaluation launch must
// name its model and effort.
constexpr std::string_view evalPurpose = "eval";

// Only front matter values are checked against this list; ResolveConfig passes an explicit request
// model through unchecked.
constexpr std::array<std::string_view, 4> validModels{"opus", "fable", "haiku", "sonnet"};

// A line longer than this ends front matter parsing, and ReadAgentFrontmatter reads at most twice
// this many bytes of each file.
constexpr std::size_t maxFrontmatterLine = 1 << 20;

// Strips every leading and trailing quote of either kind rather than a matched pair: "'haiku"
// becomes haiku, and a value made only of quotes becomes empty, which the parser then skips.
std::string stripQuotes(std::string_view v) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && isQuote(v.front())) v.remove_prefix(1);
  while (!v.empty() && isQuote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

bool ValidModel(std::string_view model) {
  return std::find(validModels.begin(), validModels.end(), model) != validModels.end();
}

// eval is accepted here even though ConfigFor refuses it, so front matter may declare eval.
bool ValidPurpose(std::string_view purpose) {
  if (purpose == evalPurpose) return true;
  return std::any_of(purposeTable.begin(), purposeTable.end(),
                     [&](const PurposeEntry& e) { return e.purpose == purpose; });
}

// Starts with eval, appends the 11 table purposes and sorts them, giving the 12 names listed in
// the unknown-purpose error.
std::vector<std::string> Purposes() {
  std::vector<std::string> out{std::string(evalPurpose)};
  for (const auto& e : purposeTable) out.emplace_back(e.purpose);
  std::sort(out.begin(), out.end());
  return out;
}

// Only exact strings match: "3", " 1" and the empty string all pass through unchanged.
std::string mapEffort(std::string_view effort) {
  if (effort == "1") return "low";
  if (effort == "2") return "medium";
  if (effort == "4") return "high";
  if (effort == "6") return "xhigh";
  if (effort == "8") return "max";
  return std::string(effort);
}

// The eval refusal is checked before the table is searched, so it gets its own message instead of
// the generic unknown-purpose error.
base::Result<Config> ConfigFor(std::string_view purpose) {
  if (purpose == evalPurpose) {
    return base::Fail(base::Errorf(
        "purpose {} does not resolve to a config on purpose: an eval spawn is one where the "
        "model IS the variable, so a default would silently invalidate the result. Pass "
        "--model and --effort explicitly instead of --for eval",
        base::Quote(purpose)));
  }
  for (const auto& e : purposeTable) {
    if (e.purpose == purpose) return Config{std::string(e.model), std::string(e.effort)};
  }
  return base::Fail(base::Errorf("unknown purpose {} (accepted: {})", base::Quote(purpose),
                                 fmt::join(Purposes(), "|")));
}

base::Result<Config> ResolveConfig(std::string_view fmPurpose, std::string_view fmModel,
                                   const SpawnOptions& opts) {
  // The request model beats the definition file's. The file never supplies an effort, so effort
  // comes only from the request or the table.
  std::string model = !opts.Model.empty() ? opts.Model : std::string(fmModel);
  std::string effort = opts.Effort;
  // When both model and effort are already known, no purpose is looked up, so even eval or an
  // unknown purpose succeeds here.
  if (!model.empty() && !effort.empty()) return Config{model, mapEffort(effort)};

  // Purpose order is request, then definition file, then defaultPurpose (build). Example: the file
  // says watch and the request says deep, which gives fable/high.
  std::string_view purpose = !opts.Purpose.empty() ? std::string_view(opts.Purpose)
                             : !fmPurpose.empty()  ? fmPurpose
                                                   : defaultPurpose;
  // A failed lookup fails the whole call even when a model or an effort was given, as with eval
  // plus only a model.
  auto table = ConfigFor(purpose);
  if (!table) return base::Fail(table.error());
  if (model.empty()) model = table->Model;
  if (effort.empty()) effort = table->Effort;
  // mapEffort also runs on the table's effort, which is already a name and passes unchanged.
  return Config{model, mapEffort(effort)};
}

base::Result<Config> ResolveSpawnConfig(const SpawnOptions& opts) {
  auto [purpose, model] = ReadAgentFrontmatter(opts.Agent);
  return ResolveConfig(purpose, model, opts);
}

// Gives no paths for an empty agent or a missing or empty home directory, and ReadAgentFrontmatter
// then returns two empty strings.
std::vector<std::string> agentMDCandidates(std::string_view agent) {
  if (agent.empty()) return {};
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return {};
  std::string file = std::string(agent) + ".md";
  return {base::JoinPath(claudecode::AgentsDir(*home), file),
          base::JoinPath(base::JoinPath(*home, ".vostrel/agents"), file)};
}

namespace {

// The first maxBytes of a file (the frontmatter is at its top), read through
// a close-on-exec descriptor; nullopt when it cannot be opened.
std::optional<std::string> readFileHead(const std::string& path, std::size_t maxBytes) {
  // O_CLOEXEC keeps the descriptor from being inherited by any program exec'd while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < maxBytes) {
    // Each read asks for no more than the remaining budget, so out never grows past maxBytes.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    // A read interrupted by a signal is retried. Any other error, or end of file, stops the loop
    // and keeps what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::pair<std::string, std::string> ReadAgentFrontmatter(std::string_view agent) {
  for (const auto& path : agentMDCandidates(agent)) {
    // A file that exists but cannot be opened is skipped, just like a missing one.
    auto head = readFileHead(path, 2 * maxFrontmatterLine);
    if (!head) continue;
    std::istringstream in(*head);
    auto found = parseAgentFrontmatter(in);
    // A file that sets neither key does not stop the search. The first file that sets either key
    // wins whole, and the other file's values are not merged in.
    if (!found.first.empty() || !found.second.empty()) return found;
  }
  return {};
}

std::pair<std::string, std::string> parseAgentFrontmatter(std::istream& in) {
  std::string purpose, model;
  bool open = false;
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line stops parsing but keeps whatever was found before it.
    if (line.size() > maxFrontmatterLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Before the opening fence only blank lines are skipped; any other text means the file has no
    // front matter.
    if (!open) {
      std::string t = base::TrimSpace(line);
      if (t.empty()) continue;
      if (t != "---") break;
      open = true;
      continue;
    }
    std::string_view raw = line;
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string t = base::TrimSpace(raw);
    // A closing fence ends parsing; without one, keys are read to the end of the input.
    if (t == "---") break;
    // Indented lines belong to a nested mapping, not to the agent's own keys.
    if (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) continue;
    // Splits at the first colon, so a value may itself contain colons.
    auto colon = t.find(':');
    if (colon == std::string::npos) continue;
    std::string value = stripQuotes(base::TrimSpace(std::string_view(t).substr(colon + 1)));
    if (value.empty()) continue;
    // Keys are case-folded but values are not: "Model: Opus" is ignored because Opus is not a
    // valid model.
    std::string key = base::ToLower(base::TrimSpace(std::string_view(t).substr(0, colon)));
    // A later valid line overwrites an earlier one, and an invalid value leaves the earlier value
    // in place.
    if (key == "model" && ValidModel(value)) model = value;
    if (key == "purpose" && ValidPurpose(value)) purpose = value;
  }
  return {purpose, model};
}

}  // namespace vostrel::spawn
