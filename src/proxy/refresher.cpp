/*
 * Keeps the proxy's bearer alive past its expiry. A background task runs refreshBearerOnce on a
 * fixed interval, and each pass does nothing until now plus bearerRefreshSkew reaches the current
 * bearer's exp. A due bearer is replaced first by a fresher token read from disk, and otherwise,
 * for an agent only, by one fetched with resolveAgentJWT. Every candidate must pass bearerIsBetter
 * and must not carry another handle. It is applied through connectGuarded, so a bearer or identity
 * change made in the meantime wins. One bearerRefreshState per task throttles failure logs and is
 * reset after each swap.
 */
#include "proxy/refresher.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "proxy/credentials.h"
#include "base/log.h"
#include "proxy/proxy.h"
#include "proxy/set_identity.h"

namespace vostrel::proxy {

namespace {

// exp values past this (about the year 2255) read as this.
constexpr std::int64_t kMaxExpSeconds = 9'000'000'000;

// The handle claim of a token, normalised; empty when it has none.
std::string tokenHandle(std::string_view token) {
  // Only the part before the first '@' is normalised; with no '@', find returns npos and substr
  // keeps the whole identity.
  std::string id = decodeJWTIdentity(token).identity;
  return normHandle(id.substr(0, id.find('@')));
}

}  // namespace

// These can be reassigned. startBearerRefresher copies the interval once when it starts, while
// refreshBearerOnce reads the skew afresh on every pass.
std::chrono::milliseconds bearerCheckInterval = kBearerCheckInterval;
std::chrono::milliseconds bearerRefreshSkew = kBearerRefreshSkew;

std::optional<base::SystemTime> jwtExpiresAt(std::string_view bearer) {
  auto parts = base::Split(bearer, '.');
  // Exactly three parts, the payload unpadded.
  if (parts.size() != 3 || parts[1].find('=') != std::string::npos) return std::nullopt;
  auto claims = base::JWTClaims(bearer);
  if (!claims) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end() || !it->is_number_integer()) return std::nullopt;
  std::int64_t exp = 0;
  if (it->is_number_unsigned()) {
    // An unsigned exp is capped only from above, so a value of 2^63 or more becomes 9'000'000'000
    // before the cast and cannot wrap negative.
    exp = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxExpSeconds));
  } else {
    exp = std::clamp<std::int64_t>(it->get<std::int64_t>(), -kMaxExpSeconds, kMaxExpSeconds);
  }
  // An exp of 0 counts as no expiry, so such a token is neither due nor better than any other.
  if (exp == 0) return std::nullopt;
  return base::SystemTime(std::chrono::seconds(exp));
}

bool bearerDue(std::string_view bearer, base::SystemTime now, std::chrono::milliseconds skew) {
  auto exp = jwtExpiresAt(bearer);
  // A bearer with no readable expiry is never due, so refreshBearerOnce leaves it alone.
  return exp && now + skew > *exp;
}

bool bearerIsBetter(std::string_view candidate, std::string_view current, base::SystemTime now,
                    std::chrono::milliseconds skew) {
  if (candidate.empty() || candidate == current) return false;
  auto cand = jwtExpiresAt(candidate);
  // With a 600s skew, a candidate expiring 5 minutes from now is itself due and is rejected, even
  // if it outlives current.
  if (!cand || now + skew > *cand) return false;
  auto cur = jwtExpiresAt(current);
  // When current has no readable expiry, any candidate that got this far wins.
  return !cur || *cand > *cur;
}

std::vector<std::string> credentialsFromDisk(const std::string& handle) {
  std::vector<std::string> out;
  if (handle.empty()) {
    for (auto& t : getOAuthTokens()) {
      // Tokens without a readable expiry are dropped; the order from getOAuthTokens is kept.
      if (jwtExpiresAt(t)) out.push_back(std::move(t));
    }
    return out;
  }
  auto home = vostrelHome();
  if (!home) return out;
  auto cred = readCredential(*home, handle);
  if (cred && !cred->jwt.empty()) out.push_back(std::move(cred->jwt));
  return out;
}

bool bearerRefreshState::shouldLog() {
  std::lock_guard g(mu_);
  ++count_;
  // Logging is due at failures 1, 12, 24, 36 and so on, until clear resets the count.
  return count_ == 1 || count_ % 12 == 0;
}

void bearerRefreshState::clear() {
  std::lock_guard g(mu_);
  count_ = 0;
}

void logBearerFailure(bearerRefreshState& state, std::string_view message) {
  if (state.shouldLog()) plog.Printf("bearer refresh: {}", message);
}

bool refreshBearerOnce(Proxy& p, const base::Context& ctx, bearerRefreshState& state) {
  const auto now = base::now();
  const std::string current = p.currentBearer();
  if (current.empty()) return false;
  const auto skew = bearerRefreshSkew;
  if (!bearerDue(current, now, skew)) return false;
  const std::string handle = p.currentIdentityHandle();
  const std::string subject = handle.empty() ? "the deployer" : "@" + base::LogValue(handle);
  // The guard holds the handle and bearer seen at the start of this pass, so connectGuarded can
  // refuse the swap if either has changed since.
  const connectGuard guard{handle, current};
  // Whose token this is: the agent's identity, or under the deployer the
  // current bearer's own handle. A token of anybody else is never swapped in.
  const std::string owner = handle.empty() ? tokenHandle(current) : normHandle(handle);
  // Returns the other handle only when both handles are known and differ; a token whose handle
  // cannot be read passes as the owner's.
  auto foreign = [&](std::string_view token) {
    std::string h = tokenHandle(token);
    return !h.empty() && !owner.empty() && h != owner ? h : std::string();
  };

  // A fresher token another program wrote. The deployer's auth.json may hold
  // two: the box's own one can be refused on this box while the cross-box one
  // works, so each is tried in turn.
  std::string failure;
  // failure keeps the first foreign-token message, but a later reconnect error overwrites it, so
  // only one message is logged per pass.
  for (const auto& candidate : credentialsFromDisk(handle)) {
    if (!bearerIsBetter(candidate, current, now, skew)) continue;
    if (auto other = foreign(candidate); !other.empty()) {
      if (failure.empty()) {
        failure = fmt::format("the fresher token on disk for {} belongs to @{} — not swapping", subject,
                              base::LogValue(other));
      }
      continue;
    }
    auto applied = p.connectGuarded(ctx, candidate, guard);
    if (!applied) {
      failure = fmt::format("re-read credential for {} but could not reconnect: {}", subject,
                            base::LogValue(applied.error().What()));
      continue;
    }
    // Ends the pass without clearing the failure count and without trying the network.
    if (!*applied) return false;  // the bearer or the identity moved meanwhile: the newer one holds
    state.clear();
    plog.Printf("bearer refreshed from disk for {} — the lease stays alive", subject);
    return true;
  }
  // Any rejected disk candidate ends the pass here, before the network refresh is tried.
  if (!failure.empty()) {
    logBearerFailure(state, failure);
    return false;
  }

  if (handle.empty()) {
    logBearerFailure(state,
                     "the deployer bearer is near expiry and auth.json holds nothing fresher — `vostrel refresh` "
                     "owns it; this process picks the new one up off disk on a later pass");
    return false;
  }

  // Reached only for an agent with nothing usable on disk.
  auto fresh = resolveAgentJWT(ctx, p.hc, p.base, handle);
  if (!fresh) {
    logBearerFailure(state, fmt::format("could not refresh the bearer for {}: {}", subject,
                                        base::LogValue(fresh.error().What())));
    return false;
  }
  if (!bearerIsBetter(*fresh, current, now, skew)) {
    logBearerFailure(state, fmt::format("refresh for {} returned a token that is no fresher — not swapping", subject));
    return false;
  }
  if (auto other = foreign(*fresh); !other.empty()) {
    logBearerFailure(state, fmt::format("refresh for {} returned a token for @{} — not swapping", subject,
                                        base::LogValue(other)));
    return false;
  }
  auto applied = p.connectGuarded(ctx, *fresh, guard);
  if (!applied) {
    logBearerFailure(state, fmt::format("refreshed the bearer for {} but could not reconnect: {}", subject,
                                        base::LogValue(applied.error().What())));
    return false;
  }
  if (!*applied) {
    plog.Printf("the bearer moved while refreshing {} — dropping that token, the newer one holds", subject);
    return false;
  }
  state.clear();
  plog.Printf("bearer refreshed for {} — the lease stays alive past the token's life", subject);
  return true;
}

void startBearerRefresher(Proxy& p, const base::Context& ctx) {
  auto interval = bearerCheckInterval;
  p.spawnTask(
      "bearer refresh", ctx,
      [&p, interval](const base::Context& run) {
        bearerRefreshState state;
        // state lives across all passes of this task only; the result of refreshBearerOnce is
        // ignored, since it logs its own outcome.
        base::RunEvery(run, interval, [&] { refreshBearerOnce(p, run, state); });
      },
      true);
}

}  // namespace vostrel::proxy
