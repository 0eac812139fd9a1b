#include "claudecode/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "base/files.h"

namespace vostrel::claudecode {

std::string& configDirSetting() {
  static std::string setting = base::Getenv("CLAUDE_CONFIG_DIR");
  return setting;
}

std::string ConfigDir(std::string_view home) {
  if (!configDirSetting().empty()) return configDirSetting();
  return base::JoinPath(home, ".claude");
}

std::string ClaudeJsonPath(std::string_view home) {
  if (!configDirSetting().empty()) return base::JoinPath(configDirSetting(), ".claude.json");
  return base::JoinPath(home, ".claude.json");
}

std::string SettingsPath(std::string_view home) { return base::JoinPath(ConfigDir(home), "settings.json"); }

std::string SessionFilePath(std::string_view home, long pid) {
  return base::JoinPath(ConfigDir(home), "sessions/" + std::to_string(pid) + ".json");
}

std::string CredentialsPath(std::string_view home) { return base::JoinPath(ConfigDir(home), ".credentials.json"); }

std::vector<std::string> CredentialsPaths(std::string_view home) {
  std::vector<std::string> out;
  if (!configDirSetting().empty() || !home.empty()) out.push_back(CredentialsPath(home));
  if (!configDirSetting().empty() && !home.empty()) {
    out.push_back(base::JoinPath(base::JoinPath(home, ".claude"), ".credentials.json"));
  }
  return out;
}

std::string ProjectsDir(std::string_view home) { return base::JoinPath(ConfigDir(home), "projects"); }

std::string AgentsDir(std::string_view home) { return base::JoinPath(ConfigDir(home), "agents"); }

namespace {

// Claude Code names folders after the path as a JavaScript string: UTF-16
// code units, read from the path's UTF-8 bytes. A byte that starts no
// well-formed sequence decodes as U+FFFD, one unit.
template <typename Fn>
void forEachUtf16Unit(std::string_view s, Fn&& unit) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
      ok = false;
    }
    if (!ok) {
      unit(0xFFFDu);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      unit(0xD800u + ((cp - 0x10000) >> 10));
      unit(0xDC00u + ((cp - 0x10000) & 0x3FFu));
    } else {
      unit(cp);
    }
    i += len;
  }
}

bool alnum(std::uint32_t u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'); }

std::string base36(std::uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

constexpr std::size_t kMaxFolderName = 200;

}  // namespace

std::string ProjectFolderName(std::string_view path) {
  std::string name;
  name.reserve(path.size());
  std::int32_t hash = 0;
  forEachUtf16Unit(path, [&](std::uint32_t u) {
    name.push_back(alnum(u) ? static_cast<char>(u) : '-');
    hash = static_cast<std::int32_t>(static_cast<std::uint32_t>(hash) * 31u + u);
  });
  if (name.size() <= kMaxFolderName) return name;
  name.resize(kMaxFolderName);
  auto abs = hash < 0 ? -static_cast<std::int64_t>(hash) : static_cast<std::int64_t>(hash);
  return name + "-" + base36(static_cast<std::uint64_t>(abs));
}

std::string ResolvedPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return p;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (!ec) return abs.lexically_normal().string();
  return p;
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return alnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::vector<std::string> realListFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::function<std::vector<std::string>(const std::string&)> listFolder = realListFolder;

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string FindTranscript(std::string_view projects, std::string_view id, std::string_view first) {
  if (!ValidSessionID(id)) return "";
  const std::string name = std::string(id) + ".jsonl";
  if (!first.empty()) {
    if (std::string path = base::JoinPath(first, name); isRegularFile(path)) return path;
  }
  const std::string root(projects);
  for (const auto& folder : listFolder(root)) {
    // Only regular files: opening a pipe or a device would hang or never end.
    if (std::string path = base::JoinPath(base::JoinPath(root, folder), name); isRegularFile(path)) return path;
  }
  return "";
}

}  // namespace vostrel::claudecode
