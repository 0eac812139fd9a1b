/*
 * Chooses which agent@channel keys to bring back to listening from the session registry. A row
 * counts only when it names both agent and channel, its key is not marked live, and its evidence
 * time, SessionSeenAt or else SpawnedAt, falls after now minus listeningWindow. Keys are ranked
 * newest first, cut to listeningCap, then returned in name order.
 */
#include "spawn/listening.h"

#include <algorithm>

#include "base/strings.h"

namespace vostrel::spawn {

std::optional<base::SystemTime> recordEvidenceAt(const Record& row) {
  // A blank or unparseable SessionSeenAt falls back to SpawnedAt; with neither parseable the row
  // has no evidence.
  for (const std::string* text : {&row.SessionSeenAt, &row.SpawnedAt}) {
    if (auto t = base::ParseRFC3339(base::TrimSpace(*text))) return *t;
  }
  return std::nullopt;
}

bool restorable(const Record& row, base::SystemTime cutoff) {
  auto t = recordEvidenceAt(row);
  // The comparison is strict, so a row stamped exactly at the cutoff is not restorable.
  return t && *t > cutoff;
}

std::vector<std::string> ListeningCandidates(const SessionRegistry& reg,
                                             const std::map<std::string, bool>& live, base::SystemTime now) {
  const base::SystemTime cutoff = now - listeningWindow;
  std::map<std::string, base::SystemTime> evidence;  // per key, the newest seen
  for (const auto& row : reg.Records) {
    std::string agent = base::TrimSpace(row.Agent);
    std::string channel = base::TrimSpace(row.ChannelSpawned);
    if (agent.empty() || channel.empty()) continue;
    std::string key = agent + "@" + channel;
    // A key mapped to false in live is still a candidate; only true excludes it.
    if (auto it = live.find(key); it != live.end() && it->second) continue;
    auto t = recordEvidenceAt(row);
    if (!t || *t <= cutoff) continue;
    auto [it, fresh] = evidence.emplace(key, *t);
    if (!fresh && *t > it->second) it->second = *t;
  }
  std::vector<std::pair<std::string, base::SystemTime>> ranked(evidence.begin(), evidence.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Equal times fall back to key order, so which keys the cap drops is deterministic.
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (ranked.size() > listeningCap) ranked.resize(listeningCap);
  std::vector<std::string> keys;
  keys.reserve(ranked.size());
  for (auto& [key, t] : ranked) keys.push_back(key);
  // After the cap, the result is ordered by key, not by recency.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace vostrel::spawn
