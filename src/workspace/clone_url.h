// Clone URLs that the daemon hands to `vostrel workspace clone`.
#pragma once

#include <string_view>

namespace vostrel::workspace {

// True for an https URL ending in ".git" that holds no blank, no control byte
// and none of the characters a shell or git would read specially.
bool ValidCloneURL(std::string_view url);

}  // namespace vostrel::workspace
