/*
 * Builds the set_identity check-in text and the identity caches it leaves in the proxy.
 * fetchIdentityBackpack starts a fresh record from the agent's credential file, makes up to three
 * GETs through getIdentityJSON, and hands the bodies to checkinText, which decodes each with
 * readDeployer, readCatchup and readProfile and joins the header, badge and profile blocks; the
 * filled record then replaces the proxy's caches whole. Numbers and the trust profile are taken
 * from the body text itself through rawMember, so they appear exactly as sent.
 * seedWorkspaceFromCredential sets only the workspace at start-up, and injectTrustProfile later
 * hands the cached profile to join_channel.
 */
#include "proxy/checkin.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json_fields.h"
#include "base/rest.h"
#include "base/strings.h"
#include "proxy/attachments.h"
#include "proxy/credentials.h"
#include "base/log.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

// Not const: the check-in fixture points it at the fake service and restores it afterwards.
std::string identityOrigin = "https://tuv.vostrel.com";
// Read at each call of getIdentityJSON, so a change applies to the next read; each of the three
// reads gets the full span.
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
// text it sent (87.50 stays 87.50), which a parsed tree no longer knows.

// The text of member key of the object whose text is obj (the last one when
// the key repeats, as the parser keeps it).
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  // Every matching member overwrites found, so a repeated key yields its last value; the walker's
  // own status is discarded.
  std::optional<std::string_view> found;
  (void)base::ForEachJsonMember(obj, [&](const std::string& k, std::string_view value) {
    if (k == key) found = value;
  });
  return found;
}

// The texts of the items of the array whose text is arr.
std::vector<std::string_view> rawItems(std::string_view arr) {
  std::vector<std::string_view> items;
  (void)base::ForEachJsonElement(arr, [&](std::string_view value) { items.push_back(value); });
  return items;
}

// --- Members read as sent ---------------------------------------------------
//
// Beside the typed fields of base::ReadJsonFields, an absent or null member
// leaving its field empty and one of another JSON type failing the record.

// A number member as the text the service sent, raw being its record's text.
base::JsonMemberReader numberText(std::string_view raw, std::string_view key, std::string& out) {
  // The lambda keeps raw and key as views and out by reference, so the record text, key and target
  // must outlive the read. The parsed value only checks the type; the text comes from raw, so
  // 87.50 stays "87.50", and a member not found in raw leaves out empty.
  return [raw, key, &out](const Json& v) -> base::Status {
    if (!v.is_number()) return base::Fail(base::Errorf("{} is not a number", key));
    auto r = rawMember(raw, key);
    out = r ? std::string(*r) : "";
    return {};
  };
}

// The records of a list member, each read by read(item, its text as sent,
// record): a null item is a zero record, any other item that read refuses
// (every one that is not an object) fails the whole record.
template <typename T, typename Read>
base::JsonMemberReader records(std::string_view raw, std::string_view key, std::vector<T>& out, Read read) {
  return [raw, key, &out, read](const Json& items) -> base::Status {
    if (!items.is_array()) return base::Fail(base::Errorf("{} is not a list", key));
    // Parsed items and their texts are paired by position; when the raw list yields fewer texts,
    // the reader gets an empty view for the rest.
    auto rawList = rawMember(raw, key);
    auto texts = rawList ? rawItems(*rawList) : std::vector<std::string_view>{};
    for (std::size_t i = 0; i < items.size(); ++i) {
      T rec;
      if (!items[i].is_null()) {
        if (auto st = read(items[i], i < texts.size() ? texts[i] : std::string_view(), rec); !st) return st;
      }
      // Records are appended in order, with null items as default records, so out gains one entry
      // per item; out is not cleared first.
      out.push_back(std::move(rec));
    }
    return {};
  };
}

// "v%d" material: the text read as a base-10 integer greater than 0.
std::optional<std::int64_t> positiveInt(std::string_view s) {
  // std::from_chars rejects a leading plus, so one is stripped first. Examples: "+7" gives 7, "07"
  // gives 7, "7.0" fails on the leftover text, and "0", "-3" and "+" give nothing.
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
  // Shortest round-trip digits in scientific form, e.g. 87.5 prints as 8.75e+01; the mantissa's
  // digits and the exponent are then pulled apart.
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
  // The exponent's '+' sign is skipped for the same reason as in positiveInt.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  // Exponent form with at least two exponent digits: 1234567 gives 1.234567e+06 and 0.00001 gives
  // 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  // Fixed form: 87.5 has digits 875 and dp 2, giving 87.5; 0.001 has dp -2, so two zeros follow
  // the point; 100 has digits 1 and dp 3, so two zeros pad it.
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
  // checkinText concatenates blocks, so each non-empty one starts a new line after the previous
  // text.
  return lines.empty() ? "" : "\n" + joinLines(lines);
}

// --- The three records -----------------------------------------------------

void readDeployer(const std::string& body, identityCaches& rec) {
  // Any parse or field failure returns before touching rec, so earlier deployer fields survive a
  // bad body.
  auto j = base::ParseJsonObject(body);
  if (!j) return;
  std::string name, home, office;
  auto st = base::ReadJsonFields(
      *j, {{"display_name", &name}, {"home_channel", &home}, {"office_channel", &office}});
  if (!st) return;
  rec.deployerName = std::move(name);
  // Copied, not moved, because home is still needed as the office fallback on the next line.
  rec.homeChannel = home;
  rec.officeChannel = office.empty() ? home : office;
}

// The Profile and Events lines of a trust profile that reads as one.
void trustProfileLines(std::string_view raw, std::vector<std::string>& lines) {
  // Text that fails to decode, or has a field of the wrong type, adds no lines at all.
  auto j = base::ParseJson(raw);
  if (!j) return;
  std::optional<bool> chainValid;
  std::string recency, status;
  std::optional<double> diversity, age;
  std::vector<std::string> types;
  auto st = base::ReadJsonFields(*j, {{"chain_valid", &chainValid},
                                      {"recency", &recency},
                                      {"status", &status},
                                      {"event_diversity", &diversity},
                                      {"key_age_days", &age},
                                      {"event_types", &types}});
  if (!st) return;

  std::vector<std::string> parts;
  if (chainValid) parts.push_back(fmt::format("chain_valid={}", *chainValid));
  if (!recency.empty()) parts.push_back("recency=" + recency);
  if (!status.empty()) parts.push_back("status=" + status);
  // Two decimals for diversity (0.5 shows 0.50) but shortest form for age, so 12 days shows as
  // age=12d; a part is left out when its field is absent or empty.
  if (diversity) parts.push_back(fmt::format("diversity={:.2f}", *diversity));
  if (age) parts.push_back("age=" + formatG(*age) + "d");
  if (!parts.empty()) lines.push_back("Profile: " + joinLines(parts, ", "));
  if (!types.empty()) lines.push_back("Events: " + joinLines(types, ", "));
}

// Block B. The trust profile is kept only when the whole record decodes.
std::vector<std::string> readCatchup(const std::string& body, identityCaches& rec) {
  // raw views body, which the caller keeps alive, so every text taken from it stays valid while
  // the lines are built.
  auto j = base::ParseJsonObject(body);
  if (!j) return {};
  std::string_view raw = body;
  std::string score;
  std::optional<std::string_view> profile;
  std::int64_t chainLength = 0;
  struct connection {
    std::string peer, strength, warmth;
  };
  std::vector<connection> conns;
  // Peer and warmth are typed text; strength takes any JSON type, so it is read by hand below.
  auto readConnection = [](const Json& c, std::string_view rawItem, connection& conn) -> base::Status {
    if (auto st = base::ReadJsonFields(c, {{"peer", &conn.peer}, {"warmth", &conn.warmth}}); !st) return st;
    auto s = c.find("strength");
    if (s != c.end() && s->is_string()) {
      conn.strength = s->get<std::string>();
    } else if (s != c.end() && s->is_number() && std::isfinite(s->get<double>())) {
      // A number in shortest decimal form: 0.750 shows as 0.75, 1e2 as 100.
      conn.strength = formatG(s->get<double>());
    } else {
      // Flags as sent; anything else as its JSON text.
      auto r = rawMember(rawItem, "strength");
      // An absent strength has no raw text and shows as null; true shows as true, and an object as
      // its JSON text.
      conn.strength = r ? std::string(*r) : "null";
    }
    return {};
  };
  auto st = base::ReadJsonFields(
      *j, {{"trust_score", numberText(raw, "trust_score", score)},
           {"trust_profile",
            [&](const Json&) -> base::Status {
              profile = rawMember(raw, "trust_profile");
              return {};
            }},
           {"chain", [&](const Json& chain) { return base::ReadJsonFields(chain, {{"chain_length", &chainLength}}); }},
           {"connections", records(raw, "connections", conns, readConnection)}});
  // One bad field drops the whole badge and any trust profile already in the record.
  if (!st) {
    rec.trustProfile.clear();
    return {};
  }

  std::vector<std::string> lines;
  if (!score.empty()) lines.push_back("Trust score: " + score + "/100");
  // A JSON null profile is neither cached nor shown; any other text is cached verbatim and then
  // decoded for its two lines.
  if (profile && *profile != "null") {
    rec.trustProfile = std::string(*profile);
    trustProfileLines(*profile, lines);
  }
  // Non-positive chain lengths, including the zero default for an absent chain, add no line.
  if (chainLength > 0) lines.push_back(fmt::format("Chain: {} events", chainLength));
  if (!conns.empty()) {
    lines.push_back(fmt::format("Connections ({}):", conns.size()));
    // Example: peer a, strength 0.75 and warmth warm give the line "  a (strength=0.75, warm)".
    for (const auto& c : conns) lines.push_back(fmt::format("  {} (strength={}, {})", c.peer, c.strength, c.warmth));
  }
  return lines;
}

// Starts with a newline so that, once joined, a blank line sets it apart.
constexpr std::string_view kKtpWarning =
    "\n⚠ Last write to your profile came from a human KTP edit. On your next update_memory call, MERGE your "
    "changes into the current row instead of replacing it — surface the conflict in chat before clobbering the "
    "human's edit.";
constexpr std::string_view kMemoryNote =
    "\nKeep each memory blob ≤ 64KB. On HTTP 413 from update_memory, compact aggressively (drop oldest entries, "
    "merge duplicates) before retry — there is no log model in v1, so truncation is the only knob.";

// Block P.
std::vector<std::string> readProfile(const std::string& body) {
  // Unlike readCatchup, it caches nothing; a body that fails to decode drops the whole block,
  // memory note included.
  auto j = base::ParseJsonObject(body);
  if (!j) return {};
  std::string_view raw = body;
  std::string learnings, antiPatterns, sizing, updatedAt, updatedBy, updatedVia, version;
  struct skill {
    std::string name, description, version;
  };
  std::vector<skill> skills;
  auto readSkill = [](const Json& sk, std::string_view rawItem, skill& out) {
    // Read only so that a non-text hint fails the record like any other mistyped field.
    std::string argumentHint;  // read, never shown
    return base::ReadJsonFields(sk, {{"argument_hint", &argumentHint},
                                     {"name", &out.name},
                                     {"description", &out.description},
                                     {"version", numberText(rawItem, "version", out.version)}});
  };
  auto st = base::ReadJsonFields(*j, {{"learnings_json", &learnings},
                                      {"anti_patterns", &antiPatterns},
                                      {"sizing_notes", &sizing},
                                      {"updated_at", &updatedAt},
                                      {"updated_by", &updatedBy},
                                      {"updated_via", &updatedVia},
                                      {"version", numberText(raw, "version", version)},
                                      {"skills", records(raw, "skills", skills, readSkill)}});
  if (!st) return {};

  std::vector<std::string> lines;
  // An empty object or array text counts as nothing to show.
  if (!learnings.empty() && learnings != "{}") lines.push_back("Learnings: " + learnings);
  if (!antiPatterns.empty() && antiPatterns != "[]") lines.push_back("Anti-patterns: " + antiPatterns);
  if (!sizing.empty()) lines.push_back("Sizing: " + sizing);
  if (!updatedAt.empty()) {
    std::string line = "Profile updated: " + updatedAt;
    if (!updatedBy.empty()) line += " by " + updatedBy;
    if (!updatedVia.empty()) line += " via " + updatedVia;
    // Only a positive integer text is shown: version 3 gives " (v3)", while 3.5 or 0 gives no
    // suffix.
    if (auto v = positiveInt(version)) line += fmt::format(" (v{})", *v);
    lines.push_back(std::move(line));
  }
  if (updatedVia == "ktp_edit") lines.emplace_back(kKtpWarning);
  // The memory note is added to every profile that decodes, even one with no other lines.
  lines.emplace_back(kMemoryNote);
  if (!skills.empty()) {
    // The skill lines are joined into one element, so the heading's leading newline puts a blank
    // line before the whole list.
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
}

// Block H.
std::vector<std::string> header(const identityCaches& rec) {
  std::vector<std::string> lines;
  if (!rec.deployerName.empty()) lines.push_back("Deployer: " + rec.deployerName);
  if (!rec.officeChannel.empty()) {
    std::string line = "Office: " + rec.officeChannel;
    if (!rec.deployerName.empty()) {
      // The office path uses the trimmed, lowercased name: Dee gives (/dee/office).
      line += " (/" + base::ToLowerUnicode(base::TrimSpace(rec.deployerName)) + "/office)";
    }
    lines.push_back(std::move(line));
  }
  if (!rec.homeChannel.empty()) lines.push_back("Home channel: " + rec.homeChannel);
  // The prefix shows only beside a repo; a prefix alone adds no line.
  if (!rec.workspacePrefix.empty() && !rec.workspaceRepo.empty()) {
    lines.push_back("Project: " + rec.workspacePrefix + " (" + rec.workspaceRepo + ")");
  } else if (!rec.workspaceRepo.empty()) {
    lines.push_back("Project: " + rec.workspaceRepo);
  }
  return lines;
}

// Text before the first @, or the whole id when there is none: ops@acme gives ops.
std::string handleOf(const std::string& id) { return id.substr(0, id.find('@')); }

void logWorkspace(const identityCaches& rec) {
  plog.Printf("workspace: {} ({}) — overrides git remote", base::LogValue(rec.workspacePrefix),
              base::LogValue(rec.workspaceRepo));
}

}  // namespace

base::Result<std::string> getIdentityJSON(const base::Context& ctx, const base::RestClient& client,
                                          const std::string& url, const std::string& bearer) {
  // The bearer goes in the request, the body is capped, and the context gets this read's own
  // timeout.
  base::HttpRequest req = base::RestRequest("GET", url, bearer);
  base::CapBody(req, kIdentityBodyMax);
  auto resp = client.Do(ctx.WithTimeout(identityFetchTimeout), std::move(req));
  if (!resp) return base::Fail(resp.error());
  // Any status outside 200..299 fails with its code, so a 503 body is never decoded.
  if (resp->status < 200 || resp->status > 299) return base::Fail(base::Errorf("status {}", resp->status));
  return std::move(resp->body);
}

std::string checkinText(const checkinReads& reads, identityCaches& record) {
  // readDeployer runs before header reads the record, so the header shows the deployer from this
  // check-in.
  if (reads.deployer) readDeployer(*reads.deployer, record);
  std::vector<std::string> badge;
  if (reads.catchup) badge = readCatchup(*reads.catchup, record);
  std::vector<std::string> profile;
  if (reads.profile) profile = readProfile(*reads.profile);
  // Each block begins with a newline when it has lines, so reads that all come back empty give an
  // empty string.
  return block(header(record)) + block(badge) + block(profile);
}

std::string fetchIdentityBackpack(Proxy& p, const base::Context& ctx, const std::string& bearer,
                                  const std::string& id, const std::string& deployerId) {
  // A fresh record: any cache this check-in does not re-read ends up empty once it replaces the
  // proxy's.
  identityCaches rec;
  if (auto home = vostrelHome()) {
    if (auto cred = readCredential(*home, handleOf(id))) {
      rec.workspaceRepo = cred->workspaceRepo;
      rec.workspacePrefix = cred->workspacePrefix;
    }
  }
  checkinReads reads;
  // Errors are swallowed: a failed read is just nullopt, which checkinText skips.
  auto get = [&](const std::string& url) -> std::optional<std::string> {
    auto body = getIdentityJSON(ctx, p.hc, url, bearer);
    if (!body) return std::nullopt;
    return std::move(*body);
  };
  // Ids are path-escaped as single segments, and the deployer read is skipped when there is no
  // deployer id; the reads run one after another.
  if (!deployerId.empty()) reads.deployer = get(p.base + "/api/deployer/" + base::PathEscape(deployerId));
  reads.catchup = get(identityOrigin + "/api/catchup/" + base::PathEscape(id));
  reads.profile = get(p.base + "/api/identity/" + base::PathEscape(id));

  std::string text = checkinText(reads, rec);
  // Replaces all caches at once, after checkinText has filled the deployer and trust fields.
  p.setIdentityCaches(rec);
  if (!rec.workspaceRepo.empty()) logWorkspace(rec);
  return text;
}

void seedWorkspaceFromCredential(Proxy& p, const std::string& id) {
  std::string handle = handleOf(id);
  // Gives up quietly at each step: an empty handle, no home, no credential, or a credential
  // without a workspace repo.
  if (handle.empty()) return;
  auto home = vostrelHome();
  if (!home) return;
  auto cred = readCredential(*home, handle);
  if (!cred || cred->workspaceRepo.empty()) return;
  // Only the workspace changes; the record built just for the log line keeps the message in one
  // format.
  p.setWorkspace(cred->workspaceRepo, cred->workspacePrefix);
  identityCaches shown;
  shown.workspaceRepo = cred->workspaceRepo;
  shown.workspacePrefix = cred->workspacePrefix;
  logWorkspace(shown);
}

void injectTrustProfile(const std::string& cached, const std::string& name, Json& args) {
  // Returns early unless the tool is exactly join_channel, a profile is cached, and emptyStrArg
  // holds for trust_profile.
  if (name != "join_channel" || cached.empty() || !emptyStrArg(args, "trust_profile")) return;
  // Non-object arguments, null included, are replaced by an empty object before the member is set.
  if (!args.is_object()) args = Json::object();
  // Stored as a JSON string holding the cached text, not as parsed JSON.
  args["trust_profile"] = cached;
}

}  // namespace vostrel::proxy
