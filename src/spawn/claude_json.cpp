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

namespace {

// The JSON object in path for an edit: an absent or empty file reads as an
// empty object; a file that holds anything but an object is left alone.
template <typename J>
base::Result<J> readForEdit(std::string_view who, const std::string& path,
                            base::Result<J> (*parse)(std::string_view)) {
  std::string text;
  if (base::PathExists(path)) {
    auto read = base::ReadFile(path);
    if (!read) return base::Fail(base::Wrap(read.error(), "{}: read {}", who, path));
    text = std::move(*read);
  }
  if (text.empty()) return J::object();
  base::Error bad("not a JSON object");
  J doc;
  if (auto parsed = parse(text)) {
    doc = std::move(*parsed);
  } else {
    bad = parsed.error();
  }
  if (!doc.is_object()) {
    return base::Fail(
        base::Errorf("{}: {} is present but unparseable ({}) \u2014 not overwriting", who, path, bad.What()));
  }
  return doc;
}

base::Status writeEdited(std::string_view who, const std::string& path, const std::string& text) {
  if (auto st = base::WriteFileAtomic(path, text, 0600, true); !st) {
    if (base::HasPrefix(st.error().Message(), "rename ")) {
      return base::Fail(base::Wrap(st.error(), "{}: rename into place", who));
    }
    return base::Fail(base::Wrap(st.error(), "{}: write temp", who));
  }
  return {};
}

}  // namespace

base::Status seedClaudeTrust(const std::string& dir) {
  constexpr std::string_view who = "seedClaudeTrust";
  if (dir.empty()) return base::Fail(base::Error("seedClaudeTrust: empty dir"));
  const std::string key = claudeProjectKey(dir);
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "seedClaudeTrust: resolve home"));
  const std::string path = base::JoinPath(*home, ".claude.json");

  std::lock_guard<std::mutex> g(claudeJsonLock());
  auto doc = readForEdit<SortedJson>(who, path, &base::ParseSortedJson);
  if (!doc) return base::Fail(doc.error());
  SortedJson& projects = (*doc)["projects"];
  if (!projects.is_object()) projects = SortedJson::object();
  SortedJson& project = projects[key];
  if (!project.is_object()) project = SortedJson::object();
  SortedJson& flag = project["hasTrustDialogAccepted"];
  if (flag.is_boolean() && flag.get<bool>()) return {};
  flag = true;
  return writeEdited(who, path, doc->dump(-1, ' ', false, SortedJson::error_handler_t::replace));
}

base::Status seedBypassAccepted() {
  constexpr std::string_view who = "seedBypassAccepted";
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "seedBypassAccepted: resolve home"));
  const std::string dir = base::JoinPath(*home, ".claude");
  const std::string path = base::JoinPath(dir, "settings.json");

  std::lock_guard<std::mutex> g(claudeJsonLock());
  auto doc = readForEdit<base::Json>(who, path, &base::ParseJson);
  if (!doc) return base::Fail(doc.error());
  base::Json& flag = (*doc)["skipDangerousModePermissionPrompt"];
  if (flag.is_boolean() && flag.get<bool>()) return {};
  flag = true;
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(base::Wrap(st.error(), "{}: create {}", who, dir));
  // Claude Code writes this file indented by two blanks.
  return writeEdited(who, path, doc->dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n");
}

}  // namespace vostrel::spawn
