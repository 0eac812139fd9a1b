/*
 * Checks made before launching an agent on this machine. harnessGate reads the harness list
 * stamped in the home's identity.json and refuses when it is non-empty and lacks claude. SeatGate
 * finds the service base and a deployer token (seatAuth). If the token is unexpired and the base
 * uses https or loopback http, it asks the service through the replaceable fetchSeat; otherwise,
 * or when that fetch fails or returns another status, it falls back to the seat mirror file.
 * judgeSeat then refuses an agent seated in the cloud or on another machine, whose name
 * boxHandleFrom derives from the host name.
 */
#include "spawn/gates.h"

#include <cctype>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/rest.h"
#include "base/strings.h"
#include "base/url.h"
#include "spawn/registry.h"
#include "spawn/warn.h"

namespace vostrel::spawn {

namespace {

// 1 MiB, the read cap for every settings, credential and mirror file read here.
constexpr std::size_t credentialFileCap = 1 << 20;

// Unreadable, unparseable and non-object files all give nullopt.
std::optional<base::Json> readJsonObject(const std::string& path) {
  auto text = base::ReadFileCapped(path, credentialFileCap);
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// identity.json's base; empty when missing, malformed or unset.
std::string seatIdentityBase(const std::string& home) {
  auto j = readJsonObject(base::JoinPath(home, ".vostrel/identity.json"));
  std::string baseURL;
  if (!j || !base::ReadJsonFields(*j, {{"base", &baseURL}})) return "";
  return base::TrimSpace(baseURL);
}

// auth.json's tuv.id_token; empty when missing or malformed.
std::string deployerIDToken(const std::string& home) {
  auto j = readJsonObject(base::JoinPath(home, ".vostrel/auth.json"));
  std::string token;
  // Reads id_token from inside the nested tuv object.
  auto idToken = [&](const base::Json& tuv) { return base::ReadJsonFields(tuv, {{"id_token", &token}}); };
  if (!j || !base::ReadJsonFields(*j, {{"tuv", idToken}})) return "";
  return token;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::Error seatRefusal(std::string rest) {
  return base::Error(ErrSeatRefused, fmt::format("{}: {}", ErrSeatRefused.text, rest));
}

}  // namespace

// A function pointer that starts as realFetchSeat and can be reassigned, so SeatGate can be run
// without the network.
SeatFetcher fetchSeat = realFetchSeat;
std::chrono::milliseconds seatFetchTimeout{4000};

std::optional<std::vector<std::string>> harnessStamp(const std::string& home) {
  auto j = readJsonObject(base::JoinPath(home, ".vostrel/identity.json"));
  std::vector<std::string> out;
  if (!j || !base::ReadJsonFields(*j, {{"harnesses", &out}}, {.nullEntry = base::JsonNullEntry::isWrongType})) {
    return std::nullopt;
  }
  return out;
}

base::Status harnessGate(const std::string& home) {
  auto list = harnessStamp(home);
  // No stamp, or an empty list, puts no limit on harnesses.
  if (!list || list->empty()) return {};
  for (const auto& h : *list) {
    // Case and surrounding spaces are ignored, so " Claude " passes.
    if (base::ToLower(base::TrimSpace(h)) == "claude") return {};
  }
  // The chosen list appears twice: ", "-joined to read, and ","-joined after claude in the
  // command, e.g. x,y gives "harness set claude,x,y".
  return base::Fail(base::Error(
      ErrHarnessRefused,
      fmt::format("{}: this Mac was set up without Claude Code as a harness (chosen: {}) — agents "
                  "run on Claude Code. sign in to Claude Code (claude auth login), then: vostrel "
                  "harness set claude,{}",
                  ErrHarnessRefused.text, fmt::join(*list, ", "), fmt::join(*list, ","))));
}

std::pair<std::string, std::string> seatAuth(const std::string& home) {
  std::string baseURL = base::TrimSpace(base::Getenv("VOSTREL_BASE"));
  if (baseURL.empty()) baseURL = seatIdentityBase(home);
  if (baseURL.empty()) baseURL = DefaultServiceBase;
  baseURL = trimTrailingSlashes(std::move(baseURL));

  std::string token = deployerIDToken(home);
  // An expired or unreadable token is cleared, which sends SeatGate to the mirror.
  if (!token.empty() && jwtPastExp(token, now())) token.clear();
  return {baseURL, token};
}

// Any malformed token counts as expired. Padding '=' is stripped before base64url decoding, and a
// missing or zero exp is expired too. exp is compared with whole seconds: exp 100 at 100.9 s
// floors to 100 and counts as past.
bool jwtPastExp(std::string_view token, base::SystemTime at) {
  auto parts = base::Split(token, '.');
  if (parts.size() != 3) return true;
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = base::Base64URLDecode(payload);
  if (!decoded) return true;
  auto claims = base::ParseJson(*decoded);
  std::int64_t e = 0;
  if (!claims || !base::ReadJsonFields(*claims, {{"exp", &e}}) || e == 0) return true;
  auto nowSec = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  return e <= nowSec;
}

// Any https host is allowed; http only for a loopback host; a URL with no scheme or host never is.
bool seatBaseTrusted(std::string_view baseURL) {
  auto p = base::SplitURL(baseURL);
  if (!p.hasScheme || p.host.empty()) return false;
  if (p.scheme == "https") return true;
  return p.scheme == "http" && base::IsLoopbackHost(p.host);
}

std::string baseForLog(std::string_view baseURL) {
  auto span = base::FindURLUserinfo(baseURL);
  if (!span) return std::string(baseURL);
  // Keeps the text before the userinfo span and after its end marker, so credentials in the URL
  // don't reach the log.
  return std::string(baseURL.substr(0, span->begin)) + std::string(baseURL.substr(span->at + 1));
}

base::Status SeatGate(const base::Context& ctx, const std::string& home, std::string_view agent) {
  auto [baseURL, token] = seatAuth(home);
  if (!token.empty()) {
    if (!seatBaseTrusted(baseURL)) {
      warnf("seat check skipped: the deployer token goes only to https or to http on this "
            "machine, not to {}; deciding from the seat mirror",
            base::Quote(baseForLog(baseURL)));
    } else if (auto ans = fetchSeat(ctx, baseURL, token, std::string(agent))) {
      // Only a 200 with a row is judged from the service; a 404 admits the agent without reading
      // the mirror.
      if (ans->status == 200 && ans->row) return judgeSeat(agent, ans->row);
      if (ans->status == 404) return {};
    }
  }
  // Reached with no token, an untrusted base, a failed fetch or any other status.
  return judgeSeat(agent, ReadSeatMirror(home, agent));
}

base::Result<SeatAnswer> realFetchSeat(const base::Context& ctx, const std::string& baseURL,
                                       const std::string& token, const std::string& agent) {
  // The agent name goes into the path as given.
  base::HttpRequest req = base::RestRequest(
      "GET", trimTrailingSlashes(baseURL) + "/api/agents/" + agent + "/seat", token);
  req.headers.emplace_back("Accept", "application/json");
  req.maxBody = seatBodyCap;
  auto resp = base::RestClient(seatFetchTimeout).Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  SeatAnswer ans;
  ans.status = resp->status;
  // A non-200 answer is a success holding only the status, so SeatGate can tell 404 from other
  // codes.
  if (resp->status != 200) return ans;
  auto row = decodeSeatRow(resp->body);
  if (!row) return base::Fail(base::Wrap(row.error(), "seat lookup for @{}", agent));
  ans.row = std::move(*row);
  return ans;
}

std::string seatMirrorPath(const std::string& home, std::string_view agent) {
  return base::JoinPath(home, ".vostrel/agents/" + std::string(agent) + ".seat.json");
}

base::Result<SeatRow> decodeSeatRow(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  SeatRow row;
  auto st = base::ReadJsonFields(*j, {{"runs_on", &row.RunsOn},
                                      {"model", &row.Model},
                                      {"heavy_model", &row.HeavyModel},
                                      {"toolset", &row.Toolset},
                                      {"box", &row.Box},
                                      {"updated_at", &row.UpdatedAt},
                                      {"updated_by", &row.UpdatedBy},
                                      {"session_budget", &row.SessionBudget}});
  if (!st) return base::Fail(base::Wrap(st.error(), "seat"));
  return row;
}

std::optional<SeatRow> ReadSeatMirror(const std::string& home, std::string_view agent) {
  auto text = base::ReadFileCapped(seatMirrorPath(home, agent), credentialFileCap);
  if (!text) return std::nullopt;
  auto row = decodeSeatRow(*text);
  // A mirror row without runs_on counts as no row, which judgeSeat admits.
  if (!row || base::TrimSpace(row->RunsOn).empty()) return std::nullopt;
  return *row;
}

base::Status judgeSeat(std::string_view agent, const std::optional<SeatRow>& row) {
  if (!row) return {};
  // Matching ignores case and spaces; a value other than mac or cloud admits the agent.
  std::string where = base::ToLower(base::TrimSpace(row->RunsOn));
  if (where == "mac") {
    std::string box = base::TrimSpace(row->Box);
    // An empty box admits the agent; only a box naming another machine refuses.
    if (!box.empty() && box != BoxHandle()) {
      return base::Fail(seatRefusal(fmt::format(
          "@{} is seated on {} — move it to This Mac on its profile (or retire it there) to seat "
          "it here",
          agent, box)));
    }
    return {};
  }
  if (where == "cloud") {
    std::string model = row->Model.empty() ? "" : " (" + row->Model + ")";
    return base::Fail(seatRefusal(fmt::format(
        "@{} runs on Kestrune cloud{} — move it to This Mac on its profile to seat it here", agent,
        model)));
  }
  return {};
}

std::string BoxHandle() {
  char buf[256] = {};
  // One byte is kept back so the zeroed buffer stays terminated if the name is cut short; failure
  // falls back to "mac".
  if (::gethostname(buf, sizeof buf - 1) != 0) return boxHandleFrom("");
  return boxHandleFrom(buf);
}

std::string boxHandleFrom(std::string_view host) {
  if (base::TrimSpace(host).empty()) return "mac";
  std::string out;
  for (std::size_t i = 0; i < host.size();) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c < 0x80) {
      char l = static_cast<char>(std::tolower(c));
      // ASCII letters are lowered; digits and . _ - stay; anything else becomes '-', so "My Host"
      // becomes "my-host".
      bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '_' ||
                  l == '-';
      out += keep ? l : '-';
      ++i;
      continue;
    }
    // One "-" per non-ASCII character: skip the rest of its UTF-8 sequence.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t j = 1;
    while (j < len && i + j < host.size() &&
           (static_cast<unsigned char>(host[i + j]) & 0xC0) == 0x80) {
      ++j;
    }
    out += '-';
    i += j;
  }
  auto trim = [](char ch) { return ch == '-' || ch == '.' || ch == '_'; };
  std::size_t b = 0, e = out.size();
  while (b < e && trim(out[b])) ++b;
  while (e > b && trim(out[e - 1])) --e;
  // Leading and trailing '-', '.' and '_' are trimmed: "__é__" maps to "__-__" and trims to empty,
  // giving "mac".
  out = out.substr(b, e - b);
  if (out.empty()) return "mac";
  if (out.size() > 64) out.resize(64);
  return out;
}

}  // namespace vostrel::spawn
