#include "base/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vostrel::base {

namespace {

struct pattern {
  const char* flags;
  bool wordStart;  // the match begins a word
  const char* body;
};

pattern patternOf(SecretKind kind) {
  switch (kind) {
    case SecretKind::Bearer:
      // Every character a bearer token may hold.
      return {"", true, R"([Bb]earer\s+([A-Za-z0-9._~+/\-]+=*))"};
    case SecretKind::WebToken:
      return {"", false, R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})"};
    case SecretKind::WebTokenShaped:
      return {"", true, R"(eyJ[A-Za-z0-9._\-]{12,})"};
    case SecretKind::VendorKey:
      return {"(?i)", true, R"((?:sk|gh[pous]|github_pat|xox[baprs])[-_][A-Za-z0-9_\-]{6,})"};
    case SecretKind::PrivateKeyBlock:
      // A block cut short (a tail cut to its last lines) still goes.
      return {"", false,
              R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))"};
    case SecretKind::Assignment:
      return {"", true, R"([A-Z][A-Z0-9_]{2,}=(\S+))"};
    case SecretKind::URLPassword:
      return {"(?i)", true, R"([a-z][a-z0-9+.\-]*://([^/\s:@]+:[^/\s@]+)@)"};
    case SecretKind::OpaqueRun:
      return {"", true, R"([A-Za-z0-9_\-]{32,}\b)"};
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
      : mark(rule.mark), markID(markID), bearer(rule.kind == SecretKind::Bearer), re(fullPattern(rule.kind)) {
    const pattern p = patternOf(rule.kind);
    if (p.wordStart) anywhere = std::make_unique<RE2>(std::string(p.flags) + p.body);
  }
  static std::string fullPattern(SecretKind kind) {
    const pattern p = patternOf(kind);
    return std::string(p.flags) + (p.wordStart ? "\\b" : "") + p.body;
  }
  std::string mark;
  std::size_t markID;  // the first rule with the same mark
  bool bearer;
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

std::string SecretRedactor::Redact(std::string_view text) const { return apply(text, {}); }

std::optional<std::string> SecretRedactor::RedactJoined(std::string_view text,
                                                        std::span<const std::size_t> wordStarts) const {
  // Where the text already shows a word's start or end, the rules look
  // there anyway.
  std::vector<std::size_t> joins;
  for (std::size_t p : wordStarts) {
    if (p > 0 && p < text.size() && isWordByte(text[p - 1]) == isWordByte(text[p])) joins.push_back(p);
  }
  std::sort(joins.begin(), joins.end());
  joins.erase(std::unique(joins.begin(), joins.end()), joins.end());
  // Each place costs a look from there on: a bound keeps the whole linear.
  if (joins.size() > kMaxJoinedWordStarts) return std::nullopt;
  return apply(text, joins);
}

std::string SecretRedactor::apply(std::string_view text, std::span<const std::size_t> joins) const {
  const std::size_t n = text.size();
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
    // Takes the part of match m that goes; returns where it begins.
    auto take = [&]() {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
      const re2::StringPiece gone = groups == 2 && m[1].data() != nullptr ? m[1] : m[0];
      const std::size_t from = static_cast<std::size_t>(gone.data() - text.data());
      for (std::size_t k = from; k < from + gone.size(); ++k) {
        if (taker[k] == 0) taker[k] = static_cast<std::uint8_t>(ri + 1);
      }
      if (r.bearer) bearerWords.emplace_back(start, from);
      return from;
    };
    std::size_t next = matches[ri] ? 0 : n;
    while (next < n && r.re.Match(all, next, n, RE2::UNANCHORED, m, groups)) {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
      const std::size_t from = take();
      // A token may itself be the word of another bearer credential
      // ("Bearer Bearer x"): the search goes on where the token began. Every
      // other rule's part that goes runs to its match's end (or, for a URL,
      // cannot hold another scheme), so the search goes on after the match.
      next = r.bearer ? from : start + m[0].size();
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
