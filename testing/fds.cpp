/*
 * Lists the descriptors open in this process and asks a child which of them it can still see. Both
 * together show which descriptors base::RunProcess lets through.
 */
#include "testing/fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace vostrel::testing {

std::vector<int> OpenDescriptors() {
  std::vector<int> out;
  long limit = ::sysconf(_SC_OPEN_MAX);
  // sysconf returns -1 when the limit is indeterminate, so the scan is capped at 65536 to stay
  // bounded.
  if (limit <= 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    // F_GETFD only reads flags, and it returns -1 on a closed descriptor.
    if (::fcntl(fd, F_GETFD) != -1) out.push_back(fd);
  }
  return out;
}

std::vector<int> DescriptorsSeenByChild(const std::vector<int>& fds) {
  std::string list;
  for (int fd : fds) list += std::to_string(fd) + " ";
  // bash answers a test of /dev/fd/N with an fstat of its own descriptor N,
  // opening nothing itself.
  base::ProcessSpec spec;
  // The final exit 0 keeps a failed last test from making the exit code 1, so a nonzero code means
  // the probe itself broke.
  spec.argv = {"bash", "-c", "for fd in " + list + "; do [ -e /dev/fd/$fd ] && echo $fd; done; exit 0"};
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
  std::vector<int> seen;
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "the probing child did not run: " << (r ? r->out : r.error().What());
    return seen;
  }
  for (const auto& line : base::Split(r->out, '\n')) {
    if (!line.empty()) seen.push_back(std::stoi(line));
  }
  return seen;
}

}  // namespace vostrel::testing
