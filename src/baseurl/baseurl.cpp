#include "baseurl/baseurl.h"

#include <re2/re2.h>

#include <optional>

#include "base/strings.h"
#include "base/url.h"

namespace vostrel::baseurl {

namespace {

// The parts of a URL the check looks at, read the way the standard URL
// grammar reads them (the scheme case-folded, the host unescaped).
struct parsedURL {
  std::string scheme;
  std::string host;  // including any port; empty for an opaque URL
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class part { host, other };

// Characters a host may hold unescaped.
bool hostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Percent-decodes s; nullopt for a broken escape, or in a host for an
// escaped ASCII byte (other than %25) or a character a host cannot hold.
std::optional<std::string> unescape(std::string_view s, part p) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      if (p == part::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (p == part::host && !hostChar(static_cast<unsigned char>(c))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  std::string_view colonPort;
  if (base::HasPrefix(host, "[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    colonPort = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) return std::nullopt;
  return unescape(host, part::host);
}

// Reads raw as the standard URL grammar does; nullopt when it does not parse.
std::optional<parsedURL> parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  std::string_view frag;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!unescape(frag, part::other)) return std::nullopt;

  parsedURL u;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) return u;  // opaque: no host
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (base::HasPrefix(rest, "//") && (!u.scheme.empty() || !base::HasPrefix(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo) || !unescape(userinfo, part::other)) return std::nullopt;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  if (!unescape(rest, part::other)) return std::nullopt;
  return u;
}

const RE2& hostAllowlist() {
  static const RE2 re([] {
    std::string d1 = RE2::QuoteMeta(std::string(kServiceDomain));
    std::string d2 = RE2::QuoteMeta(std::string(kSecondServiceDomain));
    return d1 + "|[a-z0-9.-]+\\." + d1 + "|" + d2 + "|[a-z0-9.-]+\\." + d2 +
           "|localhost(?::[0-9]+)?|127\\.0\\.0\\.1(?::[0-9]+)?";
  }());
  return re;
}

const RE2& localDevHost() {
  static const RE2 re("(?:localhost|127\\.0\\.0\\.1)(?::[0-9]+)?");
  return re;
}

}  // namespace

bool hostAllowed(std::string_view host) {
  return RE2::FullMatch(re2::StringPiece(host.data(), host.size()), hostAllowlist());
}

base::Result<std::string> Validate(std::string_view raw, std::string_view setting) {
  std::string shown = base::Quote(base::RedactURLUserinfo(raw));
  auto u = parse(raw);
  if (!u) return base::Fail(base::Errorf("{} refused: did not parse (got {})", setting, shown));
  std::string host = base::ToLower(u->host);
  if (u->scheme == "http") {
    // Exactly this machine: a host that merely begins with "localhost" can be
    // a subdomain of anything, the service's own domains included.
    if (!RE2::FullMatch(re2::StringPiece(host.data(), host.size()), localDevHost())) {
      return base::Fail(base::Errorf(
          "{} refused: http:// only allowed for localhost / 127.0.0.1 (got {})", setting, shown));
    }
  } else if (u->scheme != "https") {
    // Without "//" the text before the first ":" is both the scheme and part
    // of what base::RedactURLUserinfo hid; then the scheme is hidden too.
    auto span = base::FindURLUserinfo(raw);
    std::string scheme = span && span->begin == 0 ? "xxxxx" : u->scheme;
    return base::Fail(base::Errorf("{} refused: scheme {} not allowed, need https:// (got {})",
                                   setting, base::Quote(scheme), shown));
  }
  if (!hostAllowed(host)) {
    return base::Fail(base::Errorf("{} refused: host {} not in vostrel allowlist (got {})", setting,
                                   base::Quote(host), shown));
  }
  std::string out(raw);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace vostrel::baseurl
