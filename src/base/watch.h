// Change notices for single files: inotify on Linux, kqueue on macOS.
//
// The watcher's descriptor becomes readable when any watched file changes in
// any way (written, extended, attributes, moved, deleted); the owner waits on
// it beside its other descriptors and calls Drain. Events carry no detail: a
// notice only says "look again", so a missed one costs a poll, never data.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace vostrel::base {

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> Create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching path (again, when it was watched before).
  Status Add(const std::string& path);
  // Stops watching path; unknown paths are ignored.
  void Remove(const std::string& path);
  // Readable while notices are pending.
  int Fd() const { return fd_; }
  // Reads and discards the pending notices, without blocking.
  void Drain();

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  int fd_;
  // Per path: the inotify watch descriptor, or the descriptor kqueue watches.
  std::map<std::string, int> watches_;
};

}  // namespace vostrel::base
