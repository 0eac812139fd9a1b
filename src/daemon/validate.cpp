#include "daemon/validate.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "spawn/session.h"
#include "workspace/clone_url.h"

namespace vostrel::daemon {

namespace {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& part : base::Split(path, '/')) {
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

// True when path is base or lies below it. Both are absolute and resolved.
bool within(std::string_view path, std::string_view base) {
  if (base.empty() || base.front() != '/') return false;
  auto p = components(path), b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == ".." || p[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> confineDir(std::string_view dir) {
  std::string home = base::Getenv("HOME");
  if (home.empty()) return base::Fail(base::Error("dir rejected: no home dir"));
  // No file system path holds a NUL; the system calls below would see the
  // path cut short at it and resolve another directory.
  if (dir.find('\0') != std::string_view::npos)
    return base::Fail(base::Error("dir rejected: cannot resolve (must exist, no symlink escape)"));
  std::string abs(dir);
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return base::Fail(base::Error("dir rejected: abs failed"));
    abs = base::JoinPath(cwd, abs);
  }
  auto resolved = base::RealPath(abs);
  if (!resolved)
    return base::Fail(base::Error("dir rejected: cannot resolve (must exist, no symlink escape)"));
  std::string root = base::RealPath(home).value_or(home);
  if (!within(*resolved, root))
    return base::Fail(base::Error("dir rejected: not under workspace root"));
  if (!base::IsDir(*resolved)) return base::Fail(base::Error("dir rejected: not a directory"));
  return *resolved;
}

frameCheck validateFrame(const ActuatorFrame& f) {
  if (f.Verb == "clone") {
    if (workspace::ValidCloneURL(f.CloneURL)) return {};
    return {"", "invalid clone_url"};
  }
  if (auto ok = spawn::validate(f.Agent, f.Channel); !ok) return {"", ok.error().Message()};
  if (f.Verb == "spawn") {
    if (f.Dir.empty()) return {};
    auto confined = confineDir(f.Dir);
    if (!confined) return {"", confined.error().Message()};
    return {*confined, ""};
  }
  if (f.Verb == "kill" || f.Verb == "restart" || f.Verb == "coordinate") return {};
  if (f.Verb == "wake") {
    if (f.WakeRef.empty()) return {"", "wake requires wake_ref"};
    if (f.Kickoff.empty()) return {"", "wake requires kickoff"};
    return {};
  }
  return {"", "unknown verb"};
}

}  // namespace vostrel::daemon
