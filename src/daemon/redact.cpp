#include "daemon/redact.h"

#include <span>

#include "base/env.h"
#include "base/log.h"
#include "base/redact.h"

namespace vostrel::daemon {

namespace {

// The secrets the proxy takes out of what an agent narrates, but for the two
// guesses that fit prose and not command output: an upper-case assignment
// and any long opaque run. Tails carry session ids, typed command lines and
// paths that must reach the service as they are.
const base::SecretRedactor& secrets() {
  static const base::SecretRedactor r({
      {base::SecretKind::WebToken, std::string(jwtMark)},
      {base::SecretKind::Bearer, std::string(secretMark)},
      {base::SecretKind::VendorKey, std::string(secretMark)},
      {base::SecretKind::PrivateKeyBlock, std::string(secretMark)},
      {base::SecretKind::URLPassword, std::string(secretMark)},
  });
  return r;
}

}  // namespace

bool patternsCompiled() { return secrets().ok(); }

std::string redact(std::string_view text, keptNames keep) {
  std::string out = secrets().Redact(text, std::span<const std::string_view>(keep.begin(), keep.size()));
  std::string home = base::Getenv("HOME");
  // A home of "/" would turn every slash into "~".
  if (home.find_first_not_of('/') == std::string::npos) return out;
  std::string res;
  res.reserve(out.size());
  std::size_t from = 0;
  for (std::size_t at = out.find(home); at != std::string::npos; at = out.find(home, from)) {
    res.append(out, from, at - from);
    res += '~';
    from = at + home.size();
  }
  res.append(out, from);
  return res;
}

std::string logText(std::string_view text, keptNames keep) { return base::LogValue(redact(text, keep)); }
std::string logText(const base::Error& err) { return logText(err.What()); }

}  // namespace vostrel::daemon
