/*
 * Finds the vostrel command-line tool and runs it for the daemon. vostrelCLIPath prefers the file
 * beside this executable over a PATH lookup. Every child gets an environment whose PATH has the
 * usual tool directories put in front by enrichEnv. Frame-time runs combine the output streams,
 * redact the text with the given names kept, and keep only its tail. seatDirFromCLI keeps the
 * streams apart, so stdout is the directory and stderr the problem.
 */
#include "daemon/cli.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/redact.h"
#include "spawn/session.h"

namespace vostrel::daemon {

#if defined(__APPLE__)
std::string selfExePath() {
  uint32_t size = 0;
  // The first call, with a zero size, only learns the buffer size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  // Trailing NULs are dropped, so the string ends where the path does.
  buf.resize(std::strlen(buf.c_str()));
  char real[PATH_MAX];
  // Links are resolved when possible; otherwise the unresolved path is returned.
  if (::realpath(buf.c_str(), real) == nullptr) return buf;
  return real;
}
#else
std::string selfExePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}
#endif

std::string cliSiblingPath(std::string_view exe) {
  if (exe.empty()) return "";
  std::string p = base::JoinPath(base::DirName(exe), "vostrel");
  return base::IsNonDir(p) ? p : "";
}

std::string vostrelCLIPath() {
  // A copy beside the daemon wins over whatever is first on PATH.
  if (auto p = cliSiblingPath(selfExePath()); !p.empty()) return p;
  if (auto p = base::LookPath("vostrel")) return *p;
  return "";
}

std::vector<std::string> enrichEnv(std::vector<std::string> env) {
  std::vector<std::string> dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  if (std::string home = base::Getenv("HOME"); !home.empty()) {
    dirs.push_back(home + "/.local/bin");
    dirs.push_back(home + "/.vostrel/bin");
  }
  bool hasPath = false;
  // Every PATH= entry is rewritten. A directory is skipped only on an exact text match, so
  // "/usr/local/bin/" does not count as "/usr/local/bin". Example: PATH=/usr/bin with
  // HOME=/Users/x becomes the four directories in order, then ":/usr/bin".
  for (auto& e : env) {
    if (!base::HasPrefix(e, "PATH=")) continue;
    hasPath = true;
    std::string value = e.substr(5);
    auto parts = value.empty() ? std::vector<std::string>{} : base::Split(value, ':');
    std::string front;
    for (const auto& d : dirs) {
      if (std::find(parts.begin(), parts.end(), d) != parts.end()) continue;
      if (!front.empty()) front += ':';
      front += d;
    }
    if (front.empty()) continue;
    // An empty value gets no trailing colon.
    e = "PATH=" + front + (value.empty() ? "" : ":" + value);
  }
  if (!hasPath) {
    std::string all;
    for (const auto& d : dirs) all += (all.empty() ? "" : ":") + d;
    env.push_back("PATH=" + all);
  }
  return env;
}

void enrichProcessPATH() {
  // A one-entry environment always holds PATH=, so the loop always finds it and sets the enriched
  // value on this process.
  auto env = enrichEnv({"PATH=" + base::Getenv("PATH")});
  for (const auto& e : env) {
    if (base::HasPrefix(e, "PATH=")) {
      ::setenv("PATH", e.c_str() + 5, 1);
      return;
    }
  }
}

std::string lastBytes(std::string_view s, std::size_t n) {
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

namespace {

base::Result<base::ProcessResult> runTool(const base::Context& ctx, std::vector<std::string> argv, bool merge) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = enrichEnv(base::Environ());
  spec.mergeOutput = merge;
  return base::RunProcess(ctx, spec);
}

// The last outputTailBytes of what the daemon may send of out: redacted
// first, so that a secret across the cut keeps the head its rule knows it by.
// A mark across the cut goes whole: a piece of one ("TED]") would read as
// the tool's own output.
std::string redactedTail(std::string_view out, keptNames keep) {
  std::string red = redact(out, keep);
  if (red.size() <= outputTailBytes) return red;
  std::size_t cut = red.size() - outputTailBytes;
  for (std::string_view mark : redactionMarks) {
    // The search starts far enough back that any hit before cut must run past it. With cut 10 and
    // a 14-byte mark, it starts at 0. A hit at 3 spans bytes 3 to 16, so cut moves to 17 and the
    // tail drops the mark whole. The first mark in redactionMarks found across the cut decides.
    std::size_t at = red.find(mark, cut >= mark.size() ? cut - mark.size() + 1 : 0);
    if (at != std::string::npos && at < cut) {
      cut = at + mark.size();
      break;
    }
  }
  return red.substr(cut);
}

cmdResult runFrameTool(const base::Context& ctx, std::vector<std::string> args, keptNames keep) {
  std::string cli = vostrelCLIPath();
  if (cli.empty()) return {"vostrel CLI not found", -1};
  args.insert(args.begin(), cli);
  auto r = runTool(ctx, std::move(args), true);
  // A start failure gives its error text, redacted, in parentheses, with -1 as the code.
  if (!r) return {redact(" (" + r.error().What() + ")", keep), -1};
  return {redactedTail(r->out, keep), r->exitCode};
}

}  // namespace

cmdResult runCoordinateCmd(const base::Context& ctx, std::string_view agent, std::string_view channel) {
  std::vector<std::string> args = {"coordinate", "--as", std::string(agent)};
  if (!channel.empty()) {
    args.emplace_back("--channel");
    args.emplace_back(channel);
  }
  const std::string session = spawn::SessionName(agent, channel);
  // The agent, channel and session names are passed as kept names to redaction.
  return runFrameTool(ctx, std::move(args), {agent, channel, session});
}

cmdResult runCloneCmd(const base::Context& ctx, std::string_view url) {
  return runFrameTool(ctx, {"workspace", "clone", std::string(url)}, {});
}

seatDir seatDirFromCLI(const base::Context& ctx, std::string_view agent, std::string_view channel,
                       std::string_view dir) {
  std::string cli = vostrelCLIPath();
  if (cli.empty()) return {"", "vostrel CLI not found — cannot resolve where this agent works"};
  std::vector<std::string> argv = {cli, "seat-dir", std::string(agent), std::string(channel)};
  if (!dir.empty()) {
    argv.emplace_back("--dir");
    argv.emplace_back(dir);
  }
  auto r = runTool(ctx, std::move(argv), false);
  if (!r) {
    return {"", "could not run the placement resolver: " + r.error().What()};
  }
  if (r->exitCode != 0) {
    std::string msg = base::TrimSpace(r->err);
    // With stderr empty, a positive code reads "exit status N". A negative one, reported for a
    // signal, reads "signal: killed".
    if (msg.empty()) msg = r->exitCode > 0 ? fmt::format("exit status {}", r->exitCode) : "signal: killed";
    return {"", msg};
  }
  std::string out = base::TrimSpace(r->out);
  if (out.empty()) return {"", "the placement resolver returned no directory"};
  return {out, ""};
}

cmdResult runCoordinator(const base::Context& ctx, const std::string& cli) {
  auto r = runTool(ctx, {cli, "coordinate"}, true);
  if (!r) return {redact(" (" + r.error().What() + ")"), -1};
  // The output is trimmed before it is redacted and cut, and nothing is kept from redaction.
  return {redactedTail(base::TrimSpace(r->out), {}), r->exitCode};
}

}  // namespace vostrel::daemon
