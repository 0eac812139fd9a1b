#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/strings.h"

namespace vostrel::base {

namespace {
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

URLParts SplitURL(std::string_view raw, URLReading reading) {
  URLParts p;
  std::size_t begin = 0;
  if (reading == URLReading::strict) {
    if (auto sep = raw.find("://"); sep != std::string_view::npos) {
      p.hasScheme = true;
      p.scheme = ToLower(raw.substr(0, sep));
      begin = sep + 3;
    }
  } else {
    if (!raw.empty() && isAlpha(raw[0])) {
      std::size_t i = 1;
      while (i < raw.size() && isSchemeChar(raw[i])) ++i;
      if (i + 1 < raw.size() && raw[i] == ':' && raw[i + 1] == '/') {
        p.hasScheme = true;
        p.scheme = ToLower(raw.substr(0, i));
        begin = i + 1;
      }
    }
    while (begin < raw.size() && raw[begin] == '/') ++begin;
  }
  p.authorityBegin = begin;
  auto end = raw.find_first_of("/?#", begin);
  p.authorityEnd = end == std::string_view::npos ? raw.size() : end;
  std::string_view hostPort = raw.substr(begin, p.authorityEnd - begin);
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) {
    p.at = begin + at;
    hostPort.remove_prefix(at + 1);
  }
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close != std::string_view::npos) p.host = std::string(hostPort.substr(1, close - 1));
  } else {
    p.host = std::string(hostPort.substr(0, hostPort.find(':')));
  }
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h = ToLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<UserinfoSpan> FindURLUserinfo(std::string_view raw) {
  auto p = SplitURL(raw, URLReading::libcurl);
  if (!p.at) return std::nullopt;
  return UserinfoSpan{p.authorityBegin, *p.at};
}

std::string RedactURLUserinfo(std::string_view raw) {
  auto span = FindURLUserinfo(raw);
  if (!span) return std::string(raw);
  std::string out(raw.substr(0, span->begin));
  out += "xxxxx";
  out += raw.substr(span->at);
  return out;
}

}  // namespace vostrel::base
