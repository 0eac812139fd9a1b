// The proxy object's accessors, its background tasks, and start-up.
#include "proxy/proxy.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "gitremote/gitremote.h"
#include "proxy/attachments.h"
#include "proxy/checkin.h"
#include "proxy/credentials.h"
#include "proxy/feeds.h"
#include "proxy/gate.h"
#include "proxy/identity.h"
#include "proxy/inbox.h"
#include "proxy/lease.h"
#include "proxy/poller.h"
#include "proxy/refresher.h"
#include "proxy/set_identity.h"
#include "proxy/settings.h"
#include "proxy/spawn_ref.h"
#include "proxy/tail/posts.h"
#include "proxy/tail/tail.h"
#include "proxystatus/proxystatus.h"
#include "proxystatus/telemetry.h"

namespace vostrel::proxy {

const base::Logger plog("[vostrel-proxy] ", false);

std::chrono::milliseconds startConnectTimeout{20000};
std::chrono::milliseconds startToolsTimeout{20000};

Proxy::Proxy(std::string baseURL, const base::Context& root)
    : base(std::move(baseURL)),
      srv(mcp::ServerOptions{.name = "vostrel", .version = VOSTREL_VERSION, .toolsListChanged = true,
                             .instructions = ""}),
      tasks_(root, plog) {
  srv.AddAfterInitialize([this](const base::Context& ctx, const Json& id, const Json& request,
                                Json& result) { afterInitialize(ctx, id, request, result); });
}

Proxy::~Proxy() = default;

std::string Proxy::currentBearer() const {
  std::lock_guard g(mu_);
  return bearer_;
}

std::string Proxy::currentIdentityHandle() const {
  std::lock_guard g(mu_);
  return identHandle_;
}

void Proxy::setIdentityHandle(std::string handle) {
  std::lock_guard g(mu_);
  identHandle_ = std::move(handle);
}

namespace {

std::string cutAtAt(const std::string& identity) { return identity.substr(0, identity.find('@')); }

}  // namespace

std::string Proxy::currentAgentHandle() const {
  std::string bearer = currentBearer();
  if (bearer.empty()) return "";
  return cutAtAt(decodeJWTIdentity(bearer).identity);
}

std::string Proxy::currentProject() const {
  std::lock_guard g(mu_);
  return ident_.workspaceRepo.empty() ? project : ident_.workspaceRepo;
}

void Proxy::setIdentityCaches(identityCaches caches) {
  std::lock_guard g(mu_);
  ident_ = std::move(caches);
}

identityCaches Proxy::currentIdentityCaches() const {
  std::lock_guard g(mu_);
  return ident_;
}

std::string Proxy::currentTrustProfile() const {
  std::lock_guard g(mu_);
  return ident_.trustProfile;
}

void Proxy::setWorkspace(std::string repo, std::string prefix) {
  std::lock_guard g(mu_);
  ident_.workspaceRepo = std::move(repo);
  ident_.workspacePrefix = std::move(prefix);
}

void Proxy::startDMInbox(const std::string& bearer) {
  std::string handle = cutAtAt(decodeJWTIdentity(bearer).identity);
  if (handle.empty()) {
    plog.Print("dm-inbox: no handle in bearer claims, subscriber not started");
    return;
  }
  if (calls.startInbox) calls.startInbox(handle);
}

bool Proxy::bindDMInboxHandle(const std::string& handle) {
  if (handle.empty()) {
    plog.Print("dm-inbox: empty agent handle — not binding (refusing a silent deployer-inbox fallback)");
    return false;
  }
  return calls.startInbox && calls.startInbox(handle);
}

bool Proxy::isDeployerBearer(const std::string& bearer) {
  if (bearer.empty()) return false;
  auto id = decodeJWTIdentity(bearer);
  return !id.deployerId.empty() && id.deployerId == cutAtAt(id.identity);
}

void Proxy::spawnTask(std::string name, base::TaskSet::Task fn) { tasks_.Spawn(std::move(name), std::move(fn)); }

void Proxy::spawnTask(std::string name, const base::Context& ctx, base::TaskSet::Task fn, bool untilStop) {
  auto run = [ctx, fn = std::move(fn)](const base::Context& set) {
    auto task = ctx.WithCancel();
    auto stop = set.OnCancel([task] { task.Cancel(); });
    fn(task);
  };
  if (untilStop) {
    tasks_.SpawnUntilStop(std::move(name), std::move(run));
  } else {
    tasks_.Spawn(std::move(name), std::move(run));
  }
}

base::Result<std::string> Proxy::connectAtStart(const base::Context& ctx, const std::string& source,
                                                const std::string& bearer,
                                                const std::vector<std::string>& tokens) {
  auto attempt = [&](const std::string& b) -> base::Status {
    return connect(ctx.WithTimeout(startConnectTimeout), b);
  };
  auto connected = connectWithFallback(source, bearer, tokens, attempt, plog);
  // The base may carry user information: the fatal line must not show it.
  if (!connected) {
    return base::Fail(base::Wrap(connected.error(), "connect to {}/mcp failed (auth?)", base::RedactURLUserinfo(base)));
  }
  return *connected;
}

base::Status Proxy::registerToolsAtStart(const base::Context& ctx) {
  auto st = registerTools(ctx.WithTimeout(startToolsTimeout));
  if (!st) return base::Fail(base::Wrap(st.error(), "tools/list from upstream failed"));
  return {};
}

void wireLeaseAndTail(sessionLease& lease, tail::turnEventTail& t) {
  lease.getSessionID = [&t] { return t.resolvedSessionID(); };
  lease.getWorkState = [&t] { return t.currentWorkState(); };
  lease.getWorkReason = [&t] { return t.currentWorkReason(); };
  lease.isTurnOpen = [&t] { return t.isTurnOpen(); };
  t.onTurnBoundary = [&lease](bool open) { lease.beatNow(open ? "active" : "idle"); };
  t.onWorkState = [&lease](const std::string&) { lease.beatNow(""); };
  t.onSessionSwap = [&lease](const std::string& oldSessionID) { lease.closeWorkForSession(oldSessionID); };
  lease.tel = std::make_shared<proxystatus::proxyTelemetry>();
  t.tel = lease.tel;
}

base::Status run(const base::Context& ctx) {
  // The timings, before any component that uses them.
  loadSettings([](std::string_view line) { plog.Print(line); });

  // The base URL and the proxy object.
  auto baseURL = resolveBaseURL();
  if (!baseURL) return base::Fail(baseURL.error());
  // The HTTP client's set-up runs beside the git lookup below.
  base::HttpWarmUp();
  auto* p = new Proxy(*baseURL, ctx);  // lives until the process exits

  // The project of the working directory.
  p->project = gitremote::Detect();
  if (!p->project.empty()) plog.Printf("project (git remote): {}", base::LogValue(p->project));

  // The notification gate, opened by the after-initialize hook.
  auto* gate = new notifyGate(
      [p](const std::string& method, Json params) { p->srv.Notify(method, std::move(params)); });
  p->calls.flushGate = [gate] { gate->flush(); };

  // The version line, then the staleness probe beside the rest of start-up.
  std::fprintf(stderr, "[vostrel] v%s\n", VOSTREL_VERSION);
  p->spawnTask("staleness probe", ctx, [p](const base::Context& probe) {
    proxystatus::probeProxyStaleness(
        probe, [p](const base::Context& c, base::HttpRequest req) { return p->hc.Do(c, std::move(req)); },
        p->base, VOSTREL_VERSION);
  });

  // The local tool and the rewrites of relayed calls.
  installSetIdentity(*p);
  p->calls.resolveAttachFiles = [p](const base::Context& c, Json& args) {
    return resolveAttachFiles(c, p->hc, p->base, [p] { return p->currentBearer(); }, args);
  };
  p->calls.injectProjectArgs = [p](const std::string& name, Json& args) {
    injectProjectArgs(p->currentProject(), name, args);
  };
  p->calls.injectTrustProfile = [p](const std::string& name, Json& args) {
    injectTrustProfile(p->currentTrustProfile(), name, args);
  };

  // The channel feeds: one stream per joined channel, ended by ctx.
  auto* feeds = new feedManager(p->base, [p] { return p->currentBearer(); }, gate->notifier(),
                                feedManager::options{.root = ctx});
  p->calls.subscribeFeed = [feeds](const std::string& channel) { feeds->subscribe(channel); };
  p->calls.unsubscribeFeed = [feeds](const std::string& channel) { feeds->unsubscribe(channel); };
  p->calls.rejoinChannel = [feeds, ctx](const std::string& channel) { feeds->rejoin(ctx, channel); };
  p->calls.bindFeedSelfHandle = [feeds](const std::string& handle) { feeds->bindSelfHandle(handle); };

  // The DM inbox, started once the bearer is known.
  auto* dms = new dmInbox(p->base, [p] { return p->currentBearer(); }, gate->notifier(),
                          dmInbox::options{.root = ctx});
  p->calls.startInbox = [dms](const std::string& handle) { return dms->start(handle); };
  p->calls.addSeat = [dms](const std::string& channel) { dms->addSeat(channel); };
  p->calls.removeSeat = [dms](const std::string& channel) { dms->removeSeat(channel); };

  // The presence lease, reporting the channels the feeds follow.
  auto* lease = new sessionLease(p->base, [p] { return p->currentBearer(); },
                                 [feeds] { return feeds->joinedChannels(); }, ctx);
  p->calls.beatMembership = [lease, ctx] { lease->beatMembership(ctx); };
  p->calls.setSpawnRef = [lease](const std::string& ref) { lease->setSpawnRef(ref); };

  // The transcript tail, which reports turns on the last direct message's thread.
  auto* turnTail = new tail::turnEventTail(
      p->base, [p] { return p->currentBearer(); }, [p] { return p->currentAgentHandle(); },
      [dms] { return dms->activeDMThreadID(); }, ctx);

  // Wiring the lease and the tail; the lease also gets the repository of
  // its heartbeats and the folder of the telemetry file.
  wireLeaseAndTail(*lease, *turnTail);
  lease->getRepo = [p] { return p->currentProject(); };
  // What the tail posts to the service: turn events, worker summaries,
  // queue receipts and skill usages.
  auto posts = tail::installPosts(*turnTail, ctx);
  if (auto home = vostrelHome()) lease->homeDir = *home;

  // Whom this proxy serves.
  IdentitySources sources;
  sources.resolve = [&ctx, p](const std::string& handle) {
    return resolveAgentJWT(ctx, p->hc, p->base, handle);
  };
  sources.deployerToken = [] { return getOAuthToken(); };
  auto boot = resolveBootIdentity(sources);
  if (!boot) return base::Fail(boot.error());
  p->setIdentityHandle(boot->identHandle);
  if (!boot->envAgent.empty()) {
    p->boundAgent = boot->envAgent;
    std::fprintf(stderr, "%s\n", boundIdentityLogLine(boot->envAgent).c_str());
  }

  // The upstream session.
  std::string bearer = boot->bearer;
  if (bearer.empty()) {
    plog.Print("no bearer at ~/.vostrel/auth.json — call set_identity(handle) to authenticate");
  } else {
    auto connected = p->connectAtStart(ctx, boot->source, bearer, getOAuthTokens());
    if (!connected) return base::Fail(connected.error());
    bearer = *connected;
    p->startDMInbox(bearer);
    if (auto id = decodeJWTIdentity(bearer).identity; !id.empty()) seedWorkspaceFromCredential(*p, id);
  }

  // The first tool set, ready before the client's first tools/list.
  if (auto st = p->registerToolsAtStart(ctx); !st) return st;

  // The spawn self-bind, once, in the background.
  p->spawnTask("spawn self-bind", [p, bearer](const base::Context&) {
    std::string ref = detectTmuxSpawnRef(base::Getenv, nullptr);
    if (ref.empty()) return;
    if (p->calls.setSpawnRef) p->calls.setSpawnRef(ref);
    p->selfBindSpawnChannel(ref);
    if (Proxy::isDeployerBearer(bearer)) p->bindDMInboxHandle(spawnAgentFromRef(ref));
  });

  // The lease's first heartbeat and telemetry pass.
  lease->start();
  plog.Printf("session lease on (session {})", base::TruncateUTF8(base::StripControlBytes(lease->sessionID()), 256));

  // The transcript tail.
  turnTail->start();
  plog.Print("turn-event tail on");

  // The tool-set poller and the bearer refresher.
  startToolRefreshPoller(*p, ctx);
  startBearerRefresher(*p, ctx);

  // Serve until the input ends or a signal arrives.
  auto served = p->srv.Serve(ctx, STDIN_FILENO, STDOUT_FILENO);
  // The posts' workers end before the process does: posts still waiting are
  // dropped and those in flight abandoned.
  posts->stop();
  return served;
}

}  // namespace vostrel::proxy
