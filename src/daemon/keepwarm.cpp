/*
 * Keeps the deployer token fresh: a loop sleeps until shortly before the expiry read from
 * auth.json, then runs `vostrel refresh` through the replaceable refreshFn. After each run it
 * checks the result and reports ok or signed out to cfg.auth. heartbeatWait plans every sleep.
 * After an exit-0 run, verifyRefreshedAuth and an unmoved-expiry check can still turn the outcome
 * into a failure. Every failure is logged with the redacted summary from refreshFailureLine and
 * followed by a back-off of heartbeatFailWait. The timing values are plain globals that are read
 * again on every pass.
 */
#include "daemon/keepwarm.h"

#include <re2/re2.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/boxauth.h"
#include "daemon/cli.h"
#include "daemon/redact.h"
#include "daemon/token.h"

namespace vostrel::daemon {

using namespace std::chrono_literals;

// These are mutable so that tests can shorten them; each use reads the current value.
std::chrono::seconds heartbeatLead{5min};
std::chrono::milliseconds heartbeatMinWait{1s};
std::chrono::milliseconds heartbeatMaxWait{55min};
std::chrono::milliseconds heartbeatUnreadableWait{30min};
std::chrono::milliseconds heartbeatFailWait{15min};
std::chrono::milliseconds refreshDeadline{60s};

namespace {

const RE2& httpStatusRE() {
  // Matches "http", then whitespace, then a status from 100 to 599 as whole words, in any case. An
  // example is "HTTP 401" in "refresh: HTTP 401 {...}".
  static const RE2 re(R"((?i)\bhttp\s+[1-5]\d\d\b)");
  return re;
}

// Go's Duration.Round(time.Second): halves away from zero.
std::chrono::nanoseconds roundSeconds(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero, so the remainder has the sign of d. For 2.6 s: s is 2 s,
  // rem is 0.6 s, and the result is 3 s. For -2.6 s the result is -3 s.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);  // toward zero
  auto rem = d - s;
  if (rem >= 500ms) s += 1s;
  if (rem <= -500ms) s -= 1s;
  return s;
}

// Exit 0 is success. A negative code is reported as "signal: killed", and any other code as "exit
// status N".
std::optional<base::Error> exitError(const base::ProcessResult& r) {
  if (r.exitCode == 0) return std::nullopt;
  if (r.exitCode < 0) return base::Error("signal: killed");
  return base::Errorf("exit status {}", r.exitCode);
}

refreshRun defaultRefresh(const base::Context& ctx, const std::string& tool, const std::string& authPath) {
  // The child gets its own deadline of refreshDeadline under ctx. Cancel releases that child
  // context once RunProcess has returned.
  base::Context run = ctx.WithTimeout(refreshDeadline);
  base::ProcessSpec spec;
  spec.argv = {tool, "refresh"};
  spec.env = heartbeatRefreshEnv(authPath);
  auto r = base::RunProcess(run, spec);
  run.Cancel();
  // When the process could not be run, the result has empty output and the runner's error.
  if (!r) return {"", r.error()};
  return {r->out, exitError(*r)};
}

bool waitOrStop(const base::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); }

}  // namespace

refreshRunner refreshFn = defaultRefresh;

bool refreshPatternCompiled() { return httpStatusRE().ok(); }

// Example: with an expiry 2 h away, w is 115 min, which is capped to 55 min. With 4 min left, w is
// negative and becomes the 1 s floor.
std::chrono::milliseconds heartbeatWait(const std::string& authPath, base::SystemTime now) {
  auto exp = tokenExpiry(authPath);
  if (!exp) return heartbeatUnreadableWait;
  auto w = std::chrono::duration_cast<std::chrono::milliseconds>(*exp - heartbeatLead - now);
  if (w <= heartbeatMinWait) return heartbeatMinWait;
  if (w > heartbeatMaxWait) return heartbeatMaxWait;
  return w;
}

std::string homeFromAuthPath(const std::string& authPath) {
  // For "/h/.vostrel/auth.json" the directory is "/h/.vostrel" and the home is "/h". An auth file
  // anywhere else, or ".vostrel/auth.json" whose parent is ".", falls back to the user's home
  // directory, or to empty.
  std::string dir = base::DirName(authPath);
  if (base::BaseName(dir) == ".vostrel") {
    std::string parent = base::DirName(dir);
    if (!parent.empty() && parent != ".") return parent;
  }
  auto home = base::UserHomeDir();
  return home ? *home : "";
}

std::vector<std::string> heartbeatRefreshEnv(const std::string& authPath) {
  auto env = enrichEnv(base::Environ());
  // HOME is overridden only when a home was found; otherwise the enriched inherited environment is
  // used unchanged.
  if (std::string home = homeFromAuthPath(authPath); !home.empty()) base::SetEnv(env, "HOME", home);
  return env;
}

std::optional<std::string> verifyRefreshedAuth(const std::string& authPath) {
  // The read is capped at 1 MiB (1 << 20 bytes).
  auto text = base::ReadFileCapped(authPath, 1 << 20);
  if (!text) return "could not read auth.json after refreshing: " + firstLine(text.error().What());
  auto auth = parseAuth(*text);
  if (!auth) return "could not parse auth.json after refreshing";
  if (base::TrimSpace(auth->refreshToken).empty()) return "no refresh token — sign in again on this Mac";
  std::string identity = auth->idToken;
  // Without an id token, an access token that looks like a JWT serves as the identity. An opaque
  // access token alone counts as no identity.
  if (identity.empty() && looksLikeJWT(auth->accessToken)) identity = auth->accessToken;
  if (identity.empty()) return "no identity in auth.json after refreshing — sign in again on this Mac";
  if (jwtExpired(identity)) return "the identity is still expired after refreshing — sign in again on this Mac";
  return std::nullopt;
}

std::string refreshFailureLine(std::string_view output) {
  std::string line;
  // Keeps the last line that is non-blank after trimming; earlier lines are discarded.
  for (const auto& l : base::Split(output, '\n')) {
    if (auto t = base::TrimSpace(l); !t.empty()) line = t;
  }
  if (line.empty()) return "";
  // Before any cut, so that no piece of a token survives one.
  line = redact(line);
  // 9 is the length of "[vostrel]".
  if (base::HasPrefix(line, "[vostrel]")) line = base::TrimSpace(std::string_view(line).substr(9));
  re2::StringPiece in(line), m;
  // Everything after the first HTTP status is dropped, so "refresh: HTTP 401 {...}" keeps
  // "refresh: HTTP 401".
  if (httpStatusRE().Match(in, 0, line.size(), RE2::UNANCHORED, &m, 1)) {
    line = base::TrimSpace(std::string_view(line).substr(0, static_cast<std::size_t>(m.data() - line.data()) + m.size()));
  }
  // Whatever is left is then cut at the first '{' or '<', where a JSON or HTML body would start.
  if (auto cut = line.find_first_of("{<"); cut != std::string::npos) line = base::TrimSpace(line.substr(0, cut));
  std::string clean;
  // Tabs and line breaks become spaces, and other control bytes and DEL are dropped. Bytes of 0x80
  // and above are kept, so UTF-8 text passes through.
  for (char c : line) {
    if (c == '\t' || c == '\n' || c == '\r') {
      clean += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      clean += c;
    }
  }
  std::string collapsed;
  // Splitting on single spaces and skipping empty pieces collapses every run of spaces into one.
  for (const auto& w : base::Split(clean, ' ')) {
    if (w.empty()) continue;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  // The summary is at most 300 bytes.
  if (collapsed.size() > 300) collapsed = base::TrimSpace(collapsed.substr(0, 300));
  return collapsed;
}

std::string heartbeatRefreshFailMsg(const std::optional<base::Error>& err, std::string_view output) {
  // The error text comes first, then the back-off taken from heartbeatFailWait, then the summary
  // line. Each part goes through logText.
  return fmt::format(
      "heartbeat: `vostrel refresh` failed ({}) — if dispatch stays down, run `vostrel setup --reauth`. retrying in "
      "{}. detail={}",
      err ? logText(*err) : "", base::FormatDuration(heartbeatFailWait),
      logText(refreshFailureLine(output)));
}

std::string boxAuthRefreshDetail(const std::optional<base::Error>& err, std::string_view output) {
  std::string joined;
  if (err) joined = err->What();
  // Example: the error "exit status 1" and the output line "refresh: HTTP 401" join as "exit
  // status 1 — refresh: HTTP 401".
  if (auto line = refreshFailureLine(output); !line.empty()) joined += (joined.empty() ? "" : " — ") + line;
  if (joined.empty()) return "`vostrel refresh` failed";
  return "`vostrel refresh` failed: " + joined;
}

void refreshHeartbeat(const base::Context& ctx, const config& cfg) {
  std::string tool = vostrelCLIPath();
  // Without the tool the task logs one warning and returns without reporting anything to cfg.auth.
  if (tool.empty()) {
    cfg.log.Print(
        "heartbeat: WARNING — token keep-warm DISABLED: `vostrel` CLI not found beside vostreld or on PATH. The "
        "deployer token WILL lapse on an idle box and dispatch + death-watch go DARK until a manual `vostrel "
        "refresh`. Reinstall so `vostrel` sits beside vostreld.");
    return;
  }
  cfg.log.Printf("heartbeat: armed — keeping the deployer token warm via {}", tool);
  for (;;) {
    auto t = now();
    // The plan and the logged remaining time use the same t, so the two figures agree.
    auto wait = heartbeatWait(cfg.authPath, t);
    if (auto exp = tokenExpiry(cfg.authPath)) {
      cfg.log.Printf("heartbeat: next refresh in {} (token exp {}, ~{} remaining)",
                     base::FormatDuration(roundSeconds(wait)), base::FormatRFC3339(*exp),
                     base::FormatDuration(roundSeconds(*exp - t)));
    } else {
      cfg.log.Printf("heartbeat: next refresh in {} (token exp UNREADABLE — {} fallback cadence)",
                     base::FormatDuration(roundSeconds(wait)), base::FormatDuration(heartbeatUnreadableWait));
    }
    // waitOrStop returns false only when ctx is cancelled; the loop then ends.
    if (!waitOrStop(ctx, wait)) return;
    cfg.log.Print("heartbeat: firing `vostrel refresh` now");
    // The expiry is captured before the run so that the unmoved-expiry check below has something
    // to compare.
    auto before = tokenExpiry(cfg.authPath);
    refreshRun run = refreshFn(ctx, tool, cfg.authPath);
    // A run cut short by cancellation returns without logging or reporting.
    if (ctx.Done()) return;
    // After an exit-0 run, the sign-in check speaks first: its reasons tell
    // the user what to do.
    std::optional<std::string> reason;
    // The sign-in check runs only after an exit-0 run. When it finds a reason, the unmoved-expiry
    // check is skipped, so the reason is what gets reported.
    if (!run.err) reason = verifyRefreshedAuth(cfg.authPath);
    if (!run.err && !reason && before) {
      // A refresh that leaves a token due for renewal where it was would run
      // again at once, every second, until the token lapses: count it as a
      // failure so the back-off applies. A token with time to spare that the
      // tool chose not to renew is simply planned again.
      auto after = tokenExpiry(cfg.authPath);
      // The new plan uses a fresh now(). A token 60 s from expiry is still due within the 5 min
      // lead and is counted as a failure. A token 2 h out plans more than the minimum and passes.
      // An unreadable new expiry never triggers this failure.
      if (after && *after <= *before && heartbeatWait(cfg.authPath, now()) <= heartbeatMinWait) {
        run.err = base::Error("exited 0 but the token's expiry did not move");
      }
    }
    // A failure logs the message, marks the box signed out with the joined detail, and waits
    // heartbeatFailWait before planning again.
    if (run.err) {
      cfg.log.Print(heartbeatRefreshFailMsg(run.err, run.output));
      cfg.auth->signedOut(boxAuthRefreshDetail(run.err, run.output));
      if (!waitOrStop(ctx, heartbeatFailWait)) return;
      continue;
    }
    // This line is logged before the reason check, so an exit-0 run that still cannot renew logs
    // both lines.
    cfg.log.Print("heartbeat: deployer token kept warm via `vostrel refresh` — dispatch stays alive on an idle box");
    if (reason) {
      cfg.log.Printf("heartbeat: `vostrel refresh` exited 0 but this box still cannot renew itself — {}", logText(*reason));
      cfg.auth->signedOut(*reason);
      if (!waitOrStop(ctx, heartbeatFailWait)) return;
      continue;
    }
    // The report is set to ok only when the run succeeded, verification found nothing, and the
    // expiry check passed.
    cfg.auth->ok();
  }
}

}  // namespace vostrel::daemon
