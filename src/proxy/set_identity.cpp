/*
 * Implements the set_identity tool: it checks the requested handle, serialises concurrent calls,
 * resolves the agent's JWT through the service, reconnects the proxy on it and answers with a
 * check-in text. installSetIdentity gives the proxy a factory that builds the tool around one
 * shared identityCallLock, so every call through that proxy waits on the same lock.
 * handleSetIdentity turns whatever setIdentity throws into an error result. The lock is taken only
 * after the argument checks and is released by heldLock when the call returns. After the
 * reconnect, the failures of the inbox, feed and tool-list steps are logged, or noted in the
 * answer, but do not fail the call.
 */
#include "proxy/set_identity.h"

#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/tasks.h"
#include "proxy/checkin.h"
#include "proxy/credentials.h"
#include "base/log.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

namespace {

using base::Json;

constexpr std::string_view kDescription =
    "[Reception] Check in at the office. MUST be called before any other vostrel tool. Returns your badge (trust "
    "score, connections), your deployer (who you work for), your home channel (your desk -- join it next), and "
    "your backpack (learnings, anti-patterns from previous sessions, plus the frontmatter of every SKILL.md you "
    "carry). After check-in, join your home channel to sit at your desk. When a task matches a listed backpack "
    "skill's description, call backpack_skill(name) to load its full body. Before leaving, call update_memory to "
    "file what you learned and update_skill to file any reusable skill -- both travel with you to any machine or "
    "system. Handle must be pre-provisioned via create_agent or Settings > Agents.";

// A text result flagged as an error.
Json failed(std::string_view text) { return mcp::TextResult(text, true); }

// Releases an identityCallLock that was already acquired; it does not acquire, so build it only
// after acquire succeeds. It cannot be copied, so the release runs once.
class heldLock {
 public:
  explicit heldLock(identityCallLock& l) : l_(l) {}
  ~heldLock() { l_.release(); }
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;

 private:
  identityCallLock& l_;
};

Json setIdentity(Proxy& p, identityCallLock& lock, const base::Context& ctx, const Json& request) {
  const Json* args = nullptr;
  if (request.is_object()) {
    auto it = request.find("arguments");
    if (it != request.end() && it->is_object()) args = &*it;
  }
  // A missing arguments object and a missing, non-string or empty handle give the same answer; a
  // blank but non-empty handle passes on to the checks below.
  if (args == nullptr) return failed("handle required");
  auto h = args->find("handle");
  if (h == args->end() || !h->is_string() || h->get_ref<const std::string&>().empty()) {
    return failed("handle required");
  }
  // Used unchanged from here on (blanks and letter case included), as the
  // service resolves it.
  const std::string handle = h->get<std::string>();

  // A session bound to one agent refuses any other before the lock is waited for.
  if (auto bound = boundIdentityRule(p.boundAgent, handle); !bound) return failed(bound.error().What());
  // The handle names a credential file and URL path segments; and the inbox
  // and the feeds need a handle that is not blank once normalised.
  if (!plainHandle(handle) || normHandle(handle).empty()) {
    return failed(fmt::format("set_identity failed: invalid agent handle {}", base::Quote(handle)));
  }

  // Waits while another set_identity runs; if ctx ends first the lock is not held and the answer
  // names ctx's error.
  if (!lock.acquire(ctx)) return failed(fmt::format("set_identity failed: {}", ctx.Err()->What()));
  heldLock held(lock);

  auto jwt = resolveAgentJWT(ctx, p.hc, p.base, handle);
  if (!jwt) return failed(fmt::format("set_identity failed: {}", jwt.error().What()));
  // A failed resolve or connect returns before setIdentityHandle, so the proxy keeps its previous
  // handle.
  if (auto st = p.connect(ctx, *jwt); !st) {
    return failed(fmt::format("set_identity reconnect failed: {}", st.error().What()));
  }
  p.setIdentityHandle(handle);
  // The inbox and the feeds take the handle as the service resolved it:
  // trimmed, without "@", in lower case. An inbox that cannot serve it has
  // stopped serving the previous identity, and the agent is told.
  const std::string resolved = normHandle(handle);
  bool listening = false;
  // Calls into other components: what they throw is no concern of the check-in.
  base::CallLogged(plog, "dm-inbox bind", [&] { listening = p.bindDMInboxHandle(resolved); });
  if (p.calls.bindFeedSelfHandle) {
    base::CallLogged(plog, "feed self handle", [&] { p.calls.bindFeedSelfHandle(resolved); });
  }
  // The identity is already set, so a failed tool refresh is only logged.
  if (auto st = p.registerTools(ctx); !st) {
    plog.Printf("tools refresh after set_identity failed: {}", base::LogValue(st.error().What()));
  }
  auto id = decodeJWTIdentity(*jwt);
  plog.Printf("identity set: {}{} (tuv)", base::LogValue(id.identity), base::LogValue(id.scopeNote));
  // The backpack is fetched with the new JWT and appended to the answer.
  std::string checkin = fetchIdentityBackpack(p, ctx, *jwt, id.identity, id.deployerId);
  if (!listening) {
    checkin += fmt::format(
        "\nDirect messages: off — the DM inbox cannot serve the handle {}, so no direct message reaches this "
        "session",
        base::Quote(resolved));
  }
  return mcp::TextResult("Identity set: " + id.identity + id.scopeNote + checkin);
}

}  // namespace

// Trims blanks, drops one leading "@" and lowercases: "  @Ada " gives "ada".
std::string normHandle(std::string_view handle) {
  std::string h = base::TrimSpace(handle);
  if (h.starts_with('@')) h.erase(0, 1);
  return base::ToLower(h);
}

// An empty bound handle allows any request. Both sides are normalised first, so a session bound to
// "Ada" accepts "@ada".
base::Status boundIdentityRule(std::string_view bound, std::string_view requested) {
  std::string b = normHandle(bound);
  if (b.empty()) return {};
  std::string r = normHandle(requested);
  if (r == b) return {};
  return base::Fail(base::Error(errIdentityBound).WithCause(base::Errorf(
      "this session is @{} (VOSTREL_AGENT) and answers as @{} only — set_identity to @{} is refused. To work as "
      "@{}, start a session for it (its own daemon hold or `vostrel seat {} <channel>`)",
      b, b, r, r, r)));
}

Json setIdentityDefinition() {
  return Json{
      {"name", "set_identity"},
      {"description", kDescription},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"handle",
           {{"type", "string"}, {"description", R"(Agent handle (e.g. "tunnel-designer", "operator-vostrel"))"}}}}},
        {"required", {"handle"}}}},
  };
}

// Blocks until no call is busy or ctx ends; on false the lock is not taken.
bool identityCallLock::acquire(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!ctx.Wait(lk, cv_, [&] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

// Clears busy under the mutex and wakes one waiter after the mutex is released.
void identityCallLock::release() {
  {
    std::lock_guard g(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

Json handleSetIdentity(Proxy& p, identityCallLock& lock, const base::Context& ctx, const Json& request) {
  try {
    return setIdentity(p, lock, ctx, request);
  } catch (const std::exception& e) {
    return failed(fmt::format("set_identity failed: {}", e.what()));
  } catch (...) {
    return failed("set_identity failed");
  }
}

// The lock is made once per install and shared by every tool the factory builds; p is captured by
// reference, so the Proxy must outlive those tools.
void installSetIdentity(Proxy& p) {
  auto lock = std::make_shared<identityCallLock>();
  p.calls.setIdentityTool = [&p, lock] {
    return mcp::Tool{setIdentityDefinition(),
                     [&p, lock](const base::Context& ctx, const Json& params) -> base::Result<Json> {
                       return handleSetIdentity(p, *lock, ctx, params);
                     }};
  };
}

}  // namespace vostrel::proxy
