/*
 * Provides base64 in the standard and URL alphabets from one table, JWT payload reading built on
 * the URL decoder and the JSON parser, and digests and random bytes from OpenSSL. Decoding maps
 * each character to six bits and emits a byte whenever eight have gathered. Encoding works the
 * other way, in groups of three bytes.
 */
#include "base/crypto.h"

#include <array>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/strings.h"

namespace vostrel::base {

namespace {
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Result<std::string> decode(std::string_view s, bool url) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // Rebuilt on each call; -1 marks any character outside the chosen alphabet.
  std::array<int, 256> val{};
  val.fill(-1);
  for (int i = 0; i < 64; ++i) {
    char c = kStd[static_cast<std::size_t>(i)];
    if (url && c == '+') c = '-';
    if (url && c == '/') c = '_';
    val[static_cast<unsigned char>(c)] = i;
  }
  // One leftover character carries only six bits, less than a byte, so that length is refused; two
  // or three leftover characters give one or two bytes.
  if (s.size() % 4 == 1) return Fail(Error("illegal base64 data: bad length"));
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Error("illegal base64 data"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Only the byte just above the pending bits is taken, so bits shifted out of the 32-bit
      // accumulator are no longer needed; fewer than eight bits left at the end are dropped.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}
}  // namespace

Result<std::string> Base64URLDecode(std::string_view s) { return decode(s, true); }
Result<std::string> Base64Decode(std::string_view s) { return decode(s, false); }

std::string Base64Encode(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                      static_cast<unsigned char>(s[i + 2]);
    out += kStd[v >> 18];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += kStd[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=": 5 input
  // bytes encode to 8 characters.
  if (i < s.size()) {
    std::uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kStd[v >> 18];
    out += kStd[(v >> 12) & 63];
    out += i + 1 < s.size() ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64URLEncode(std::string_view s) {
  std::string out = Base64Encode(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<Json> JWTClaims(std::string_view token) {
  // Only the middle of exactly three dot-separated parts is read; the signature part is never
  // examined.
  auto parts = Split(token, '.');
  if (parts.size() != 3) return Fail(Error("malformed JWT"));
  auto payload = Base64URLDecode(parts[1]);
  if (!payload) return Fail(Wrap(payload.error(), "malformed JWT payload"));
  auto j = ParseJson(*payload);
  if (!j) return Fail(Wrap(j.error(), "malformed JWT payload"));
  if (!j->is_object()) return Fail(Error("malformed JWT payload: not an object"));
  return j;
}

std::optional<std::int64_t> JWTExp(std::string_view token) {
  auto c = JWTClaims(token);
  if (!c) return std::nullopt;
  auto it = c->find("exp");
  if (it == c->end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    // Casting a double outside the range of int64 is undefined; NaN is outside every range.
    double v = it->get<double>();
    // The bounds are -2^63 and 2^63, the exact limits of int64; the cast then cuts any fraction
    // towards zero.
    if (!(v >= -0x1p63 && v < 0x1p63)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return JsonInt64(*it);
}

std::string SHA1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  // len is the digest size EVP_Digest reports, so the text has two hex characters per digest byte.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::array<unsigned char, 32> SHA256Digest(std::string_view data) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // n = 0 skips the call and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The system's random source failing is not something to limp on from.
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, lowercase, so each byte becomes exactly two characters.
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

}  // namespace vostrel::base
