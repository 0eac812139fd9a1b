#include "base/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vostrel::base {

namespace {

// Whether the part of a match that goes is what it looks like; next is the
// byte that follows it, or NUL at the text's end.
using fitsFn = bool (*)(std::string_view taken, char next);

struct pattern {
  const char* flags;
  // What must stand just before the match: a word's start, or nothing.
  const char* lead;
  const char* body;
  fitsFn fits;  // none: every match
};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameByte(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }

// Agents, channels and folders bear names of lower-case letters, digits and
// "-" up to 64 characters long; a vendor's key is longer or holds a byte no
// such name does (an upper-case letter, "_"), as a random body of its
// length does all but never.
bool notAName(std::string_view key) {
  return key.size() > 64 || std::any_of(key.begin(), key.end(), [](char c) { return !isNameByte(c); });
}

// The vendors' prefixes, longest first where one begins another, with the
// shortest body taken after each. What the vendors issue is longer or as
// long: Anthropic's keys (api03, admin01, oat01: 95 characters), OpenAI's
// project, service-account and admin keys (over 100) and its older "sk-"
// keys (48), Stripe's secret keys (24 and more), GitHub's classic tokens
// (36) and fine-grained ones (82), Slack's tokens ("xoxb-", the workspace's
// number, then 24 or more).
struct vendorPrefix {
  std::string_view prefix;  // lower case
  std::size_t body;
};
constexpr vendorPrefix kVendorPrefixes[] = {
    {"sk-ant-", 32}, {"sk-proj-", 32}, {"sk-svcacct-", 32}, {"sk-admin-", 32}, {"sk_live_", 20},
    {"sk_test_", 20}, {"sk-", 32},      {"github_pat_", 36}, {"gh", 36},        {"xox", 10},
};

// Whether key, which the pattern found to begin with a vendor's prefix, has
// a body of that vendor's length after it and is no name. A prefix's
// variable part (Anthropic's key kind, GitHub's token letter, Slack's token
// letter and workspace number) counts as prefix, up to its last "-" or "_".
// A name is words joined by "-": a plain "sk-" key issued in lower case (hex
// and the like) is one word of a key's length, and a random one holds a
// digit, which no word of an agent's or channel's name that long does.
bool vendorKey(std::string_view key, char next) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto startsWith = [&](std::string_view p) {
    if (key.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (lower(key[i]) != p[i]) return false;
    }
    return true;
  };
  for (const auto& v : kVendorPrefixes) {
    if (!startsWith(v.prefix)) continue;
    std::size_t end = v.prefix.size();
    if (v.prefix == "sk-ant-" || v.prefix == "gh") {
      end = key.find_first_of("-_", end) + 1;
    } else if (v.prefix == "xox") {
      end = key.find('-', key.find('-') + 1) + 1;
    }
    // end is 0 where a separator the pattern holds was not found.
    if (end == 0 || key.size() - end < v.body) return false;
    if (notAName(key)) return true;
    return v.prefix == "sk-" && next != '-' &&
           std::any_of(key.begin() + static_cast<std::ptrdiff_t>(end), key.end(), isDigit);
  }
  return false;
}

// Credentials are issued at 20 characters and up, and random ones hold a
// digit or an upper-case letter; words ("token", "authentication") do not.
bool credentialToken(std::string_view token, char /*next*/) {
  return token.size() >= 20 && std::any_of(token.begin(), token.end(), [](char c) { return isUpper(c) || isDigit(c); });
}

// A bearer word begins at the text's start or after any character but a
// letter, a digit, "_" or "-": "standard-bearer" is no bearer word,
// "(Bearer …)", "[Bearer …]" and "a,Bearer …" are. A word's start, and then
// no "-" before it (take): a byte that is no character, left over from a cut
// or a broken encoding, hides none.
bool bearerWordStart(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] != '-'; }

pattern patternOf(SecretKind kind) {
  switch (kind) {
    case SecretKind::Bearer:
      // Every character a bearer token may hold.
      return {"", "\\b", R"([Bb]earer\s+([A-Za-z0-9._~+/\-]+=*))", credentialToken};
    case SecretKind::WebToken:
      return {"", "", R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})", nullptr};
    case SecretKind::WebTokenShaped:
      return {"", "\\b", R"(eyJ[A-Za-z0-9._\-]{12,})", nullptr};
    case SecretKind::VendorKey:
      // Each prefix with its body's alphabet; the body's length is checked
      // after the match (vendorKey), as a count in the pattern would make
      // its automaton many times larger and the search slower.
      return {"(?i)", "\\b",
              "(?:sk-ant-[a-z]+[0-9]{2}-[a-z0-9_\\-]+"
              "|sk-(?:proj|svcacct|admin)-[a-z0-9_\\-]+"
              "|sk-[a-z0-9]+"
              "|sk_(?:live|test)_[a-z0-9]+"
              "|gh[pousr]_[a-z0-9]+"
              "|github_pat_[a-z0-9_]+"
              "|xox[baprs]-[0-9]+-[a-z0-9\\-]+)",
              vendorKey};
    case SecretKind::PrivateKeyBlock:
      // A block cut short (a tail cut to its last lines) still goes.
      return {"", "",
              R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))",
              nullptr};
    case SecretKind::Assignment:
      return {"", "\\b", R"([A-Z][A-Z0-9_]{2,}=(\S+))", nullptr};
    case SecretKind::URLPassword:
      return {"(?i)", "\\b", R"([a-z][a-z0-9+.\-]*://([^/\s:@]+:[^/\s@]+)@)", nullptr};
    case SecretKind::OpaqueRun:
      return {"", "\\b", R"([A-Za-z0-9_\-]{32,}\b)", nullptr};
  }
  std::unreachable();
}

bool isWordByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_';
}

}  // namespace

// A rule's part that goes is its one group, or the whole match when it has
// none; what comes before it in the match stays, except a bearer word, which
// is written "Bearer ".
struct SecretRedactor::compiled {
  compiled(const SecretRule& rule, std::size_t markID)
      : mark(rule.mark),
        markID(markID),
        bearer(rule.kind == SecretKind::Bearer),
        fits(patternOf(rule.kind).fits),
        re(fullPattern(rule.kind)) {
    const pattern p = patternOf(rule.kind);
    if (*p.lead != '\0') anywhere = std::make_unique<RE2>(std::string(p.flags) + p.body);
  }
  static std::string fullPattern(SecretKind kind) {
    const pattern p = patternOf(kind);
    return std::string(p.flags) + p.lead + p.body;
  }
  std::string mark;
  std::size_t markID;  // the first rule with the same mark
  bool bearer;
  fitsFn fits;
  RE2 re;
  // The pattern without its word boundary, tried where a word may begin
  // although the text runs on; none for a pattern that needs no boundary.
  std::unique_ptr<RE2> anywhere;
};

// One pass over the text for all rules at once, which tells the rules that
// match somewhere: most texts hold no secret, and each rule's own search,
// which finds where, then runs only where it can find something.
struct SecretRedactor::screen {
  RE2::Set set{RE2::Options(), RE2::UNANCHORED};
  bool ok = true;
};

SecretRedactor::SecretRedactor(std::vector<SecretRule> rules) : screen_(std::make_unique<screen>()) {
  for (const auto& rule : rules) {
    std::size_t markID = rules_.size();
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (rules_[i]->mark == rule.mark) {
        markID = i;
        break;
      }
    }
    rules_.push_back(std::make_unique<compiled>(rule, markID));
    screen_->ok = screen_->ok && screen_->set.Add(compiled::fullPattern(rule.kind), nullptr) ==
                                     static_cast<int>(rules_.size()) - 1;
  }
  screen_->ok = screen_->ok && screen_->set.Compile();
}

SecretRedactor::~SecretRedactor() = default;

bool SecretRedactor::ok() const {
  return screen_->ok && std::all_of(rules_.begin(), rules_.end(), [](const auto& r) {
           return r->re.ok() && (!r->anywhere || r->anywhere->ok());
         });
}

std::string SecretRedactor::Redact(std::string_view text, std::span<const std::string_view> keep) const {
  return apply(text, {}, keep);
}

std::optional<std::string> SecretRedactor::RedactJoined(std::string_view text,
                                                        std::span<const std::size_t> wordStarts) const {
  // Where the text already shows a word's start or end, the rules look
  // there anyway.
  std::vector<std::size_t> joins;
  for (std::size_t p : wordStarts) {
    // Every pattern that needs a word's start begins with a word byte, or
    // with "-" (a long run): elsewhere no look can find anything.
    if (p > 0 && p < text.size() && (isWordByte(text[p]) || text[p] == '-') &&
        isWordByte(text[p - 1]) == isWordByte(text[p])) {
      joins.push_back(p);
    }
  }
  std::sort(joins.begin(), joins.end());
  joins.erase(std::unique(joins.begin(), joins.end()), joins.end());
  // Each place costs a look from there on: a bound keeps the whole linear.
  if (joins.size() > kMaxJoinedWordStarts) return std::nullopt;
  return apply(text, joins, {});
}

std::string SecretRedactor::apply(std::string_view text, std::span<const std::size_t> joins,
                                  std::span<const std::string_view> keep) const {
  const std::size_t n = text.size();
  // keptUpTo[k]: how many of the first k bytes lie within a kept name.
  std::vector<std::uint32_t> keptUpTo;
  if (std::any_of(keep.begin(), keep.end(), [&](std::string_view name) {
        return !name.empty() && text.find(name) != std::string_view::npos;
      })) {
    std::vector<bool> kept(n, false);
    for (std::string_view name : keep) {
      if (name.empty()) continue;
      // Each byte is marked once, however the occurrences overlap.
      std::size_t marked = 0;
      for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        std::fill(kept.begin() + static_cast<std::ptrdiff_t>(std::max(at, marked)),
                  kept.begin() + static_cast<std::ptrdiff_t>(at + name.size()), true);
        marked = at + name.size();
      }
    }
    keptUpTo.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) keptUpTo[k + 1] = keptUpTo[k] + (kept[k] ? 1 : 0);
  }
  auto withinKept = [&](std::size_t from, std::size_t to) {
    return !keptUpTo.empty() && keptUpTo[to] - keptUpTo[from] == to - from;
  };
  // For each byte, 1 + the rule that takes it, or 0.
  std::vector<std::uint8_t> taker(n, 0);
  // Each bearer word, from its start to its token's.
  std::vector<std::pair<std::size_t, std::size_t>> bearerWords;
  const re2::StringPiece all(text.data(), n);
  // Which rules match somewhere; all of them when the screen cannot say.
  std::vector<bool> matches(rules_.size(), true);
  std::vector<int> hits;
  RE2::Set::ErrorInfo screened{RE2::Set::kNoError};
  const bool some = screen_->ok && screen_->set.Match(all, &hits, &screened);
  if (screen_->ok && screened.kind == RE2::Set::kNoError) {
    if (!some && joins.empty()) return std::string(text);
    std::fill(matches.begin(), matches.end(), false);
    for (int h : hits) matches[static_cast<std::size_t>(h)] = true;
  }
  for (std::size_t ri = 0; ri < rules_.size(); ++ri) {
    const compiled& r = *rules_[ri];
    const int groups = r.re.NumberOfCapturingGroups() > 0 ? 2 : 1;
    re2::StringPiece m[2];
    // Takes the part of match m that goes, unless it is not what it looks
    // like or lies within a kept name; tells where it begins and whether it
    // went.
    auto take = [&]() -> std::pair<std::size_t, bool> {
      std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
      if (r.bearer && !bearerWordStart(text, start)) return {start, false};
      const re2::StringPiece gone = groups == 2 && m[1].data() != nullptr ? m[1] : m[0];
      const std::size_t from = static_cast<std::size_t>(gone.data() - text.data());
      const std::size_t to = from + gone.size();
      if (r.fits != nullptr && !r.fits(std::string_view(gone.data(), gone.size()), to < n ? text[to] : '\0')) {
        return {from, false};
      }
      if (withinKept(from, to)) return {from, false};
      for (std::size_t k = from; k < to; ++k) {
        if (taker[k] == 0) taker[k] = static_cast<std::uint8_t>(ri + 1);
      }
      if (r.bearer) bearerWords.emplace_back(start, from);
      return {from, true};
    };
    std::size_t next = matches[ri] ? 0 : n;
    while (next < n && r.re.Match(all, next, n, RE2::UNANCHORED, m, groups)) {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
      const auto [from, went] = take();
      // A token may itself be the word of another bearer credential
      // ("Bearer Bearer x"): the search goes on at the blank before the
      // token, which that word needs before it. Every other rule's part that
      // goes runs to its match's end (or, for a URL, cannot hold another
      // scheme), so the search goes on after the match; after a match that
      // was left, at the next byte, as another may begin inside it.
      if (r.bearer) {
        next = from - 1;
      } else {
        next = went ? start + m[0].size() : start + 1;
      }
      if (next <= start) next = start + 1;
    }
    if (r.anywhere) {
      for (std::size_t p : joins) {
        if (r.anywhere->Match(all, p, n, RE2::ANCHOR_START, m, groups)) take();
      }
    }
  }
  std::sort(bearerWords.begin(), bearerWords.end());

  std::string out;
  out.reserve(n);
  std::size_t nextWord = 0;
  for (std::size_t k = 0; k < n;) {
    if (taker[k] != 0) {
      const compiled& r = *rules_[taker[k] - 1];
      out += r.mark;
      while (k < n && taker[k] != 0 && rules_[taker[k] - 1]->markID == r.markID) ++k;
      continue;
    }
    while (nextWord < bearerWords.size() && bearerWords[nextWord].first < k) ++nextWord;
    if (nextWord < bearerWords.size() && bearerWords[nextWord].first == k) {
      auto [wordStart, wordEnd] = bearerWords[nextWord];
      if (std::all_of(taker.begin() + static_cast<std::ptrdiff_t>(wordStart),
                      taker.begin() + static_cast<std::ptrdiff_t>(wordEnd), [](std::uint8_t t) { return t == 0; })) {
        out += "Bearer ";
        k = wordEnd;
        continue;
      }
    }
    // Up to the next byte that goes or the next bearer word, as it is.
    std::size_t until = nextWord < bearerWords.size() ? std::min(n, bearerWords[nextWord].first) : n;
    if (until <= k) until = k + 1;
    const auto taken = std::find_if(taker.begin() + static_cast<std::ptrdiff_t>(k),
                                    taker.begin() + static_cast<std::ptrdiff_t>(until),
                                    [](std::uint8_t t) { return t != 0; });
    const auto end = static_cast<std::size_t>(taken - taker.begin());
    out.append(text.substr(k, end - k));
    k = end;
  }
  return out;
}

}  // namespace vostrel::base
