// base64, JWT payloads (read without a signature check), SHA-1 and secure random.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::base {

// base64url without padding (padding tolerated).
Result<std::string> Base64URLDecode(std::string_view s);
Result<std::string> Base64Decode(std::string_view s);
std::string Base64Encode(std::string_view s);
// base64url without padding, as JWTs carry it.
std::string Base64URLEncode(std::string_view s);
// The payload claims of a JWT, read without checking its signature.
Result<Json> JWTClaims(std::string_view token);
// The "exp" claim (seconds since the epoch) when present, numeric and within
// the range of int64 (a fraction is cut towards zero).
std::optional<std::int64_t> JWTExp(std::string_view token);
std::string SHA1Hex(std::string_view data);
// The 32-byte SHA-256 of data: a fixed-size stand-in for outside text that
// must be remembered but never kept whole.
std::array<unsigned char, 32> SHA256Digest(std::string_view data);
// Cryptographically secure random bytes.
std::string RandomBytes(std::size_t n);
std::string HexEncode(std::string_view bytes);

}  // namespace vostrel::base
