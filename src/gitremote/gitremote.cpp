/*
 * Turns a git remote URL into its project path by trying an SSH-style pattern and then an HTTP(S)
 * pattern, and Detect feeds it the trimmed stdout of asking git for the origin URL in a directory.
 */
#include "gitremote/gitremote.h"

#include <re2/re2.h>

#include "base/process.h"
#include "base/strings.h"

namespace vostrel::gitremote {

namespace {

const RE2& sshRemotePattern() {
  // The lazy capture with an optional ".git" drops only one final ".git":
  // "git@host:team/app.git.git" gives "team/app.git".
  static const RE2 re(R"(^git@[^:]+:(.+?)(?:\.git)?$)");
  return re;
}

const RE2& httpRemotePattern() {
  static const RE2 re(R"(^https?://[^/]+/(.+?)(?:\.git)?$)");
  return re;
}

}  // namespace

std::string Parse(std::string_view remoteURL) {
  re2::StringPiece in(remoteURL.data(), remoteURL.size());
  std::string project;
  if (RE2::PartialMatch(in, sshRemotePattern(), &project)) return project;
  if (RE2::PartialMatch(in, httpRemotePattern(), &project)) return project;
  return "";
}

std::string Detect(const base::Context& ctx, const std::string& dir) {
  base::ProcessSpec spec;
  spec.argv = {"git", "remote", "get-url", "origin"};
  spec.dir = dir;
  spec.mergeOutput = false;  // git's complaints are shown nowhere
  auto res = base::RunProcess(ctx, spec);
  // A git that cannot start and a nonzero exit both give empty.
  if (!res || res->exitCode != 0) return "";
  return Parse(base::TrimSpace(res->out));
}

}  // namespace vostrel::gitremote
