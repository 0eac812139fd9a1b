// set_identity: the one tool the proxy serves itself. An agent checks in
// under its own handle: the proxy turns the handle into the agent's bearer,
// reopens its upstream session under it, points the DM inbox and the feeds
// at the handle, lists the tools again and answers with the check-in.
//
// A session started for one agent (VOSTREL_AGENT) accepts only that agent.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/server.h"

namespace vostrel::proxy {

class Proxy;

inline const base::Sentinel errIdentityBound{"identity bound"};

// Trimmed, one leading "@" removed, lower-cased.
std::string normHandle(std::string_view handle);

// Refuses (wrapping errIdentityBound) a requested handle other than the
// bound agent's; a session without a bound agent allows every handle.
base::Status boundIdentityRule(std::string_view bound, std::string_view requested);

// The tools/list entry of set_identity.
base::Json setIdentityDefinition();

// One set_identity call at a time: a later call waits for the earlier one
// (or for its own cancellation). Never taken while the proxy's lock is held.
class identityCallLock {
 public:
  // False when ctx ended first.
  bool acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// The handler: every failure is a tool result flagged as an error.
base::Json handleSetIdentity(Proxy& p, identityCallLock& lock, const base::Context& ctx,
                             const base::Json& request);

// Makes the proxy offer set_identity (after the mirrored tools, whenever
// they are rebuilt), all its calls sharing one call lock.
void installSetIdentity(Proxy& p);

}  // namespace vostrel::proxy
