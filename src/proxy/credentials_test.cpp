/*
 * Tests for the proxy's credential and bearer functions. They cover base and refresh URLs taken
 * from environment variables, the product home, tokens read from auth.json, agent credential files
 * and the handles allowed to name them, and JWT claims. They also cover which bearer the proxy
 * boots with and when a refused deployer bearer is retried. File-touching cases use HomeTest,
 * which gives each test its own home and controlled variables. logCapture swaps the logger's sink
 * so a case can compare the exact lines it printed.
 */
#include "proxy/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto.h"
#include "base/strings.h"
#include "testing/home.h"

namespace vostrel::proxy {
namespace {

using testing::ScopedEnv;

// base64url without padding, as tokens carry it.
std::string b64url(std::string_view s) { return base::Base64URLEncode(s); }
// Builds header.payload.sig from base64url parts; the signature is fixed text because only the
// payload's claims are checked.
std::string token(std::string_view payload) {
  return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".sig";
}

// A home of the test's own, with every variable the proxy reads cleared.
class HomeTest : public ::testing::Test {
 protected:
  // Paths are relative to the home's .vostrel directory, so write("auth.json", …) creates the file
  // that the removal of vhome() + "/auth.json" in DeployerTokensFromAuthJSON expects to find.
  void write(const std::string& rel, const std::string& text) {
    home_.Write(".vostrel/" + rel, text);
  }
  std::string vhome() const { return home_.VostrelDir(); }

  testing::TestHome home_;
  // VOSTREL_TUV_URL feeds tuvRefreshURL; the three base variables feed resolveBaseURL, which the
  // cases show reading VOSTREL_BASE, then VOSTREL_URL, then VOSTREL_BASE_URL.
  ScopedEnv tuv_{"VOSTREL_TUV_URL", nullptr};
  ScopedEnv b1_{"VOSTREL_BASE", nullptr};
  ScopedEnv b2_{"VOSTREL_URL", nullptr};
  ScopedEnv b3_{"VOSTREL_BASE_URL", nullptr};
};

// The first entry that is not blank after trimming is returned trimmed: " b " gives "b" ahead of
// "c". An all-blank list and an empty list both give "".
TEST(FirstNonEmpty, FirstNonBlankTrimmed) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" \t", "\n"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST_F(HomeTest, BaseURLComesFromTheFirstSetVariableElseTheBuiltIn) {
  struct tc {
    const char *base, *url, *baseURL;
    std::string want;
  };
  const tc cases[] = {
      {nullptr, nullptr, nullptr, "https://vostrel.com"},
      {"  ", " ", "\t", "https://vostrel.com"},
      {" https://localhost:8443/ ", "http://127.0.0.1:1", nullptr, "https://localhost:8443"},
      {"", "http://127.0.0.1:1//", "https://vostrel.dev", "http://127.0.0.1:1"},
      {nullptr, nullptr, "https://api.vostrel.dev", "https://api.vostrel.dev"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("VOSTREL_BASE", c.base), b("VOSTREL_URL", c.url), d("VOSTREL_BASE_URL", c.baseURL);
    auto got = resolveBaseURL();
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
  ScopedEnv bad("VOSTREL_BASE_URL", "http://evil.org");
  auto got = resolveBaseURL();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().What(),
      R"(VOSTREL_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://evil.org"))");
}

TEST_F(HomeTest, RefreshURLMustBeHttpsOrLoopback) {
  struct tc {
    const char* tuv;
    std::string want;  // URL, or the refusal
    bool ok;
  };
  const tc cases[] = {
      {nullptr, std::string(defaultRefreshURL), true},
      {"  ", std::string(defaultRefreshURL), true},
      {" https://tuv.vostrel.com ", "https://tuv.vostrel.com/api/token/refresh", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080//api/token/refresh", true},
      {"http://tuv.vostrel.com",
       R"(VOSTREL_TUV_URL refused: http:// only allowed for localhost / 127.0.0.1 (got "http://tuv.vostrel.com"))",
       false},
      {"https://steal.example",
       R"(VOSTREL_TUV_URL refused: host "steal.example" not in vostrel allowlist (got "https://steal.example"))",
       false},
  };
  for (const auto& c : cases) {
    ScopedEnv e("VOSTREL_TUV_URL", c.tuv);
    auto got = tuvRefreshURL();
    // Checking has_value first means want is read as the URL on success and as the refusal text on
    // failure.
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? *got : got.error().What(), c.want);
  }
}

TEST_F(HomeTest, ProductHomeIsVostrelHomeElseDotVostrel) {
  // value_or("?") turns an error into a visible mismatch instead of a throw.
  EXPECT_EQ(vostrelHome().value_or("?"), vhome());
  // The ScopedEnv objects nest, so the later set value replaces the blank one. A blank
  // VOSTREL_HOME falls back to the dot directory, and a set one is trimmed.
  ScopedEnv blank("VOSTREL_HOME", "  ");
  EXPECT_EQ(vostrelHome().value_or("?"), vhome());
  ScopedEnv set("VOSTREL_HOME", (" " + home_.Join("elsewhere") + " ").c_str());
  EXPECT_EQ(vostrelHome().value_or("?"), home_.Join("elsewhere"));
}

// Tokens come in order: tokens.access_token, then tuv.id_token. Empty strings are skipped and
// duplicates kept, and refresh_token is never returned. A wrong type anywhere (access_token 7), a
// non-object root or broken JSON gives an empty list, even beside a valid id_token. getOAuthToken
// is the list's first entry, absent when the list is empty.
TEST_F(HomeTest, DeployerTokensFromAuthJSON) {
  struct tc {
    const char* auth;  // nullptr: no file
    std::vector<std::string> want;
  };
  const tc cases[] = {
      {nullptr, {}},
      {R"({"tokens":{"access_token":"A"},"tuv":{"id_token":"I"},"other":1})", {"A", "I"}},
      {R"({"tuv":{"id_token":"I"}})", {"I"}},
      {R"({"tokens":{"access_token":"A","refresh_token":"R"}})", {"A"}},
      {R"({"tokens":{"access_token":""},"tuv":{"id_token":"I"}})", {"I"}},
      {R"({"tokens":{"access_token":"A"},"tuv":{"id_token":"A"}})", {"A", "A"}},
      {R"({"tokens":null,"tuv":{"id_token":null}})", {}},
      {R"({"tokens":{"access_token":7},"tuv":{"id_token":"I"}})", {}},
      {R"({"tokens":"A"})", {}},
      {R"([1,2])", {}},
      {R"({"tokens":)", {}},
  };
  for (const auto& c : cases) {
    // Cleared before every case, so a nullptr case really has no file left over from the previous
    // one.
    std::filesystem::remove(vhome() + "/auth.json");
    if (c.auth) write("auth.json", c.auth);
    EXPECT_EQ(getOAuthTokens(), c.want) << (c.auth ? c.auth : "(none)");
    auto first = getOAuthToken();
    EXPECT_EQ(first.has_value(), !c.want.empty());
    if (first) {
      EXPECT_EQ(*first, c.want.front());
    }
  }
}

TEST_F(HomeTest, AuthJSONIsReadFromVostrelHome) {
  write("auth.json", R"({"tokens":{"access_token":"home"}})");
  std::string other = home_.Join("other");
  std::filesystem::create_directories(other);
  std::ofstream(other + "/auth.json") << R"({"tokens":{"access_token":"other"}})";
  ScopedEnv set("VOSTREL_HOME", other.c_str());
  // Once VOSTREL_HOME is set, only its auth.json is read; the one in the default home is ignored.
  EXPECT_EQ(getOAuthTokens(), std::vector<std::string>{"other"});
}

TEST_F(HomeTest, AgentCredentialIsReadOnlyForAPlainHandle) {
  write(
      "agents/ada.json",
      R"({"handle":"ada","model_id":"m","domain":"lab","scope":"ops","jwt":"J",)"
      R"("refresh_token":"R","deployer_id":"d1","workspace_repo":"team/app","workspace_prefix":"p/"})");
  // The snake_case keys of agents/<handle>.json map one to one onto the credential's fields.
  auto cred = readCredential(vhome(), "ada");
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->handle, "ada");
  EXPECT_EQ(cred->modelId, "m");
  EXPECT_EQ(cred->domain, "lab");
  EXPECT_EQ(cred->scope, "ops");
  EXPECT_EQ(cred->jwt, "J");
  EXPECT_EQ(cred->refreshToken, "R");
  EXPECT_EQ(cred->deployerId, "d1");
  EXPECT_EQ(cred->workspaceRepo, "team/app");
  EXPECT_EQ(cred->workspacePrefix, "p/");

  // Files a crafted handle would reach from agents/.
  write("escape.json", R"({"refresh_token":"stolen"})");
  write("agents/sub/x.json", R"({"refresh_token":"stolen"})");
  // Each handle here is refused by plainHandle and by readCredential: separators of either kind,
  // "." and "..", empty, NUL, newline and DEL. So the decoys escape.json and agents/sub/x.json are
  // never read. The three-argument std::string keeps the NUL that a plain literal would cut off.
  for (const std::string& h :
       std::vector<std::string>{"../escape", "sub/x", "sub\\x", ".", "..", "",
                                std::string("a\0b", 3), "a\nb", "a\x7f"}) {
    EXPECT_FALSE(plainHandle(h)) << base::Quote(h);
    EXPECT_FALSE(readCredential(vhome(), h).has_value()) << base::Quote(h);
  }
  // Dots are fine unless the whole handle is "." or "..", so "a..b" and "..." pass. Capitals,
  // underscore and @ are allowed.
  for (std::string h : {"ada", "a.b", "a..b", "...", "Ada_1", "ada@lab"}) {
    EXPECT_TRUE(plainHandle(h)) << h;
  }

  write("agents/broken.json", R"({"handle":)");
  write("agents/typed.json", R"({"handle":"x","refresh_token":42})");
  // Broken JSON, a field of the wrong type (refresh_token 42) and a missing file all yield no
  // credential.
  EXPECT_FALSE(readCredential(vhome(), "broken").has_value());
  EXPECT_FALSE(readCredential(vhome(), "typed").has_value());
  EXPECT_FALSE(readCredential(vhome(), "missing").has_value());
}

// The identity is handle, plus "@domain" when domain is a string; scopeNote is " -- " + scope.
// Only the part after the first dot is decoded, so "a.<payload>" with no third part and an empty
// header both work. No dot, padded standard base64, bad characters, a non-object payload or a
// mistyped claim (handle 7) empties all three fields, including a valid deployer_id. A null domain
// counts as absent.
TEST(DecodeJWTIdentity, ReadsTheClaimsOfTheSecondPart) {
  struct tc {
    std::string token, identity, scopeNote, deployerId;
  };
  const tc cases[] = {
      {token(R"({"handle":"ada","domain":"lab","scope":"ops","deployer_id":"d1"})"), "ada@lab",
       " -- ops", "d1"},
      {token(R"({"handle":"ada","exp":1,"other":{"x":1}})"), "ada", "", ""},
      {token(R"({"handle":"ada","domain":null})"), "ada", "", ""},
      {token(R"({"deployer_id":"d1"})"), "", "", "d1"},
      {"a." + b64url(R"({"handle":"ada"})"), "ada", "", ""},
      {"." + b64url(R"({"handle":"ada"})") + ".", "ada", "", ""},
      // unreadable: all empty
      {b64url(R"({"handle":"ada"})"), "", "", ""},
      {"a." + base::Base64Encode(R"({"handle":"ada"})") + ".c", "", "", ""},  // padded
      {"a.!!!.c", "", "", ""},
      {token(R"({"handle":7,"deployer_id":"d1"})"), "", "", ""},
      {token("[1]"), "", "", ""},
      {token("not json"), "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto id = decodeJWTIdentity(c.token);
    EXPECT_EQ(id.identity, c.identity) << c.token;
    EXPECT_EQ(id.scopeNote, c.scopeNote) << c.token;
    EXPECT_EQ(id.deployerId, c.deployerId) << c.token;
  }
}

// The text before "@" is trimmed and must be 1 to 64 lowercase letters, digits, '_', '.' or '-',
// not starting with '.' or '-'; 64 a's pass and 65 fail. A reference with no "@", or nothing
// before it, gives "".
TEST(SpawnBearerHandle, OnlyAValidHandleFromAReferenceWithChannel) {
  const std::pair<std::string, std::string> cases[] = {
      {"ops@chan", "ops"},
      {" a_b.c-9 @chan", "a_b.c-9"},
      {"Ops@chan", ""},
      {"-ops@chan", ""},
      {".ops@chan", ""},
      {"../x@chan", ""},
      {"solo", ""},
      {"@chan", ""},
      {std::string(64, 'a') + "@c", std::string(64, 'a')},
      {std::string(65, 'a') + "@c", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(spawnBearerHandleFromRef(ref), want) << ref;
}

// Captures the proxy's log lines for one test.
struct logCapture {
  logCapture() {
    // The sink captures this object, so it must stay in place while installed; the destructor
    // restores the default sink for later tests. Captured lines keep the logger's prefix and
    // trailing newline.
    base::Logger::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~logCapture() { base::Logger::ResetSink(); }
  std::vector<std::string> lines;
};

// A set envAgent is resolved alone, and its failure is fatal with no fallback. A set spawnHandle
// is resolved next, and its failure is logged before falling back to the deployer. When the
// deployer has nothing, the call still succeeds with an empty bearer and source. Sources read
// "env-agent:<h>", "spawn-agent:<h>" or "deployer", and a non-plain handle is shown quoted and
// escaped.
TEST(ResolveBootBearer, ChoosesEnvAgentThenSpawnAgentThenDeployer) {
  struct tc {
    std::string name, envAgent, spawnHandle;
    std::optional<std::string> deployer;
    std::string bearer, source, err;
    std::vector<std::string> resolved;  // handles handed to the resolver
    std::vector<std::string> logs;
  };
  const std::string P = "[vostrel-proxy] ";
  const tc cases[] = {
      {"env agent wins",
       "ada",
       "bob",
       "DEP",
       "jwt-ada",
       "env-agent:ada",
       "",
       {"ada"},
       {P + "resolving agent: ada\n"}},
      {"env agent failing is fatal",
       "nobody",
       "bob",
       "DEP",
       "",
       "",
       "agent resolve failed for nobody: no such agent",
       {"nobody"},
       {P + "resolving agent: nobody\n"}},
      {"env agent shown quoted when not plain",
       "a\x1b[2Jb",
       "",
       "DEP",
       "",
       "",
       R"(agent resolve failed for "a\x1b[2Jb": no such agent)",
       {"a\x1b[2Jb"},
       {P + R"(resolving agent: "a\x1b[2Jb")" + "\n"}},
      {"spawn agent",
       "",
       "bob",
       "DEP",
       "jwt-bob",
       "spawn-agent:bob",
       "",
       {"bob"},
       {P + "spawn proxy — authenticating as agent: bob\n"}},
      {"spawn agent failing falls back",
       "",
       "carl",
       "DEP",
       "DEP",
       "deployer",
       "",
       {"carl"},
       {P + "spawn proxy — authenticating as agent: carl\n",
        P + "spawn agent resolve failed for carl (no such agent) — falling back to deployer "
            "bearer\n",
        P + "using bearer from ~/.vostrel/auth.json\n"}},
      {"deployer",
       "",
       "",
       "DEP",
       "DEP",
       "deployer",
       "",
       {},
       {P + "using bearer from ~/.vostrel/auth.json\n"}},
      {"nothing at all",
       "",
       "carl",
       std::nullopt,
       "",
       "",
       "",
       {"carl"},
       {P + "spawn proxy — authenticating as agent: carl\n",
        P + "spawn agent resolve failed for carl (no such agent) — falling back to deployer "
            "bearer\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture logs;
    std::vector<std::string> resolved;
    // Records each handle asked for; only ada and bob resolve, to "jwt-" + handle.
    auto resolve = [&](const std::string& h) -> base::Result<std::string> {
      resolved.push_back(h);
      if (h == "ada" || h == "bob") return "jwt-" + h;
      return base::Fail(base::Error("no such agent"));
    };
    // The deployer lambda is called only on the fallback path, which the case logs show.
    auto deployer = [&] { return c.deployer; };
    auto got = resolveBootBearer(c.envAgent, c.spawnHandle, resolve, deployer,
                                 base::Logger("[vostrel-proxy] ", false));
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(got->bearer, c.bearer);
      EXPECT_EQ(got->source, c.source);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.err);
    }
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(logs.lines, c.logs);
  }
}

// The handle is whatever follows an "env-agent:" or "spawn-agent:" prefix at the very start;
// anything else gives "".
TEST(BootBearerHandle, TheAgentOfAnAgentSource) {
  EXPECT_EQ(bootBearerHandle("env-agent:ada"), "ada");
  EXPECT_EQ(bootBearerHandle("spawn-agent:bob"), "bob");
  EXPECT_EQ(bootBearerHandle("deployer"), "");
  EXPECT_EQ(bootBearerHandle(""), "");
  EXPECT_EQ(bootBearerHandle("x-env-agent:ada"), "");
}

// Only a "deployer" source is retried, and only with a token from tokens that differs from the
// refused bearer. The retry prints one log line, and if it is refused too the first error is
// returned. Agent sources and equal tokens try exactly one bearer.
TEST(ConnectWithFallback, RetriesARejectedDeployerBearerWithTheOtherToken) {
  struct tc {
    std::string name, source, bearer;
    std::vector<std::string> tokens;
    std::vector<std::string> accepted;
    std::string want, err;
    std::vector<std::string> tried;
    bool logged;
  };
  const tc cases[] = {
      {"first works", "deployer", "A", {"A", "I"}, {"A"}, "A", "", {"A"}, false},
      {"falls back to id_token", "deployer", "A", {"A", "I"}, {"I"}, "I", "", {"A", "I"}, true},
      {"both refused: first error",
       "deployer",
       "A",
       {"A", "I"},
       {},
       "",
       "refused A",
       {"A", "I"},
       true},
      {"no alternative", "deployer", "I", {"I"}, {}, "", "refused I", {"I"}, false},
      {"equal tokens", "deployer", "A", {"A", "A"}, {}, "", "refused A", {"A"}, false},
      {"agent bearer never falls back",
       "spawn-agent:bob",
       "B",
       {"A", "I"},
       {"A"},
       "",
       "refused B",
       {"B"},
       false},
      {"env agent never falls back",
       "env-agent:ada",
       "B",
       {"A"},
       {"A"},
       "",
       "refused B",
       {"B"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture logs;
    std::vector<std::string> tried;
    // Records every bearer tried and accepts only those listed in the case.
    auto connect = [&](const std::string& b) -> base::Status {
      tried.push_back(b);
      if (std::find(c.accepted.begin(), c.accepted.end(), b) != c.accepted.end()) return {};
      return base::Fail(base::Error("refused " + b));
    };
    auto got = connectWithFallback(c.source, c.bearer, c.tokens, connect,
                                   base::Logger("[vostrel-proxy] ", false));
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.err);
    }
    EXPECT_EQ(tried, c.tried);
    // At most one line is logged, and only when a second token is actually tried.
    EXPECT_EQ(logs.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs.lines[0],
                "[vostrel-proxy] deployer bearer rejected by this box — retrying with the "
                "cross-box Tuv id_token (multi-box)\n");
    }
  }
}

}  // namespace
}  // namespace vostrel::proxy
