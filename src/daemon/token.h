// The deployer's token as the daemon reads it from auth.json: read anew on
// every request, never cached, never refreshed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vostrel::daemon {

inline const base::Sentinel errTokenExpired{
    "deployer token expired — run `vostrel setup --reauth` (vostreld does not refresh)"};

// The clock of every expiry test (the one every program reads); tests
// replace it.
using base::now;

// The identity token, else an access token shaped like a JWT; errTokenExpired
// when it expires within a minute.
base::Result<std::string> readDeployerBearer(const std::string& authPath);

// True when the token's exp lies within 60 s of now. A token whose expiry
// cannot be read never counts as expired.
bool jwtExpired(std::string_view token);

// Exactly two "." characters.
bool looksLikeJWT(std::string_view s);

// The integer "exp" claim of a JWT: its payload must be unpadded base64url
// holding a JSON object; nullopt when any of that fails.
std::optional<std::int64_t> jwtExpClaim(std::string_view token);

// The tokens of auth.json that the daemon reads; other keys are ignored.
struct authView {
  std::string idToken;       // tuv.id_token
  std::string refreshToken;  // tuv.refresh_token
  std::string accessToken;   // tokens.access_token
};

// Parses auth.json text. The error never quotes the file's bytes: they can
// hold a token.
base::Result<authView> parseAuth(std::string_view text);

// The expiry of the token tokenExpiry reads (identity token, else access
// token); nullopt when the file, the token or its exp cannot be read or exp is 0.
std::optional<base::SystemTime> tokenExpiry(const std::string& authPath);

}  // namespace vostrel::daemon
