// What a child process inherits: the descriptors open in this process, and
// which of them a child started through base::RunProcess finds open.
#pragma once

#include <vector>

namespace vostrel::testing {

// Descriptors above 2 open in this process, lowest first.
std::vector<int> OpenDescriptors();

// Of fds, the ones open in a child that base::RunProcess starts now (a bash
// that tries each). Fails the calling test when the child cannot run.
std::vector<int> DescriptorsSeenByChild(const std::vector<int>& fds);

}  // namespace vostrel::testing
