#include "daemon/token.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace vostrel::daemon {

bool looksLikeJWT(std::string_view s) { return std::count(s.begin(), s.end(), '.') == 2; }

std::optional<std::int64_t> jwtExpClaim(std::string_view token) {
  auto parts = base::Split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  // Unpadded base64url only: a payload carrying "=" fill is malformed.
  if (parts[1].find('=') != std::string::npos) return std::nullopt;
  auto payload = base::Base64URLDecode(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = base::ParseJson(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end() || it->is_null()) return std::int64_t{0};
  return base::JsonInt64(*it);
}

bool jwtExpired(std::string_view token) {
  auto exp = jwtExpClaim(token);
  if (!exp || *exp == 0) return false;
  auto limit = base::FromUnixTime(*exp);
  return now() + std::chrono::seconds(60) > limit;
}

namespace {

// Reads one optional string member of an optional object member, the way a
// typed decoder would: absent or null reads empty, another type is an error.
base::Status readString(const base::Json& root, const char* obj, const char* key, std::string& out) {
  auto o = root.find(obj);
  if (o == root.end() || o->is_null()) return {};
  if (!o->is_object()) return base::Fail(base::Errorf("{} is not an object", obj));
  auto v = o->find(key);
  if (v == o->end() || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(base::Errorf("{}.{} is not a string", obj, key));
  out = v->get<std::string>();
  return {};
}

}  // namespace

base::Result<authView> parseAuth(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Error("not a JSON object"));
  authView v;
  if (auto s = readString(*j, "tuv", "id_token", v.idToken); !s) return base::Fail(s.error());
  if (auto s = readString(*j, "tuv", "refresh_token", v.refreshToken); !s) return base::Fail(s.error());
  if (auto s = readString(*j, "tokens", "access_token", v.accessToken); !s) return base::Fail(s.error());
  return v;
}

base::Result<std::string> readDeployerBearer(const std::string& authPath) {
  auto text = base::ReadFileCapped(authPath, 1 << 20);
  if (!text) {
    return base::Fail(base::Error(fmt::format("read auth file {}: {} (run `vostrel setup`)", authPath,
                                              text.error().What())));
  }
  auto auth = parseAuth(*text);
  if (!auth) return base::Fail(base::Wrap(auth.error(), "parse auth file"));
  std::string token;
  if (!auth->idToken.empty()) {
    token = auth->idToken;
  } else if (looksLikeJWT(auth->accessToken)) {
    token = auth->accessToken;
  }
  if (token.empty()) {
    return base::Fail(base::Errorf("no Tuv JWT in {} (run `vostrel setup` or `vostrel refresh`)", authPath));
  }
  if (jwtExpired(token)) return base::Fail(errTokenExpired);
  return token;
}

std::optional<base::SystemTime> tokenExpiry(const std::string& authPath) {
  auto text = base::ReadFileCapped(authPath, 1 << 20);
  if (!text) return std::nullopt;
  auto auth = parseAuth(*text);
  if (!auth) return std::nullopt;
  const std::string& token = auth->idToken.empty() ? auth->accessToken : auth->idToken;
  auto exp = jwtExpClaim(token);
  if (!exp || *exp == 0) return std::nullopt;
  return base::FromUnixTime(*exp);
}

}  // namespace vostrel::daemon
