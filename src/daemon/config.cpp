/*
 * Chooses the service base URL and checks that it may be spoken to, and holds the timing settings
 * the daemon's tasks read. resolveBase tries the trimmed flag first, then the base stamped in
 * identity.json through identityBase, then defaultBaseURL, and removes trailing slashes from
 * whichever it picks. identityBase writes its own plain line to standard error for a file that
 * exists but cannot be read or parsed. checkBaseURL accepts https, or http only when the host is
 * loopback.
 */
#include "daemon/config.h"

#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace vostrel::daemon {

std::chrono::milliseconds reconnectFirst{1000};
std::chrono::milliseconds reconnectMax{30000};
std::chrono::milliseconds requestTimeout{5000};

std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

// Written before the logger exists: plain lines, no prefix of the logger's.
void earlyLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // Flushed at once so the line is out before any later output.
  std::fflush(stderr);
}

}  // namespace

std::string identityBase(const std::string& identityPath) {
  // The read is capped at 1 << 20 bytes, that is 1 MiB.
  auto text = base::ReadFileCapped(identityPath, 1 << 20);
  if (!text) {
    // A missing file just means no base was stamped, so it gives empty with no line; any other
    // read failure, such as the path being a directory, logs the unreadable line.
    if (!base::PathExists(identityPath)) return "";
    earlyLine(fmt::format("[vostreld] identity.json unreadable ({}) — falling back to {}", text.error().What(),
                          defaultBaseURL));
    return "";
  }
  auto j = base::ParseJson(*text);
  std::string why;
  // The malformed cases are checked in order and the first found is the one reported; a "base"
  // that is null passes here and counts as absent below.
  if (!j) {
    why = j.error().What();
  } else if (!j->is_object()) {
    why = fmt::format("identity.json holds a JSON {}, not an object", j->type_name());
  } else if (auto b = j->find("base"); b != j->end() && !b->is_null() && !b->is_string()) {
    why = fmt::format("base is a JSON {}, not a string", b->type_name());
  }
  if (!why.empty()) {
    earlyLine(fmt::format("[vostreld] identity.json malformed ({}) — falling back to {}", why, defaultBaseURL));
    return "";
  }
  // Looked up again because the iterator from the check above is scoped to that else-if.
  auto b = j->find("base");
  if (b == j->end() || b->is_null()) return "";
  return trimSlash(base::TrimSpace(b->get<std::string>()));
}

std::string resolveBase(std::string_view flagValue, const std::string& identityPath) {
  std::string chosen = base::TrimSpace(flagValue);
  // An all-blank flag trims to empty and so falls through to the identity file.
  if (chosen.empty()) chosen = identityBase(identityPath);
  if (chosen.empty()) chosen = defaultBaseURL;
  return trimSlash(chosen);
}

base::Status checkBaseURL(std::string_view url) {
  auto p = base::SplitURL(url);
  if (!p.hasScheme) return base::Fail(base::Error("not an absolute URL"));
  if (p.at) return base::Fail(base::Error("credentials in the URL are not allowed"));
  if (p.host.empty()) return base::Fail(base::Error("no host"));
  const std::string& scheme = p.scheme;
  if (scheme == "https") return {};
  // Plain http passes only when IsLoopbackHost accepts the parsed host.
  if (scheme == "http" && base::IsLoopbackHost(p.host)) return {};
  if (scheme == "http") return base::Fail(base::Error("plain http is allowed only to a loopback host"));
  // Any other scheme is refused with its name quoted in the error.
  return base::Fail(base::Errorf("scheme {} not allowed, need https", base::Quote(scheme)));
}

}  // namespace vostrel::daemon
