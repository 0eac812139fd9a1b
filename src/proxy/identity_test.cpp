/*
 * Tests resolveBootIdentity in tables, with a fake environment, tmux query, resolver and deployer
 * token. The resolver fails only for ghost and otherwise returns jwt: plus the handle, and each
 * case records whether the tmux query ran. A second table leaves the credential lookups unset, and
 * a last test checks the bound-identity log line.
 */
#include "proxy/identity.h"

#include <map>

#include <gtest/gtest.h>

namespace vostrel::proxy {
namespace {

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> tmuxSession;  // what the tmux query prints; nullopt: it fails
  std::optional<std::string> deployer;
  // want
  std::string bearer, source, identHandle, spawnRef;
  std::string error;  // non-empty: start-up fails with this text
  // Whether the fake tmux query must have run. It is false when TMUX and TMUX_PANE are not both
  // set, as in the ghost and empty cases.
  bool tmuxAsked;
};

TEST(BootIdentity, ResolutionOrder) {
  // Both variables are set here; the half-set case shows that TMUX alone does not lead to the tmux
  // query.
  const std::map<std::string, std::string> inTmux = {{"TMUX", "/tmp/tmux-1/default,1,0"}, {"TMUX_PANE", "%3"}};
  // map::insert keeps an existing key, so extra must not repeat TMUX or TMUX_PANE.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto env = inTmux;
    env.insert(extra.begin(), extra.end());
    return env;
  };
  Case cases[] = {
      {"agent variable wins over tmux and deployer", with({{"VOSTREL_AGENT", "  ada \n"}}), "spawn-bob@ops",
       "deployer-tok", "jwt:ada", "env-agent:ada", "ada", "bob@ops", "", true},
      {"unresolvable agent variable is fatal despite a deployer token", {{"VOSTREL_AGENT", "ghost"}},
       std::nullopt, "deployer-tok", "", "", "", "", "agent resolve failed for ghost: unknown agent ghost", false},
      {"tmux session with channel names the agent", inTmux, "spawn-bob@ops_team\n", "deployer-tok",
       "jwt:bob", "spawn-agent:bob", "bob", "bob@ops.team", "", true},
      {"tmux session without channel gives no agent", inTmux, "spawn-bob", "deployer-tok", "deployer-tok",
       "deployer", "", "bob", "", true},
      {"spawn agent that cannot be resolved falls back to the deployer", inTmux, "spawn-ghost@ops",
       "deployer-tok", "deployer-tok", "deployer", "", "ghost@ops", "", true},
      {"spawn agent that is not a handle is not tried", inTmux, "spawn-Bob@ops", "deployer-tok",
       "deployer-tok", "deployer", "", "Bob@ops", "", true},
      {"tmux variables half set: tmux is not asked", {{"TMUX", "x"}}, "spawn-bob@ops", "deployer-tok",
       "deployer-tok", "deployer", "", "", "", false},
      {"failing tmux query", inTmux, std::nullopt, "deployer-tok", "deployer-tok", "deployer", "", "", "",
       true},
      {"no token at all", {}, std::nullopt, std::nullopt, "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    IdentitySources src;
    // A missing key reads as an empty string, the same as an unset variable.
    src.getenv = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    src.run = [&](const base::Context&) -> base::Result<std::string> {
      asked = true;
      if (!c.tmuxSession) return base::Fail(base::Error("exit status 1"));
      return *c.tmuxSession;
    };
    // Only ghost fails, and the fatal case expects its text wrapped as "agent resolve failed for
    // ghost: unknown agent ghost".
    src.resolve = [](const std::string& h) -> base::Result<std::string> {
      if (h == "ghost") return base::Fail(base::Errorf("unknown agent {}", h));
      return "jwt:" + h;
    };
    src.deployerToken = [&] { return c.deployer; };

    auto id = resolveBootIdentity(src);
    // Checked before the error branch, so a fatal case also proves whether tmux was queried.
    EXPECT_EQ(asked, c.tmuxAsked);
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().What();
    EXPECT_EQ(id->bearer, c.bearer);
    EXPECT_EQ(id->source, c.source);
    EXPECT_EQ(id->identHandle, c.identHandle);
    EXPECT_EQ(id->spawnRef, c.spawnRef);
  }
}

// Lookups left unset find nothing instead of failing start-up in a crash.
TEST(BootIdentity, UnsetLookupsFindNothing) {
  // Only getenv and run are set below; resolve and deployerToken stay empty, so
  // resolveBootIdentity must fall back to its own defaults.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error, spawnRef;
  } cases[] = {
      {"agent variable", {{"VOSTREL_AGENT", "ada"}}, "agent resolve failed for ada: no agent resolver", ""},
      {"spawned agent", {{"TMUX", "/tmp/tmux-1/default,1,0"}, {"TMUX_PANE", "%3"}}, "", "bob@ops"},
      {"nothing at all", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentitySources src;
    src.getenv = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    // The spawned case gets spawnRef bob@ops from this answer, yet with no resolver and no
    // deployer token its bearer and source stay empty.
    src.run = [](const base::Context&) -> base::Result<std::string> { return std::string("spawn-bob@ops"); };
    auto id = resolveBootIdentity(src);
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().What();
    EXPECT_EQ(id->bearer, "");
    EXPECT_EQ(id->source, "");
    EXPECT_EQ(id->spawnRef, c.spawnRef);
  }
}

// The expected text shows " @Ada " trimmed, its @ dropped and lowercased before the format adds @
// back.
TEST(BootIdentity, BoundIdentityLineNormalisesTheHandle) {
  EXPECT_EQ(boundIdentityLogLine(" @Ada "),
            "[vostrel-proxy] identity bound: @ada (VOSTREL_AGENT) — set_identity to another handle is refused "
            "for this session");
}

}  // namespace
}  // namespace vostrel::proxy
