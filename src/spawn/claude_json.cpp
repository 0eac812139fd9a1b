#include "spawn/claude_json.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "claudecode/files.h"

namespace vostrel::spawn {

namespace {

// Claude Code keeps this file with its members in sorted order; nlohmann's
// plain json sorts keys the same way and keeps 64-bit integers exact.
using SortedJson = nlohmann::json;

std::mutex& claudeJsonLock() {
  static std::mutex mu;
  return mu;
}

// Links followed from a settings file to the file it names, at most: as
// many as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// Where an edit of one of Claude Code's files lands.
struct editTarget {
  // The file itself, or the one at the end of its chain of symbolic links
  // (a settings file kept in a dotfiles checkout): the link stays a link.
  std::string path;
  // Its permissions; absent when there is no file there yet.
  std::optional<mode_t> mode;
  uid_t owner = 0;
};

// Where Claude Code keeps the file for the user of this process (home from
// the operating system, needed only while CLAUDE_CONFIG_DIR is unset).
base::Result<std::string> claudeFile(std::string_view who, std::string (*place)(std::string_view home)) {
  if (!claudecode::configDirSetting().empty()) return place("");
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "{}: resolve home", who));
  return place(*home);
}

base::Result<editTarget> editTargetOf(std::string_view who, const std::string& path) {
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      const int e = errno;
      // A link to a file not there yet names the file to create.
      if (e == ENOENT) return editTarget{at, std::nullopt};
      return base::Fail(base::Errorf("{}: stat {}: {}", who, at, std::strerror(e)));
    }
    if (S_ISREG(st.st_mode)) return editTarget{at, st.st_mode & 0777, st.st_uid};
    if (!S_ISLNK(st.st_mode)) {
      return base::Fail(base::Errorf("{}: {} is not a regular file \u2014 not overwriting", who, at));
    }
    if (links == kMaxLinks) {
      return base::Fail(
          base::Errorf("{}: {} leads through more than {} symbolic links \u2014 not overwriting", who, path, kMaxLinks));
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return base::Fail(base::Errorf("{}: read link {}: {}", who, at, std::strerror(errno)));
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buf) {
      return base::Fail(base::Errorf("{}: read link {}: no usable target", who, at));
    }
    std::string to(buf, static_cast<std::size_t>(n));
    // A relative target is relative to the folder of the link.
    at = to.front() == '/' ? std::move(to) : base::JoinPath(base::DirName(at), to);
  }
}

// The JSON object in the target for an edit: no file or an empty one reads
// as an empty object; a file that holds anything but an object is left
// alone.
template <typename J>
base::Result<J> readForEdit(std::string_view who, const std::string& shown, const editTarget& target,
                            base::Result<J> (*parse)(std::string_view)) {
  std::string text;
  if (target.mode) {
    auto read = base::ReadFile(target.path);
    if (!read) return base::Fail(base::Wrap(read.error(), "{}: read {}", who, shown));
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
        base::Errorf("{}: {} is present but unparseable ({}) \u2014 not overwriting", who, shown, bad.What()));
  }
  return doc;
}

// Replaces the target whole, through a temporary file in its own folder. An
// existing file keeps its permissions; a new one gets newMode, narrowed by
// the umask when umasked.
//
// The rename needs only the folder's permission, so it would also replace a
// file the user made read-only, or another user's file in a folder the user
// may write (a shared dotfiles checkout), and hand it to this user. Neither
// is this program's to undo: an existing file is replaced only when this
// process's user owns it and its mode lets the owner write it. Judged by the
// owner's bits, not by access(), so that root is held to them too.
base::Status writeEdited(std::string_view who, const editTarget& target, const std::string& text, mode_t newMode,
                         bool umasked) {
  if (target.mode && target.owner != ::geteuid()) {
    return base::Fail(base::Errorf("{}: {} belongs to another user \u2014 not overwriting", who, target.path));
  }
  if (target.mode && (*target.mode & S_IWUSR) == 0) {
    return base::Fail(base::Errorf("{}: {} is read-only \u2014 not overwriting", who, target.path));
  }
  base::Status st;
  if (target.mode) {
    st = base::WriteFileAtomic(target.path, text, *target.mode, true);
  } else if (umasked) {
    st = base::WriteFileAtomicUmasked(target.path, text, newMode, true);
  } else {
    st = base::WriteFileAtomic(target.path, text, newMode, true);
  }
  if (!st) {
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
  const std::string key = claudecode::ResolvedPath(dir);
  auto path = claudeFile(who, claudecode::ClaudeJsonPath);
  if (!path) return base::Fail(path.error());

  std::lock_guard<std::mutex> g(claudeJsonLock());
  auto target = editTargetOf(who, *path);
  if (!target) return base::Fail(target.error());
  auto doc = readForEdit<SortedJson>(who, *path, *target, &base::ParseSortedJson);
  if (!doc) return base::Fail(doc.error());
  SortedJson& projects = (*doc)["projects"];
  if (!projects.is_object()) projects = SortedJson::object();
  SortedJson& project = projects[key];
  if (!project.is_object()) project = SortedJson::object();
  SortedJson& flag = project["hasTrustDialogAccepted"];
  if (flag.is_boolean() && flag.get<bool>()) return {};
  flag = true;
  const std::string folder = base::DirName(*path);
  if (auto st = base::MkdirAll(folder, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "{}: create {}", who, folder));
  }
  // Claude Code creates this file readable by its owner alone.
  return writeEdited(who, *target, doc->dump(-1, ' ', false, SortedJson::error_handler_t::replace), 0600, false);
}

base::Status seedBypassAccepted() {
  constexpr std::string_view who = "seedBypassAccepted";
  auto path = claudeFile(who, claudecode::SettingsPath);
  if (!path) return base::Fail(path.error());

  std::lock_guard<std::mutex> g(claudeJsonLock());
  auto target = editTargetOf(who, *path);
  if (!target) return base::Fail(target.error());
  auto doc = readForEdit<base::Json>(who, *path, *target, &base::ParseJson);
  if (!doc) return base::Fail(doc.error());
  base::Json& flag = (*doc)["skipDangerousModePermissionPrompt"];
  if (flag.is_boolean() && flag.get<bool>()) return {};
  flag = true;
  const std::string dir = base::DirName(*path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(base::Wrap(st.error(), "{}: create {}", who, dir));
  // Claude Code writes this file indented by two blanks, and creates it as
  // most programs create files: 0666 less the umask.
  return writeEdited(who, *target, doc->dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n", 0666, true);
}

}  // namespace vostrel::spawn
