/*
 * Wraps POSIX file calls: atomic replacement through a temporary file and rename, size-capped
 * whole-file reads, stat-based checks, recursive directory creation and purely textual path
 * handling. Failures become Errors naming the operation, path and strerror text; only a missing
 * file on read carries the ErrNotExist identity.
 */
#include "base/files.h"

#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"

namespace vostrel::base {

namespace {
// errno is passed in, since calls made after the failure may overwrite it.
Error sysErr(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync, bool exactMode) {
  std::string dir = DirName(path);
  // The same directory keeps rename on one filesystem; the random suffix with O_EXCL stops two
  // writers sharing a temporary.
  std::string tmp = JoinPath(dir, "." + BaseName(path) + ".tmp-" + HexEncode(RandomBytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(sysErr("create", tmp, errno));
  auto fail = [&](std::string_view what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysErr(what, tmp, e));
  };
  // write may take fewer bytes than asked, so the loop resumes at off; EINTR retries without
  // advancing.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed the mode at creation: set it exactly.
  if (exactMode && ::fchmod(fd, mode) != 0) return fail("chmod");
  if (sync && ::fsync(fd) != 0) return fail("sync");
  // A failed close or rename removes the temporary too, leaving path with its old contents.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(sysErr("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(sysErr("rename", path, e));
  }
  return {};
}
}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  return writeAtomic(path, data, mode, sync, true);
}

Status WriteFileAtomicUmasked(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  return writeAtomic(path, data, mode, sync, false);
}

Result<std::string> ReadFileCapped(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only ENOENT carries ErrNotExist, so callers can tell a missing file apart with Is.
    if (e == ENOENT) return Fail(Error(ErrNotExist, sysErr("open", path, e).Message()));
    return Fail(sysErr("open", path, e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(sysErr("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds maxBytes: a file of exactly maxBytes is read,
    // one more byte fails.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return Fail(Errorf("read {}: file larger than {} bytes", path, maxBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileCapped(path, std::size_t{1} << 30); }

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsNonDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (IsDir(path)) return {};
  std::string parent = DirName(path);
  // IsDir above accepts "/" and ".", the fixed points of DirName, so the recursion ends there.
  if (parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is tolerated for a concurrent creator; the IsDir check then rejects a non-directory of
  // that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(sysErr("mkdir", path, errno));
  if (!IsDir(path)) return Fail(Errorf("mkdir {}: not a directory", path));
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // JoinPath("a/", "/b") gives "a/b": one slash is added when missing and b's leading slashes are
  // dropped.
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // After trailing slashes go, "a/b//" gives "a", "/a" gives "/" and "a" gives ".".
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b/" gives "b"; "/" and a name without a slash come back whole.
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::optional<std::string> RealPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Given a null buffer, realpath allocates the result, which is freed after copying.
  char* r = ::realpath(std::string(path).c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace vostrel::base
