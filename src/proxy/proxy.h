// The proxy object: the one record per vostrel-proxy process. It owns the
// local MCP server and the upstream session with its bearer, and hands its
// components small callables instead of itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "mcp/server.h"
#include "proxy/checkin.h"
#include "proxy/credentials.h"
#include "proxy/upstream.h"

namespace vostrel::proxy {

class sessionLease;
namespace tail {
class turnEventTail;
}

// The proxy's own log lines: "[vostrel-proxy] ...", no time stamps.
extern const base::Logger plog;

// Start-up gives up on a stalled service: the first upstream connect (each
// attempt) and the first tool listing each have this long.
extern std::chrono::milliseconds startConnectTimeout;
extern std::chrono::milliseconds startToolsTimeout;

// The text of a tool result flagged as an error.
inline constexpr std::string_view kNotConnected = "not connected — call set_identity(handle) first";

// Where the proxy reaches into the components that are built beside it.
// Start-up sets each once its component exists; an unset entry is skipped.
struct ComponentCalls {
  // Notification gate: open it and release what it holds.
  std::function<void()> flushGate;
  // DM inbox: start it on a handle, or switch it to another; whether it now
  // serves that handle.
  std::function<bool(const std::string& handle)> startInbox;
  // Channel feeds and the inbox's channel seats.
  std::function<void(const std::string& channel)> subscribeFeed;
  std::function<void(const std::string& channel)> unsubscribeFeed;
  std::function<void(const std::string& channel)> rejoinChannel;  // REST join, outcome ignored
  std::function<void(const std::string& channel)> addSeat;
  std::function<void(const std::string& channel)> removeSeat;
  // Presence lease: a membership heartbeat, and the spawn reference it reports.
  std::function<void()> beatMembership;
  std::function<void(const std::string& ref)> setSpawnRef;
  // The local set_identity tool, listed after the mirrored ones.
  std::function<mcp::Tool()> setIdentityTool;
  // Rewrites of a relayed call: attachments of post_channel (a result ends
  // the call with it), then the project and the trust profile.
  std::function<std::optional<Json>(const base::Context& ctx, Json& arguments)> resolveAttachFiles;
  std::function<void(const std::string& name, Json& arguments)> injectProjectArgs;
  std::function<void(const std::string& name, Json& arguments)> injectTrustProfile;
  // Channel feeds: the agent's own handle, so that its own posts are not
  // echoed back to it.
  std::function<void(const std::string& handle)> bindFeedSelfHandle;
};

class Proxy {
 public:
  // base: the validated service base URL without a trailing "/". The
  // proxy's background tasks derive from root: its cancel stops them.
  explicit Proxy(std::string base, const base::Context& root = base::Context::Background());
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Written once at start-up before any task that reads them starts.
  const std::string base;
  const base::RestClient hc{restTimeout};  // the REST client: one overall limit per request
  std::string project;     // git-remote project, may be empty
  std::string boundAgent;  // VOSTREL_AGENT (trimmed) when set
  mcp::Server srv;
  ComponentCalls calls;

  // Accessors, safe from any thread.
  std::string currentBearer() const;
  std::string currentIdentityHandle() const;
  void setIdentityHandle(std::string handle);
  // The identity of the current bearer cut before its first "@".
  std::string currentAgentHandle() const;
  // The project of relayed calls and heartbeats: the credential's workspace
  // repository, else the git-remote project.
  std::string currentProject() const;
  // The check-in's caches, replaced whole.
  void setIdentityCaches(identityCaches caches);
  identityCaches currentIdentityCaches() const;
  std::string currentTrustProfile() const;
  // Only the two workspace fields (start-up's seed from the credential).
  void setWorkspace(std::string repo, std::string prefix);
  void startDMInbox(const std::string& bearer);
  // Whether the inbox now serves handle.
  bool bindDMInboxHandle(const std::string& handle);
  static bool isDeployerBearer(const std::string& bearer);

  // Opens a session under bearer and makes it current unless guard no
  // longer matches (then: not applied, no error). The old session is closed.
  base::Result<bool> connectGuarded(const base::Context& ctx, const std::string& bearer,
                                    const std::optional<connectGuard>& guard);
  base::Status connect(const base::Context& ctx, const std::string& bearer);
  // Mirrors the upstream tools (none without a session) plus set_identity.
  base::Status registerTools(const base::Context& ctx);
  // Installs the tools plus set_identity. With listedOn, only while that
  // session is still the current one (a newer session's set must not be
  // replaced by an older one's); returns whether it installed.
  bool buildAndSetTools(std::vector<Json> tools,
                        const std::shared_ptr<UpstreamSession>& listedOn = nullptr);
  std::string lastToolHashValue() const;
  // The guarded upstream fields, read in one hold.
  struct upstreamView {
    std::string lastToolHash;
    std::string bearer;
    std::string identHandle;
    std::shared_ptr<UpstreamSession> remote;
  };
  upstreamView upstreamState() const;
  // Relays one call of a mirrored tool; failures come back as error results.
  // The upstream result is handed on as the server encoded it.
  mcp::ToolResult forward(const base::Context& ctx, const std::string& name, const Json& request);
  void selfBindSpawnChannel(const std::string& ref);
  // Registered on srv: opens the gate, adds the channel capability and the
  // upstream instructions.
  void afterInitialize(const base::Context& ctx, const Json& id, const Json& request, Json& result);
  void relayInstructions(Json& result);

  // Start-up's first connect and tool listing, each under its own deadline.
  // tokens: the deployer tokens of auth.json, for the cross-box fallback.
  // Returns the bearer that connected.
  base::Result<std::string> connectAtStart(const base::Context& ctx, const std::string& source,
                                           const std::string& bearer,
                                           const std::vector<std::string>& tokens);
  base::Status registerToolsAtStart(const base::Context& ctx);

  // Runs fn on a background thread of the proxy's task set, under the guard
  // that logs what escapes it under name.
  void spawnTask(std::string name, base::TaskSet::Task fn);
  // The same, with a context that ends with ctx or when the proxy stops its
  // tasks, whichever comes first; a task meant to run until the stop
  // (untilStop) starts again after an unexpected failure.
  void spawnTask(std::string name, const base::Context& ctx, base::TaskSet::Task fn, bool untilStop = false);

 private:
  // The session a call uses; shared so that a swap never frees it under the call.
  std::shared_ptr<UpstreamSession> currentSession() const;
  void channelSideEffects(const std::string& name, const Json& result, const Json& arguments);

  mutable std::mutex mu_;
  std::string bearer_;
  std::shared_ptr<UpstreamSession> remote_;
  std::string lastToolHash_;
  std::string upstreamIns_;
  std::string identHandle_;
  identityCaches ident_;
  // Serialises tool-set installs, so that the check of the listing session
  // and the install happen as one step. Taken before mu_, never inside it.
  std::mutex installMu_;

  base::TaskSet tasks_;
};

// The lease reads the tail's session, turn and work state; the tail tells
// it at once of every turn boundary, work state and session switch; both
// raise one set of telemetry counters. Each keeps a reference to the other,
// so both must outlive the other's loop (the proxy's live as long as the
// process).
void wireLeaseAndTail(sessionLease& lease, tail::turnEventTail& t);

// The program: start-up in order, then serving MCP on standard input and
// output until the input ends (success) or ctx is cancelled (an error).
base::Status run(const base::Context& ctx);

}  // namespace vostrel::proxy
