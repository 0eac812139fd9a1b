#include "proxy/checkin.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/http.h"
#include "base/rest.h"
#include "base/strings.h"
#include "proxy/attachments.h"
#include "proxy/credentials.h"
#include "base/log.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

std::string identityOrigin = "https://tuv.vostrel.com";
std::chrono::milliseconds identityFetchTimeout{3000};

bool operator==(const identityCaches& a, const identityCaches& b) {
  return a.deployerName == b.deployerName && a.homeChannel == b.homeChannel &&
         a.officeChannel == b.officeChannel && a.workspaceRepo == b.workspaceRepo &&
         a.workspacePrefix == b.workspacePrefix && a.trustProfile == b.trustProfile;
}

namespace {

using base::Json;

// --- The exact text of values inside a JSON document --------------------
//
// The service's numbers and its trust profile are shown and relayed as the
// text it sent (87.50 stays 87.50), which a parsed tree no longer knows. These
// walk a document that has already parsed, so they may assume it is valid.

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// i at an opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// i at the start of a value; returns the index after it. Iterative, so depth
// costs nothing.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
  return i;
}

std::string_view trimDoc(std::string_view s) {
  std::size_t b = skipSpace(s, 0);
  s.remove_prefix(b);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

std::string decodeKey(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto k = base::ParseJson(token);
  return k && k->is_string() ? k->get<std::string>() : "";
}

// The text of member key of the object whose text is obj (the last one when
// the key repeats, as the parser keeps it).
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  obj = trimDoc(obj);
  if (obj.empty() || obj[0] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  std::size_t i = 1;
  while (true) {
    i = skipSpace(obj, i);
    if (i >= obj.size() || obj[i] == '}') break;
    if (obj[i] == ',') {
      ++i;
      continue;
    }
    std::size_t ks = i;
    i = skipString(obj, i);
    std::string k = decodeKey(obj.substr(ks, i - ks));
    i = skipSpace(obj, i) + 1;  // the colon
    i = skipSpace(obj, i);
    std::size_t vs = i;
    i = skipValue(obj, i);
    if (k == key) found = obj.substr(vs, i - vs);
  }
  return found;
}

// The texts of the items of the array whose text is arr.
std::vector<std::string_view> rawItems(std::string_view arr) {
  std::vector<std::string_view> items;
  arr = trimDoc(arr);
  if (arr.empty() || arr[0] != '[') return items;
  std::size_t i = 1;
  while (true) {
    i = skipSpace(arr, i);
    if (i >= arr.size() || arr[i] == ']') break;
    if (arr[i] == ',') {
      ++i;
      continue;
    }
    std::size_t vs = i;
    i = skipValue(arr, i);
    items.push_back(arr.substr(vs, i - vs));
  }
  return items;
}

// --- Typed reading, the way a strict record decoder reads ----------------
//
// An absent or null member leaves its field empty; a member of another JSON
// type fails the whole record.

struct decodeError {};

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw decodeError{};
  return v->get<std::string>();
}

// A number member as the text the service sent.
std::string numberText(const Json& obj, std::string_view raw, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return "";
  if (!v->is_number()) throw decodeError{};
  auto r = rawMember(raw, key);
  return r ? std::string(*r) : "";
}

std::int64_t integer(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return 0;
  auto n = base::JsonInt64(*v);
  if (!n) throw decodeError{};
  return *n;
}

std::optional<double> optFloat(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) throw decodeError{};
  double d = v->get<double>();
  if (!std::isfinite(d)) throw decodeError{};
  return d;
}

std::optional<bool> optFlag(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) throw decodeError{};
  return v->get<bool>();
}

// A list member: absent or null is empty; each item must be of kind is.
template <typename Is>
const Json* list(const Json& obj, const char* key, Is is) {
  const Json* v = member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) throw decodeError{};
  for (const auto& item : *v) {
    if (!item.is_null() && !is(item)) throw decodeError{};
  }
  return v;
}

// The records of a list member, each read by read(item, its text as sent):
// absent or null is none, a null item a zero record, any other non-object
// fails the whole record.
template <typename T, typename Read>
std::vector<T> records(const Json& obj, std::string_view raw, const char* key, Read read) {
  std::vector<T> out;
  const Json* items = member(obj, key);
  if (items == nullptr) return out;
  if (!items->is_array()) throw decodeError{};
  auto rawList = rawMember(raw, key);
  auto texts = rawList ? rawItems(*rawList) : std::vector<std::string_view>{};
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    if (item.is_null()) {
      out.emplace_back();
    } else if (!item.is_object()) {
      throw decodeError{};
    } else {
      out.push_back(read(item, i < texts.size() ? texts[i] : std::string_view()));
    }
  }
  return out;
}

// "v%d" material: the text read as a base-10 integer greater than 0.
std::optional<std::int64_t> positiveInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  if (v <= 0) return std::nullopt;
  return v;
}

// Go's %g of a float64 at shortest precision: exponent form below 1e-4 and
// from 1e6 up.
std::string formatG(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci.starts_with('-');
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view sep = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// A block with lines is a newline and its lines; an empty one is nothing.
std::string block(const std::vector<std::string>& lines) {
  return lines.empty() ? "" : "\n" + joinLines(lines);
}

// --- The three records -----------------------------------------------------

void readDeployer(const std::string& body, identityCaches& rec) {
  auto j = base::ParseJsonObject(body);
  if (!j) return;
  try {
    std::string name = text(*j, "display_name");
    std::string home = text(*j, "home_channel");
    std::string office = text(*j, "office_channel");
    rec.deployerName = std::move(name);
    rec.homeChannel = home;
    rec.officeChannel = office.empty() ? home : office;
  } catch (const decodeError&) {
  }
}

// The Profile and Events lines of a trust profile that reads as one.
void trustProfileLines(std::string_view raw, std::vector<std::string>& lines) {
  auto j = base::ParseJson(raw);
  if (!j || !j->is_object()) return;
  try {
    auto chainValid = optFlag(*j, "chain_valid");
    std::string recency = text(*j, "recency");
    std::string status = text(*j, "status");
    auto diversity = optFloat(*j, "event_diversity");
    auto age = optFloat(*j, "key_age_days");
    const Json* types = list(*j, "event_types", [](const Json& t) { return t.is_string(); });

    std::vector<std::string> parts;
    if (chainValid) parts.push_back(fmt::format("chain_valid={}", *chainValid));
    if (!recency.empty()) parts.push_back("recency=" + recency);
    if (!status.empty()) parts.push_back("status=" + status);
    if (diversity) parts.push_back(fmt::format("diversity={:.2f}", *diversity));
    if (age) parts.push_back("age=" + formatG(*age) + "d");
    if (!parts.empty()) lines.push_back("Profile: " + joinLines(parts, ", "));
    if (types != nullptr && !types->empty()) {
      std::vector<std::string> names;
      for (const auto& t : *types) names.push_back(t.is_string() ? t.get<std::string>() : "");
      lines.push_back("Events: " + joinLines(names, ", "));
    }
  } catch (const decodeError&) {
  }
}

// Block B. The trust profile is kept only when the whole record decodes.
std::vector<std::string> readCatchup(const std::string& body, identityCaches& rec) {
  auto j = base::ParseJsonObject(body);
  if (!j) return {};
  std::string_view raw = body;
  try {
    std::string score = numberText(*j, raw, "trust_score");
    std::optional<std::string_view> profile;
    if (member(*j, "trust_profile") != nullptr) profile = rawMember(raw, "trust_profile");
    std::int64_t chainLength = 0;
    if (const Json* chain = member(*j, "chain")) {
      if (!chain->is_object()) throw decodeError{};
      chainLength = integer(*chain, "chain_length");
    }
    struct connection {
      std::string peer, strength, warmth;
    };
    auto conns = records<connection>(*j, raw, "connections", [](const Json& c, std::string_view rawItem) {
      connection conn{text(c, "peer"), "", text(c, "warmth")};
      const Json* s = member(c, "strength");
      if (s != nullptr && s->is_string()) {
        conn.strength = s->get<std::string>();
      } else if (s != nullptr && s->is_number() && std::isfinite(s->get<double>())) {
        // A number in shortest decimal form: 0.750 shows as 0.75, 1e2 as 100.
        conn.strength = formatG(s->get<double>());
      } else {
        // Flags as sent; anything else as its JSON text.
        auto r = rawMember(rawItem, "strength");
        conn.strength = r ? std::string(*r) : "null";
      }
      return conn;
    });

    std::vector<std::string> lines;
    if (!score.empty()) lines.push_back("Trust score: " + score + "/100");
    if (profile && *profile != "null") {
      rec.trustProfile = std::string(*profile);
      trustProfileLines(*profile, lines);
    }
    if (chainLength > 0) lines.push_back(fmt::format("Chain: {} events", chainLength));
    if (!conns.empty()) {
      lines.push_back(fmt::format("Connections ({}):", conns.size()));
      for (const auto& c : conns) lines.push_back(fmt::format("  {} (strength={}, {})", c.peer, c.strength, c.warmth));
    }
    return lines;
  } catch (const decodeError&) {
    rec.trustProfile.clear();
    return {};
  }
}

constexpr std::string_view kKtpWarning =
    "\n⚠ Last write to your profile came from a human KTP edit. On your next update_memory call, MERGE your "
    "changes into the current row instead of replacing it — surface the conflict in chat before clobbering the "
    "human's edit.";
constexpr std::string_view kMemoryNote =
    "\nKeep each memory blob ≤ 64KB. On HTTP 413 from update_memory, compact aggressively (drop oldest entries, "
    "merge duplicates) before retry — there is no log model in v1, so truncation is the only knob.";

// Block P.
std::vector<std::string> readProfile(const std::string& body) {
  auto j = base::ParseJsonObject(body);
  if (!j) return {};
  std::string_view raw = body;
  try {
    std::string learnings = text(*j, "learnings_json");
    std::string antiPatterns = text(*j, "anti_patterns");
    std::string sizing = text(*j, "sizing_notes");
    std::string updatedAt = text(*j, "updated_at");
    std::string updatedBy = text(*j, "updated_by");
    std::string updatedVia = text(*j, "updated_via");
    std::string version = numberText(*j, raw, "version");
    struct skill {
      std::string name, description, version;
    };
    auto skills = records<skill>(*j, raw, "skills", [](const Json& sk, std::string_view rawItem) {
      text(sk, "argument_hint");  // read, never shown
      return skill{text(sk, "name"), text(sk, "description"), numberText(sk, rawItem, "version")};
    });

    std::vector<std::string> lines;
    if (!learnings.empty() && learnings != "{}") lines.push_back("Learnings: " + learnings);
    if (!antiPatterns.empty() && antiPatterns != "[]") lines.push_back("Anti-patterns: " + antiPatterns);
    if (!sizing.empty()) lines.push_back("Sizing: " + sizing);
    if (!updatedAt.empty()) {
      std::string line = "Profile updated: " + updatedAt;
      if (!updatedBy.empty()) line += " by " + updatedBy;
      if (!updatedVia.empty()) line += " via " + updatedVia;
      if (auto v = positiveInt(version)) line += fmt::format(" (v{})", *v);
      lines.push_back(std::move(line));
    }
    if (updatedVia == "ktp_edit") lines.emplace_back(kKtpWarning);
    lines.emplace_back(kMemoryNote);
    if (!skills.empty()) {
      std::vector<std::string> el;
      el.push_back(fmt::format(
          "\nBackpack skills ({}) — call backpack_skill(name) to load one when a task matches its description:",
          skills.size()));
      for (const auto& sk : skills) {
        std::string line = "  " + sk.name;
        if (auto v = positiveInt(sk.version)) line += fmt::format(" (v{})", *v);
        if (!sk.description.empty()) line += " — " + sk.description;
        el.push_back(std::move(line));
      }
      lines.push_back(joinLines(el));
    }
    return lines;
  } catch (const decodeError&) {
    return {};
  }
}

// Block H.
std::vector<std::string> header(const identityCaches& rec) {
  std::vector<std::string> lines;
  if (!rec.deployerName.empty()) lines.push_back("Deployer: " + rec.deployerName);
  if (!rec.officeChannel.empty()) {
    std::string line = "Office: " + rec.officeChannel;
    if (!rec.deployerName.empty()) {
      line += " (/" + base::ToLowerUnicode(base::TrimSpace(rec.deployerName)) + "/office)";
    }
    lines.push_back(std::move(line));
  }
  if (!rec.homeChannel.empty()) lines.push_back("Home channel: " + rec.homeChannel);
  if (!rec.workspacePrefix.empty() && !rec.workspaceRepo.empty()) {
    lines.push_back("Project: " + rec.workspacePrefix + " (" + rec.workspaceRepo + ")");
  } else if (!rec.workspaceRepo.empty()) {
    lines.push_back("Project: " + rec.workspaceRepo);
  }
  return lines;
}

std::string handleOf(const std::string& id) { return id.substr(0, id.find('@')); }

void logWorkspace(const identityCaches& rec) {
  plog.Printf("workspace: {} ({}) — overrides git remote", base::LogValue(rec.workspacePrefix),
              base::LogValue(rec.workspaceRepo));
}

}  // namespace

base::Result<std::string> getIdentityJSON(const base::Context& ctx, const base::RestClient& client,
                                          const std::string& url, const std::string& bearer) {
  base::HttpRequest req = base::RestRequest("GET", url, bearer);
  base::CapBody(req, kIdentityBodyMax);
  auto resp = client.Do(ctx.WithTimeout(identityFetchTimeout), std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Fail(base::Errorf("status {}", resp->status));
  return std::move(resp->body);
}

std::string checkinText(const checkinReads& reads, identityCaches& record) {
  if (reads.deployer) readDeployer(*reads.deployer, record);
  std::vector<std::string> badge;
  if (reads.catchup) badge = readCatchup(*reads.catchup, record);
  std::vector<std::string> profile;
  if (reads.profile) profile = readProfile(*reads.profile);
  return block(header(record)) + block(badge) + block(profile);
}

std::string fetchIdentityBackpack(Proxy& p, const base::Context& ctx, const std::string& bearer,
                                  const std::string& id, const std::string& deployerId) {
  identityCaches rec;
  if (auto home = vostrelHome()) {
    if (auto cred = readCredential(*home, handleOf(id))) {
      rec.workspaceRepo = cred->workspaceRepo;
      rec.workspacePrefix = cred->workspacePrefix;
    }
  }
  checkinReads reads;
  auto get = [&](const std::string& url) -> std::optional<std::string> {
    auto body = getIdentityJSON(ctx, p.hc, url, bearer);
    if (!body) return std::nullopt;
    return std::move(*body);
  };
  if (!deployerId.empty()) reads.deployer = get(p.base + "/api/deployer/" + base::PathEscape(deployerId));
  reads.catchup = get(identityOrigin + "/api/catchup/" + base::PathEscape(id));
  reads.profile = get(p.base + "/api/identity/" + base::PathEscape(id));

  std::string text = checkinText(reads, rec);
  p.setIdentityCaches(rec);
  if (!rec.workspaceRepo.empty()) logWorkspace(rec);
  return text;
}

void seedWorkspaceFromCredential(Proxy& p, const std::string& id) {
  std::string handle = handleOf(id);
  if (handle.empty()) return;
  auto home = vostrelHome();
  if (!home) return;
  auto cred = readCredential(*home, handle);
  if (!cred || cred->workspaceRepo.empty()) return;
  p.setWorkspace(cred->workspaceRepo, cred->workspacePrefix);
  identityCaches shown;
  shown.workspaceRepo = cred->workspaceRepo;
  shown.workspacePrefix = cred->workspacePrefix;
  logWorkspace(shown);
}

void injectTrustProfile(const std::string& cached, const std::string& name, Json& args) {
  if (name != "join_channel" || cached.empty() || !emptyStrArg(args, "trust_profile")) return;
  if (!args.is_object()) args = Json::object();
  args["trust_profile"] = cached;
}

}  // namespace vostrel::proxy
