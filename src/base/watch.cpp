/*
 * Implements FileWatcher on one kernel event queue, using inotify on Linux and kqueue on macOS,
 * chosen at compile time. Four platform helpers do the actual work: one opens the queue, one adds
 * a watch for a path and returns a handle, one drops a handle, and one discards pending events
 * without blocking. The class methods only call these helpers. watches_ maps each path to its
 * handle, so Add can replace an earlier watch and the destructor can release every handle before
 * closing the queue. Instances come only from Create, because the constructor is private and takes
 * the already opened queue.
 */
#include "base/watch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#else
#error "no file watcher for this platform"
#endif

namespace vostrel::base {

namespace {

// The four platform pieces: open the queue, watch one path, stop watching,
// and discard what is pending.

#if defined(__linux__)

constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

Result<int> queueOpen() {
  // IN_NONBLOCK lets queueDrain's read loop end on EAGAIN instead of blocking, and IN_CLOEXEC
  // keeps the queue out of exec'd children.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errorf("inotify_init1: {}", std::strerror(errno)));
  return fd;
}

Result<int> queueAdd(int queue, const std::string& path) {
  int wd = ::inotify_add_watch(queue, path.c_str(), kWatchMask);
  if (wd < 0) return Fail(Errorf("inotify_add_watch {}: {}", path, std::strerror(errno)));
  return wd;
}

void queueRemove(int queue, int wd) {
  // A watch whose file was deleted is already gone: the error is expected.
  ::inotify_rm_watch(queue, wd);
}

void queueDrain(int queue) {
  // The buffer is aligned for inotify_event records, but the events read into it are thrown away.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(queue, buf, sizeof buf);
    // Keep reading while events arrive; a failed read (other than EINTR) or a zero-byte read ends
    // the loop.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more pending
  }
}

#elif defined(__APPLE__)

Result<int> queueOpen() {
  int fd = ::kqueue();
  if (fd < 0) return Fail(Errorf("kqueue: {}", std::strerror(errno)));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

Result<int> queueAdd(int queue, const std::string& path) {
  // The returned descriptor is the handle kept in watches_, so each watched path holds one open
  // descriptor.
  int fd = ::open(path.c_str(), O_EVTONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct kevent ev;
  // EV_CLEAR resets the filter's state once its event is retrieved, so Drain leaves the queue
  // unreadable until the next change.
  EV_SET(&ev, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
  if (::kevent(queue, &ev, 1, nullptr, 0, nullptr) < 0) {
    // errno is saved because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("kevent {}: {}", path, std::strerror(e)));
  }
  return fd;
}

void queueRemove(int, int fd) {
  // Closing the descriptor drops its filter from the queue.
  ::close(fd);
}

void queueDrain(int queue) {
  struct kevent evs[16];
  const timespec zero{0, 0};
  for (;;) {
    // A zero timeout makes kevent poll; the loop stops once no events come back.
    int n = ::kevent(queue, nullptr, 0, evs, 16, &zero);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

#endif

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Create() {
  auto fd = queueOpen();
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<FileWatcher>(new FileWatcher(*fd));
}

FileWatcher::~FileWatcher() {
  // Handles are released while the queue they belong to is still open.
  for (const auto& [path, h] : watches_) queueRemove(fd_, h);
  ::close(fd_);
}

Status FileWatcher::Add(const std::string& path) {
  // Dropping any old handle first keeps a re-added path from leaving its earlier descriptor open
  // but unrecorded. If queueAdd then fails, the path ends up unwatched.
  Remove(path);
  auto h = queueAdd(fd_, path);
  if (!h) return Fail(h.error());
  watches_[path] = *h;
  return {};
}

void FileWatcher::Remove(const std::string& path) {
  auto it = watches_.find(path);
  if (it == watches_.end()) return;
  queueRemove(fd_, it->second);
  watches_.erase(it);
}

void FileWatcher::Drain() { queueDrain(fd_); }

}  // namespace vostrel::base
