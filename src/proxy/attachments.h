// Two adjustments of a relayed tool call: local files named in a
// post_channel's attach.files are uploaded and replaced by the file ids the
// service issues, and the service's project-scoped tools get the agent's
// current project when the call names none.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/rest.h"

namespace vostrel::proxy {

// Largest file an attachment may be.
inline constexpr std::size_t kMaxAttachmentBytes = 5242880;
// One upload has this long (the REST client's own limit applies too).
extern std::chrono::milliseconds uploadTimeout;  // 30s
// The look for other names of a file in the refused folders (the
// credential folders): it reads at most this many entries over all of them,
// and goes at most this many folders down; a search that reaches either
// bound refuses the file.
extern std::size_t otherNamesSearchCap;  // 10000
inline constexpr int kOtherNamesSearchDepth = 8;

// True when key is absent, null, or a string that is blank; any other value
// counts as given.
bool emptyStrArg(const base::Json& args, std::string_view key);
// Whether the service's tool takes a `project` argument.
bool projectScoped(std::string_view name);
// Fills in `project` of a project-scoped call that left it out, and the
// `channel` of a post_channel that names none, both with project. Null
// arguments count as an empty object. Nothing changes with an empty project.
void injectProjectArgs(const std::string& project, const std::string& name, base::Json& args);

// For post_channel: uploads the local paths of attach.files and replaces the
// list by file ids, in place. Returns an error result for the agent when an
// entry is not text or an upload fails (then nothing is relayed), nullopt
// when the call may go on. bearer is read once, only when there is a list.
std::optional<base::Json> resolveAttachFiles(const base::Context& ctx,
                                             const base::RestClient& client,
                                             const std::string& base,
                                             const std::function<std::string()>& bearer,
                                             base::Json& args);

// Uploads one file to <base>/api/files under bearer; the file id it got.
// A relative path is taken from the working directory.
base::Result<std::string> uploadLocalFile(const base::Context& ctx, const base::RestClient& client,
                                          const std::string& base, const std::string& bearer,
                                          std::string_view path);

// The bytes of the file at full (the absolute form of given, the path as the
// agent wrote it), when it may be attached: a regular file of at most
// kMaxAttachmentBytes that no refused place holds under any name.
base::Result<std::string> readAttachment(std::string_view given, const std::string& full);

// The file name a multipart part carries: the path's last element with
// control bytes percent-encoded, so it can never break the part's headers.
std::string uploadFileName(std::string_view path);

}  // namespace vostrel::proxy
