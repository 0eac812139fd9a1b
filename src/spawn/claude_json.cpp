#include "spawn/claude_json.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace vostrel::spawn {

namespace {

// Claude Code keeps this file with its members in sorted order; nlohmann's
// plain json sorts keys the same way and keeps 64-bit integers exact.
using SortedJson = nlohmann::json;

std::mutex& claudeJsonLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string claudeProjectKey(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (!ec) return abs.lexically_normal().string();
  return dir;
}

base::Status seedClaudeTrust(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::Error("seedClaudeTrust: empty dir"));
  const std::string key = claudeProjectKey(dir);
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "seedClaudeTrust: resolve home"));
  const std::string path = base::JoinPath(*home, ".claude.json");

  std::lock_guard<std::mutex> g(claudeJsonLock());
  std::string text;
  if (base::PathExists(path)) {
    auto read = base::ReadFile(path);
    if (!read) return base::Fail(base::Wrap(read.error(), "seedClaudeTrust: read {}", path));
    text = std::move(*read);
  }
  SortedJson doc = SortedJson::object();
  if (!text.empty()) {
    base::Error bad("not a JSON object");
    if (auto parsed = base::ParseSortedJson(text)) {
      doc = std::move(*parsed);
    } else {
      bad = parsed.error();
      doc = nullptr;
    }
    if (!doc.is_object()) {
      return base::Fail(base::Errorf("seedClaudeTrust: {} is present but unparseable ({}) \u2014 not overwriting",
                                     path, bad.What()));
    }
  }
  SortedJson& projects = doc["projects"];
  if (!projects.is_object()) projects = SortedJson::object();
  SortedJson& project = projects[key];
  if (!project.is_object()) project = SortedJson::object();
  SortedJson& flag = project["hasTrustDialogAccepted"];
  if (flag.is_boolean() && flag.get<bool>()) return {};
  flag = true;

  std::string out = doc.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  if (auto st = base::WriteFileAtomic(path, out, 0600, true); !st) {
    if (base::HasPrefix(st.error().Message(), "rename ")) {
      return base::Fail(base::Wrap(st.error(), "seedClaudeTrust: rename into place"));
    }
    return base::Fail(base::Wrap(st.error(), "seedClaudeTrust: write temp"));
  }
  return {};
}

}  // namespace vostrel::spawn
