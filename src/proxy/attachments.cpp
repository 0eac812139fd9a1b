#include "proxy/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/env.h"
#include "base/files.h"
#include "base/http.h"
#include "base/rest.h"
#include "base/strings.h"
#include "mcp/server.h"
#include "claudecode/files.h"
#include "proxy/credentials.h"
#include "base/log.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

std::chrono::milliseconds uploadTimeout{30000};
std::size_t otherNamesSearchCap = 10000;

namespace {

using base::Json;

constexpr std::array<std::string_view, 30> kProjectScopedTools = {
    "list_veks",        "get_vek",         "create_vek",     "update_vek",        "create_project",
    "update_project",   "remove_project",  "post_channel",   "criteria.add",      "criteria.set",
    "criteria.edit",    "criteria.insert", "criteria.tick",  "criteria.pick",     "criteria.start",
    "criteria.untick",  "criteria.drop",   "criteria.block", "criteria.unblock",  "criteria.note",
    "criteria.move_lane", "criteria.promote_to_vek", "vek.start", "vek.pause",    "vek.close",
    "vek.end",          "vek.cancel",      "vek.reopen",     "vek.reorder",       "vek.configure_lane",
};

// What the service answers about an upload's failure, at most this much.
constexpr std::size_t kUploadErrorBody = 512;

const RE2& fileIDPattern() {
  static const RE2 re("^f_[a-z0-9]{12}$");
  return re;
}

std::string jsonKind(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

// A file opened once: the checks and the read all see the same file.
class openFile {
 public:
  explicit openFile(const std::string& path)
      // Non-blocking, so that a FIFO cannot hold the call at open.
      // Non-following: the path is already resolved, a link found there now
      // was put there since.
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW)), err_(errno) {}
  ~openFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  int fd() const { return fd_; }
  int err() const { return err_; }

 private:
  int fd_;
  int err_;
};

// Places no attachment is taken from, whatever path or link leads there:
// the deployer's and the agents' tokens, SSH keys, Claude Code's own
// credentials, and the kernel's views of processes and devices. A file is
// judged by the identity (device and inode) of itself and of every folder
// above its resolved path, so another spelling of a place cannot pass, and
// by the entries of the credential folders too (otherNamesSearch).
struct refusedPlace {
  dev_t dev;
  ino_t ino;
  bool folder;       // everything below it, else only the file itself
  bool credentials;  // a folder whose entries are looked through for other names of a file
  std::string_view rule;
  std::string path;
};

std::vector<refusedPlace> refusedPlaces() {
  std::vector<refusedPlace> out;
  auto add = [&](const std::string& path, bool folder, bool credentials, std::string_view rule) {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
      out.push_back({st.st_dev, st.st_ino, folder, credentials, rule, path});
    }
  };
  constexpr std::string_view kHomeRule = "refused: files in the vostrel home (~/.vostrel) are never attached";
  if (auto vhome = vostrelHome()) add(*vhome, true, true, kHomeRule);
  const auto home = base::UserHomeDir();
  if (home) {
    add(base::JoinPath(*home, ".vostrel"), true, true, kHomeRule);
    add(base::JoinPath(*home, ".ssh"), true, true, "refused: files in ~/.ssh are never attached");
  }
  for (const auto& path : claudecode::CredentialsPaths(home ? *home : "")) {
    add(path, false, false, "refused: Claude Code's credential file is never attached");
  }
  // Refused whole, but never looked through: a file on disk has no hard link
  // there, and their links lead to every file some process holds open.
  for (const char* kernel : {"/proc", "/sys", "/dev"}) {
    add(kernel, true, false, "refused: files under /proc, /sys and /dev are never attached");
  }
  return out;
}

// The rule that refuses the file at resolved (a path without links or dot
// segments), whose own identity is st; empty when none does.
std::string_view refusal(const std::vector<refusedPlace>& places, const std::string& resolved,
                         const struct stat& st) {
  auto match = [&](const struct stat& at, bool folder) -> std::string_view {
    for (const auto& p : places) {
      if (p.folder == folder && p.dev == at.st_dev && p.ino == at.st_ino) return p.rule;
    }
    return {};
  };
  if (auto rule = match(st, false); !rule.empty()) return rule;
  if (auto rule = match(st, true); !rule.empty()) return rule;  // a refused folder named itself
  for (std::string dir = base::DirName(resolved);; dir = base::DirName(dir)) {
    struct stat at {};
    if (::stat(dir.c_str(), &at) == 0) {
      if (auto rule = match(at, true); !rule.empty()) return rule;
    }
    if (dir == "/" || dir == "." || dir.empty()) break;
  }
  return {};
}

// The path rules see only the path the file was named by. The same file may
// have other names in a credential folder: a hard link, which anyone may make
// on the same file system, or a symbolic link there that leads to it (a
// dotfiles manager keeps ~/.ssh/id_ed25519 as a link to its own copy). So
// every file is compared with each entry of the credential folders and with
// what each link there leads to, a link to a folder being looked through like
// a folder.
//
// What the search cannot see could be such a name, so it refuses rather than
// passes wherever it cannot finish: an entry or folder it cannot read, a
// folder deeper than kOtherNamesSearchDepth below a credential folder, more
// than otherNamesSearchCap entries over all of them. A link that leads
// nowhere (missing, or a loop) names no file and is passed over.
//
// The cost stays small and bounded: it reads only the credential folders
// (a few dozen entries on a usual box), each folder once however many links
// lead to it, and holds one descriptor per level.
class otherNamesSearch {
 public:
  explicit otherNamesSearch(const struct stat& file) : dev_(file.st_dev), ino_(file.st_ino) {}

  // Why the file is refused: the rule of the credential folder that holds
  // another name of it, or why the search could not finish; empty when
  // neither.
  std::string refusal(const std::vector<refusedPlace>& places) {
    for (const auto& p : places) {
      if (!p.credentials) continue;
      place_ = &p;
      int fd = ::open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // gone since it was found
        return unreadable(p.path, errno);
      }
      if (auto why = folder(fd, p.path, 0); !why.empty()) return why;
    }
    return {};
  }

 private:
  std::string stopped(std::string_view how) const {
    return fmt::format("refused: the search for other names of this file in {} {}", place_->path, how);
  }
  std::string unreadable(const std::string& path, int err) const {
    return stopped(fmt::format("could not read {}: {}", path, std::strerror(err)));
  }

  // Searches the folder open at fd (which it takes over), depth folders
  // below a credential folder.
  std::string folder(int fd, const std::string& path, int depth) {
    struct stat self {};
    if (::fstat(fd, &self) != 0) {
      const int err = errno;
      ::close(fd);
      return unreadable(path, err);
    }
    if (std::find(visited_.begin(), visited_.end(), std::pair{self.st_dev, self.st_ino}) != visited_.end()) {
      ::close(fd);
      return {};
    }
    visited_.emplace_back(self.st_dev, self.st_ino);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return unreadable(path, err);
    }
    struct closer {
      DIR* d;
      ~closer() { ::closedir(d); }
    } guard{d};
    for (;;) {
      errno = 0;
      const struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return unreadable(path, errno);
        return {};
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++read_ > otherNamesSearchCap) {
        return stopped(fmt::format("stopped at its limit of {} entries", otherNamesSearchCap));
      }
      auto at = [&] { return base::JoinPath(path, name); };
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return unreadable(at(), errno);
      }
      int open = O_NOFOLLOW;
      if (S_ISLNK(st.st_mode)) {
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) {
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // leads nowhere
          return unreadable(at(), errno);
        }
        open = 0;
      }
      if (st.st_dev == dev_ && st.st_ino == ino_) return std::string(place_->rule);
      if (!S_ISDIR(st.st_mode)) continue;
      if (depth + 1 > kOtherNamesSearchDepth) {
        return stopped(fmt::format("goes at most {} folders down, and {} lies deeper", kOtherNamesSearchDepth, at()));
      }
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | open);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        return unreadable(at(), errno);
      }
      if (auto why = folder(sub, at(), depth + 1); !why.empty()) return why;
    }
  }

  dev_t dev_;
  ino_t ino_;
  const refusedPlace* place_ = nullptr;
  std::vector<std::pair<dev_t, ino_t>> visited_;
  std::size_t read_ = 0;
};

}  // namespace

base::Result<std::string> readAttachment(std::string_view given, const std::string& full) {
  struct stat st {};
  // Judged where the path really leads, before the file is opened: opening
  // a device may already do something.
  auto resolved = base::RealPath(full);
  if (!resolved || ::stat(resolved->c_str(), &st) != 0) {
    if (::stat(full.c_str(), &st) != 0) return base::Fail(base::Errorf("file not found: {}", given));
    return base::Fail(base::Errorf("open {}: {}", full, std::strerror(errno)));
  }
  const auto places = refusedPlaces();
  if (auto rule = refusal(places, *resolved, st); !rule.empty()) return base::Fail(base::Error(std::string(rule)));
  const dev_t checkedDev = st.st_dev;
  const ino_t checkedIno = st.st_ino;
  const std::string& path = *resolved;
  openFile f(path);
  if (f.fd() < 0) {
    // Tell a missing file from one that exists but cannot be read.
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Errorf("file not found: {}", given));
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("not a regular file: {}", given));
    return base::Fail(base::Errorf("open {}: {}", path, std::strerror(f.err())));
  }
  if (::fstat(f.fd(), &st) != 0) return base::Fail(base::Errorf("file not found: {}", given));
  // A link swapped in since the check leads elsewhere: not the file judged.
  if (st.st_dev != checkedDev || st.st_ino != checkedIno) {
    return base::Fail(base::Errorf("file changed while it was attached: {}", given));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("not a regular file: {}", given));
  // Judged on the descriptor that is read, so no name swapped in since can
  // lead elsewhere.
  if (auto why = otherNamesSearch(st).refusal(places); !why.empty()) return base::Fail(base::Error(std::move(why)));
  auto tooLarge = [](std::size_t n) {
    return base::Fail(base::Errorf("file too large ({} bytes; max {})", n, kMaxAttachmentBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    return tooLarge(static_cast<std::size_t>(st.st_size));
  }
  // One byte past the limit tells a file that grew since the check.
  std::string data(kMaxAttachmentBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(f.fd(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxAttachmentBytes) return tooLarge(got);
  data.resize(got);
  return data;
}

bool emptyStrArg(const Json& args, std::string_view key) {
  if (!args.is_object()) return true;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  return it->is_string() && base::TrimSpace(it->get_ref<const std::string&>()).empty();
}

bool projectScoped(std::string_view name) {
  for (auto t : kProjectScopedTools) {
    if (t == name) return true;
  }
  return false;
}

void injectProjectArgs(const std::string& project, const std::string& name, Json& args) {
  if (project.empty()) return;
  bool needProject = projectScoped(name) && emptyStrArg(args, "project");
  bool needChannel = name == "post_channel" && emptyStrArg(args, "channel");
  if (!needProject && !needChannel) return;
  if (!args.is_object()) args = Json::object();
  if (needProject) args["project"] = project;
  if (needChannel) args["channel"] = project;
}

std::string uploadFileName(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : base::BaseName(path)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> uploadLocalFile(const base::Context& ctx, const base::RestClient& client,
                                          const std::string& base, const std::string& bearer,
                                          std::string_view path) {
  std::string given = base::TrimSpace(path);
  if (given.empty()) return base::Fail(base::Error("empty file path"));
  if (bearer.empty()) return base::Fail(base::Error("no identity — call set_identity first"));
  std::string full = given;
  if (!given.starts_with('/')) {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) {
        return base::Fail(base::Errorf("getwd: {}", std::strerror(errno)));
      }
      cwd.resize(cwd.size() * 2);
    }
    full = base::JoinPath(cwd.data(), given);
  }
  auto data = readAttachment(given, full);
  if (!data) return base::Fail(data.error());

  base::HttpRequest req = base::RestRequest("POST", base + "/api/files", bearer);
  req.multipart.push_back(base::HttpFormPart{.name = "file",
                                             .filename = uploadFileName(full),
                                             .contentType = "application/octet-stream",
                                             .data = std::move(*data)});
  base::CapBody(req, 64 << 10);
  auto resp = client.Do(ctx.WithTimeout(uploadTimeout), std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    std::string body = resp->body.substr(0, std::min(resp->body.size(), kUploadErrorBody));
    return base::Fail(base::Errorf("upload failed: {} {}", resp->status, base::TrimSpace(body)));
  }
  auto j = base::ParseJson(resp->body);
  if (!j || !j->is_object()) return base::Fail(base::Error("upload response missing id"));
  auto id = j->find("id");
  if (id == j->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return base::Fail(base::Error("upload response missing id"));
  }
  return id->get<std::string>();
}

std::optional<Json> resolveAttachFiles(const base::Context& ctx, const base::RestClient& client,
                                       const std::string& base, const std::function<std::string()>& bearer,
                                       Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto attach = args.find("attach");
  if (attach == args.end() || !attach->is_object()) return std::nullopt;
  auto files = attach->find("files");
  if (files == attach->end() || !files->is_array() || files->empty()) return std::nullopt;

  std::string token = bearer();
  Json ids = Json::array();
  for (const auto& entry : *files) {
    if (!entry.is_string()) {
      return mcp::TextResult(fmt::format("attach.files entries must be strings (got {})", jsonKind(entry)), true);
    }
    std::string path = base::TrimSpace(entry.get_ref<const std::string&>());
    if (path.empty()) continue;
    if (RE2::FullMatch(path, fileIDPattern())) {
      ids.push_back(path);
      continue;
    }
    auto id = uploadLocalFile(ctx, client, base, token, path);
    if (!id) {
      return mcp::TextResult(
          fmt::format("attach.files: failed to upload {}: {}", base::Quote(path), id.error().What()), true);
    }
    plog.Printf("uploaded {} -> {}", base::LogValue(path), base::LogValue(*id));
    ids.push_back(std::move(*id));
  }
  (*files) = std::move(ids);
  return std::nullopt;
}

}  // namespace vostrel::proxy
