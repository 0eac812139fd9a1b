#include "spawn/session.h"

#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace vostrel::spawn {

TmuxRunner tmuxRun = realTmuxRun;
std::function<base::Result<std::string>()> homeDir = base::UserHomeDir;
std::chrono::milliseconds settleGap{400};

namespace {
const RE2& agentRE() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,63}$");
  return re;
}
const RE2& channelRE() {
  static const RE2 re("^[a-z0-9][a-z0-9.-]{0,63}$");
  return re;
}
std::string replaceAll(std::string_view s, char from, char to) {
  std::string out(s);
  for (auto& c : out) {
    if (c == from) c = to;
  }
  return out;
}
}  // namespace

std::string EncodeSessionChannel(std::string_view channel) { return replaceAll(channel, '.', '_'); }
std::string DecodeSessionChannel(std::string_view channel) { return replaceAll(channel, '_', '.'); }

std::string SessionName(std::string_view agent, std::string_view channel) {
  std::string name = "spawn-" + std::string(agent);
  if (!channel.empty()) name += "@" + EncodeSessionChannel(channel);
  return name;
}

std::string DecodeSessionKey(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos) return std::string(key);
  return std::string(key.substr(0, at + 1)) + DecodeSessionChannel(key.substr(at + 1));
}

std::pair<std::string, std::string> splitKey(std::string_view key) {
  auto at = key.find('@');
  if (at == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

bool ValidAgentName(std::string_view agent) { return RE2::FullMatch(agent, agentRE()); }
bool ValidChannelName(std::string_view channel) { return RE2::FullMatch(channel, channelRE()); }

base::Status validate(std::string_view agent, std::string_view channel) {
  if (!ValidAgentName(agent)) return base::Fail(base::Error("invalid agent (charset)"));
  if (!ValidChannelName(channel)) return base::Fail(base::Error("invalid channel (charset)"));
  return {};
}

namespace {
// VOSTREL_TMUX, trimmed, when it names something that is not a directory.
std::optional<std::string> tmuxOverride() {
  std::string v = base::TrimSpace(base::Getenv("VOSTREL_TMUX"));
  if (!v.empty() && base::IsNonDir(v)) return v;
  return std::nullopt;
}
}  // namespace

base::Result<std::string> PlacedTmux() {
  if (auto o = tmuxOverride()) return *o;
  auto home = homeDir();
  if (!home) return base::Fail(base::Error(ErrTmuxNotFound));
  std::string p = base::JoinPath(*home, ".vostrel/bin/tmux");
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return p;
  return base::Fail(base::Error(ErrTmuxNotFound));
}

base::Result<std::string> TmuxPath() {
  if (auto o = tmuxOverride()) return *o;
  if (auto p = base::LookPath("tmux")) return *p;
  return PlacedTmux();
}

std::string TmuxBin() {
  auto p = TmuxPath();
  return p ? *p : "tmux";
}

TmuxOutput realTmuxRun(const base::Context& ctx, const std::vector<std::string>& args) {
  auto path = TmuxPath();
  if (!path) return TmuxOutput{"", -1, path.error()};
  base::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(*path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(ctx, spec);
  if (!r) return TmuxOutput{r.error().What(), -1, r.error()};
  return TmuxOutput{base::TrimSpace(r->out), r->exitCode, std::nullopt};
}

std::vector<std::string> probeArgs(std::string_view name) {
  return {"has-session", "-t", "=" + std::string(name)};
}

std::string paneTarget(std::string_view session) { return "=" + std::string(session) + ":"; }

bool sessionExists(const base::Context& ctx, std::string_view name) {
  return tmuxRun(ctx, probeArgs(name)).ok();
}

SessionProbe judgeProbe(const TmuxOutput& out) {
  if (out.ok()) return {SessionProbe::Present, ""};
  // tmux 3.x words it thus: "can't find session: NAME" for a server without
  // the session, "no server running on SOCKET" for a socket nobody listens
  // on (tmux leaves it behind when its server ends). A socket it cannot
  // reach at all reads "error connecting to SOCKET (...)" whether or not a
  // server still runs behind the missing file.
  if (!out.err && out.exit > 0 &&
      (base::HasPrefix(out.output, "can't find session") || base::HasPrefix(out.output, "no server running on "))) {
    return {SessionProbe::Gone, ""};
  }
  std::string words = out.output;
  if (words.empty()) {
    words = out.err ? out.err->What() : out.exit < 0 ? "ended by a signal" : fmt::format("exit status {}", out.exit);
  }
  return {SessionProbe::Unknown, std::move(words)};
}

SessionProbe probeSession(const base::Context& ctx, std::string_view name) {
  if (auto e = ctx.Err()) return {SessionProbe::Unknown, e->What()};
  TmuxOutput out = tmuxRun(ctx, probeArgs(name));
  // A cancelled run is killed and reads as a failure: not an answer.
  if (auto e = ctx.Err()) return {SessionProbe::Unknown, e->What()};
  return judgeProbe(out);
}

bool sessionGone(const base::Context& ctx, std::string_view name) {
  return probeSession(ctx, name).state == SessionProbe::Gone;
}

std::string tmuxSilence(std::string_view words) {
  // tmux's words name its socket; a few hundred characters say all of it.
  constexpr std::size_t kMax = 300;
  std::string w = base::TrimSpace(words);
  if (w.size() > kMax) w = base::TruncateUTF8(w, kMax) + "\u2026";
  return "tmux did not answer: " + w;
}

bool settledAlive(const base::Context& ctx, std::string_view name) {
  if (!sessionExists(ctx, name)) return false;
  // Plain sleeps: a kill's effect must be judged even when the caller is in a hurry.
  std::this_thread::sleep_for(settleGap);
  if (!sessionExists(ctx, name)) return false;
  std::this_thread::sleep_for(settleGap);
  return sessionExists(ctx, name);
}

std::string OutcomeString(Outcome o) {
  switch (o) {
    case Outcome::Launched: return "launched";
    case Outcome::AlreadyUp: return "already_up";
    case Outcome::Gone: return "gone";
    case Outcome::AlreadyGone: return "already_gone";
    case Outcome::Ambiguous: return "ambiguous";
    default: return "failed";
  }
}

bool OK(Outcome o) {
  auto v = static_cast<int>(o);
  return v >= 1 && v <= 4;
}

}  // namespace vostrel::spawn
