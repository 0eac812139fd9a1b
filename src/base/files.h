// Files: atomic writes, reads, paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace vostrel::base {

// Writes data whole to a unique temporary file beside path, optionally
// flushes it to disk, sets mode and renames it over path.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       bool sync = false);
// As WriteFileAtomic, but mode is given only when the file is created, so
// the umask narrows it as it narrows any new file (0666 then gives what most
// programs give the files they create).
Status WriteFileAtomicUmasked(const std::string& path, std::string_view data, mode_t mode, bool sync = false);
// The identity of a read that failed because the file does not exist.
inline const Sentinel ErrNotExist{"file does not exist"};

// Reads a whole file (up to 1 GiB); a missing file fails with ErrNotExist.
Result<std::string> ReadFile(const std::string& path);
// Reads at most maxBytes; a longer file fails.
Result<std::string> ReadFileCapped(const std::string& path, std::size_t maxBytes);
bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
// Exists and is not a directory.
bool IsNonDir(const std::string& path);
// Creates path and its missing parents with mode.
Status MkdirAll(const std::string& path, mode_t mode = 0700);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// The path with every symbolic link and dot segment resolved; nullopt when
// some part of it does not exist or cannot be read.
std::optional<std::string> RealPath(std::string_view path);

}  // namespace vostrel::base
