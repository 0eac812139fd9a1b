// The upstream session: connecting under a bearer, mirroring the service's
// tools and the after-initialize hook. Relaying calls lives in relay.cpp.
#include "proxy/upstream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/rest.h"
#include "base/tasks.h"
#include "mcp/client.h"
#include "proxy/proxy.h"

namespace vostrel::proxy {

// Every connect goes through this dialer. Because it is a global, a test can swap in a fake, and
// all later connects use that fake until the saved dialer is put back.
UpstreamDialer dialUpstream = dialStreamableHTTP;

// Close builds its own context from Background with this timeout, so how long a shutdown may take
// does not depend on the caller's context.
std::chrono::milliseconds upstreamCloseTimeout{5000};

namespace {

// A session over the streamable HTTP client. The client renews a session the
// server has forgotten (404) by itself, so a lost session costs the call one
// fresh initialize, not an error.
class HTTPSession : public UpstreamSession {
 public:
  explicit HTTPSession(mcp::ClientOptions opts) : client_(std::move(opts)) {}

  // Runs initialize once. Instructions are kept only when the result is an object whose
  // "instructions" field is a string. Otherwise they stay empty, and connectGuarded then keeps the
  // instructions of the previous session.
  base::Status Start(const base::Context& ctx) {
    auto init = client_.Initialize(ctx);
    if (!init) return base::Fail(init.error());
    if (init->is_object() && init->contains("instructions") && (*init)["instructions"].is_string()) {
      instructions_ = (*init)["instructions"].get<std::string>();
    }
    return {};
  }
  std::string Instructions() const override { return instructions_; }
  base::Result<std::vector<Json>> ListTools(const base::Context& ctx) override { return client_.ListTools(ctx); }
  base::Result<mcp::ToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                         const Json& arguments) override {
    return client_.CallToolEncoded(ctx, name, arguments);
  }
  void Close() override { client_.Close(base::Context::Background().WithTimeout(upstreamCloseTimeout)); }

 private:
  mcp::Client client_;
  std::string instructions_;  // written once before the session is shared
};

}  // namespace

// The client sends the bearer header on every request. The session is handed back only if
// initialize succeeded; a failed session is closed before its error is returned.
base::Result<std::shared_ptr<UpstreamSession>> dialStreamableHTTP(const base::Context& ctx,
                                                                  const std::string& url,
                                                                  const std::string& bearer) {
  auto session = std::make_shared<HTTPSession>(mcp::ClientOptions{
      .url = url,
      .headers = {base::BearerHeader(bearer)},
      .name = "vostrel-proxy",
      .version = VOSTREL_VERSION,
  });
  if (auto st = session->Start(ctx); !st) {
    session->Close();
    return base::Fail(st.error());
  }
  return std::shared_ptr<UpstreamSession>(std::move(session));
}

std::string toolName(const Json& definition) {
  if (!definition.is_object()) return "";
  auto it = definition.find("name");
  return it != definition.end() && it->is_string() ? it->get<std::string>() : "";
}

// Sorting first makes the hash independent of listing order: ["b","a"] and ["a","b"] both join to
// "a\nb". The newline separator keeps ["ab"] distinct from ["a","b"]. Names are taken by value, so
// the caller's list is not reordered.
std::string toolSetHash(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += names[i];
  }
  return base::SHA1Hex(joined);
}

// Hashes the set this proxy exposes: the upstream names, minus definitions without a string name,
// plus set_identity. set_identity is counted whether or not calls.setIdentityTool is set.
std::string localToolSetHash(const std::vector<Json>& upstreamTools) {
  std::vector<std::string> names;
  names.reserve(upstreamTools.size() + 1);
  for (const auto& t : upstreamTools) {
    if (auto name = toolName(t); !name.empty()) names.push_back(std::move(name));
  }
  names.emplace_back("set_identity");
  return toolSetHash(std::move(names));
}

// The dial runs outside the lock, so a slow connect does not block readers of mu_. With a guard,
// the fresh session is installed only if the handle and bearer still match the guard; otherwise it
// is closed and false is returned. In both cases the losing session is closed after the lock is
// released.
base::Result<bool> Proxy::connectGuarded(const base::Context& ctx, const std::string& bearer,
                                         const std::optional<connectGuard>& guard) {
  auto dialed = dialUpstream(ctx, base + "/mcp", bearer);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<UpstreamSession> fresh = std::move(*dialed);
  std::string ins = fresh->Instructions();

  std::shared_ptr<UpstreamSession> old;
  bool applied = false;
  {
    std::lock_guard g(mu_);
    if (guard && (identHandle_ != guard->handle || bearer_ != guard->bearer)) {
      // The identity moved on while this caller was connecting: the newer state wins.
      old = std::move(fresh);
    } else {
      old = std::exchange(remote_, std::move(fresh));
      bearer_ = bearer;
      // Empty instructions from the new session keep the previous session's instructions rather
      // than clearing them.
      if (!ins.empty()) upstreamIns_ = std::move(ins);
      applied = true;
    }
  }
  // Calls still running on the old session keep their reference to it; they
  // may fail once it is closed, and then report an upstream failure.
  if (old) old->Close();
  return applied;
}

// With no guard, the fresh session is always installed, and the applied flag is dropped.
base::Status Proxy::connect(const base::Context& ctx, const std::string& bearer) {
  auto r = connectGuarded(ctx, bearer, std::nullopt);
  if (!r) return base::Fail(r.error());
  return {};
}

// A listing error returns before anything is installed. With no session, the tool list is empty,
// and the server gets only set_identity, if a set_identity tool is configured.
base::Status Proxy::registerTools(const base::Context& ctx) {
  std::vector<Json> tools;
  auto session = currentSession();
  if (session) {
    auto listed = session->ListTools(ctx);
    if (!listed) return base::Fail(listed.error());
    tools = std::move(*listed);
  }
  // Not installed means a newer session came meanwhile; its tools win.
  buildAndSetTools(std::move(tools), session);
  return {};
}

// Each named definition becomes a tool whose handler forwards by that name. installMu_ serializes
// installs. The listedOn check makes a listing from a replaced session lose to the newer one; a
// null listedOn skips that check. The hash is stored only after SetTools succeeds in installing.
bool Proxy::buildAndSetTools(std::vector<Json> tools, const std::shared_ptr<UpstreamSession>& listedOn) {
  std::string hash = localToolSetHash(tools);
  std::vector<mcp::Tool> set;
  set.reserve(tools.size() + 1);
  for (auto& def : tools) {
    std::string name = toolName(def);
    if (name.empty()) continue;
    set.push_back(mcp::Tool{
        std::move(def),
        [this, name](const base::Context& ctx, const Json& params) -> base::Result<mcp::ToolResult> {
          return forward(ctx, name, params);
        }});
  }
  if (calls.setIdentityTool) set.push_back(calls.setIdentityTool());

  std::lock_guard install(installMu_);
  if (listedOn && currentSession() != listedOn) return false;
  srv.SetTools(std::move(set));
  std::lock_guard g(mu_);
  lastToolHash_ = std::move(hash);
  return true;
}

Proxy::upstreamView Proxy::upstreamState() const {
  std::lock_guard g(mu_);
  return upstreamView{lastToolHash_, bearer_, identHandle_, remote_};
}

std::string Proxy::lastToolHashValue() const {
  std::lock_guard g(mu_);
  return lastToolHash_;
}

// The gate flush runs first, through base::CallLogged. Then, for object results only, the
// claude/channel experimental capability is added, replacing capabilities or experimental if
// either is not an object, and the upstream instructions are copied in.
void Proxy::afterInitialize(const base::Context&, const Json&, const Json&, Json& result) {
  if (calls.flushGate) base::CallLogged(plog, "gate flush", calls.flushGate);
  if (!result.is_object()) return;
  Json& caps = result["capabilities"];
  if (!caps.is_object()) caps = Json::object();
  Json& experimental = caps["experimental"];
  if (!experimental.is_object()) experimental = Json::object();
  experimental["claude/channel"] = Json::object();
  relayInstructions(result);
}

// The instructions are copied under mu_ and written outside it. An empty copy leaves any
// instructions already in the result untouched.
void Proxy::relayInstructions(Json& result) {
  std::string ins;
  {
    std::lock_guard g(mu_);
    ins = upstreamIns_;
  }
  if (!ins.empty()) result["instructions"] = std::move(ins);
}

// The returned shared reference keeps the session alive for the caller even if connectGuarded
// replaces it.
std::shared_ptr<UpstreamSession> Proxy::currentSession() const {
  std::lock_guard g(mu_);
  return remote_;
}

}  // namespace vostrel::proxy
