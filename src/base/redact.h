// Secrets in text that leaves the box. Both programs look for the same kinds
// of secret with the same patterns; each chooses the kinds it looks for and
// how it writes what it takes out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::base {

enum class SecretKind {
  // "Bearer" as a word of its own (at the text's start or after any
  // character but a letter, a digit, "_" or "-") and a token of a
  // credential's length and alphabet: the word stays (written "Bearer "), the
  // token goes. "Invalid bearer token" and "standard-bearer" stay as they are.
  Bearer,
  // A JWT: three dot-separated runs of at least six base64url characters,
  // the first starting "eyJ", wherever it stands.
  WebToken,
  // JWT-shaped text: a word starting "eyJ" and 12 or more token characters.
  WebTokenShaped,
  // Vendors' keys by the shape each vendor issues: a known prefix and a body
  // of that vendor's length and alphabet (Anthropic's "sk-ant-api03-…",
  // OpenAI's "sk-proj-…" and long "sk-…", mixed or in lower case with a
  // digit, Stripe's "sk_live_…", GitHub's "ghp_" + 36 and "github_pat_…",
  // Slack's "xoxb-…"). Never a name that an agent may bear ("sk-translator",
  // "ghs-release-bot", words joined by "-") or a word.
  VendorKey,
  // A PEM or PGP private-key block, up to its END line or the text's end.
  PrivateKeyBlock,
  // NAME=value with an upper-case name: the name and "=" stay.
  Assignment,
  // scheme://user:password@: the scheme and "@" stay.
  URLPassword,
  // 32 or more letters, digits, "_" and "-" in a row.
  OpaqueRun,
};

struct SecretRule {
  SecretKind kind;
  std::string mark;  // written in place of what goes
};

// At most this many places where a word may begin that the text itself
// does not show as one (RedactJoined).
inline constexpr std::size_t kMaxJoinedWordStarts = 32;

// The rules are matched against the same text and what they take out goes
// together, so no rule's replacement can hide what another finds. Where two
// rules take the same byte, the earlier rule's mark is written; neighbouring
// bytes taken with the same mark become one mark. Time is linear in the
// text's size; a redactor is immutable and may be shared by threads.
class SecretRedactor {
 public:
  explicit SecretRedactor(std::vector<SecretRule> rules);
  ~SecretRedactor();
  SecretRedactor(const SecretRedactor&) = delete;
  SecretRedactor& operator=(const SecretRedactor&) = delete;

  // False when a pattern does not compile.
  bool ok() const;
  // Nothing that lies within an occurrence of one of keep is taken: the names
  // a program writes into its own text (an agent's, a channel's) stay.
  std::string Redact(std::string_view text, std::span<const std::string_view> keep = {}) const;
  // As Redact, where a word may also begin at each of wordStarts although the
  // text runs on there: text from which something was dropped between two
  // characters, which may have parted two words or one. nullopt when more
  // than kMaxJoinedWordStarts such places would have to be looked at.
  std::optional<std::string> RedactJoined(std::string_view text, std::span<const std::size_t> wordStarts) const;

 private:
  struct compiled;
  struct screen;
  std::string apply(std::string_view text, std::span<const std::size_t> joins,
                    std::span<const std::string_view> keep) const;
  std::vector<std::unique_ptr<compiled>> rules_;
  std::unique_ptr<screen> screen_;
};

}  // namespace vostrel::base
