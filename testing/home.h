// A temporary HOME for one test, with writers for the credential files that
// the product tool `vostrel` keeps under ~/.vostrel.
//
//   testing::TestHome home;                     // HOME points here until it dies
//   home.WriteAuth({.idToken = testing::MakeTestJWT({{"exp", 4102444800}})});
//   home.WriteIdentity("http://127.0.0.1:1234", {"claude"});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/spawn_state.h"
#include "testing/tempdir.h"

namespace vostrel::testing {

// ~/.vostrel/auth.json: {"tokens":{"access_token"},"tuv":{"id_token","refresh_token"}}.
// Empty members are left out.
struct DeployerAuth {
  std::string accessToken{};
  std::string idToken{};
  std::string refreshToken{};
};

// ~/.vostrel/agents/<handle>.json; every member is written, in this order.
struct AgentCredential {
  std::string handle{};
  std::string modelID{};
  std::string domain{};
  std::string scope{};
  std::string jwt{};
  std::string refreshToken{};
  std::string deployerID{};
  std::string workspaceRepo{};
  std::string workspacePrefix{};
};

class TestHome {
 public:
  // A fresh directory, removed at the end. With setHome, HOME points at it
  // for the life of the object, and the variables that would move files
  // outside it (VOSTREL_HOME, SPAWN_DIR, CLAUDE_PROJECTS_DIR) are unset.
  explicit TestHome(bool setHome = true);
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& Path() const { return dir_.Path(); }
  std::string Join(std::string_view rel) const;
  // <home>/.vostrel
  std::string VostrelDir() const { return Join(".vostrel"); }
  // This process's environment with HOME pointing here, for child processes.
  std::vector<std::string> Env() const;

  // Writes a file at rel under the home (folders 0700, file 0600); returns its path.
  std::string Write(std::string_view rel, std::string_view content) const;
  std::string WriteJson(std::string_view rel, const base::Json& j) const;

  std::string WriteAuth(const DeployerAuth& auth) const;
  // identity.json with `base` (left out when empty) and `harnesses`.
  std::string WriteIdentity(const std::string& base, const std::vector<std::string>& harnesses) const;
  std::string WriteAgentCredential(const AgentCredential& cred) const;
  // agents/<handle>.seat.json holding one seat record, e.g. {{"runs_on","mac"},{"box","dev"}}.
  std::string WriteSeatMirror(const std::string& handle, const base::Json& seat) const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ScopedSpawnState> state_;
};

// A well-formed but unsigned JWT: base64url (no padding) of an HS256 header,
// of claims, and of a fixed fake signature, joined by ".".
std::string MakeTestJWT(const base::Json& claims);
// A JWT whose `exp` lies `fromNow` after the current second (negative: past),
// with the given claims besides.
std::string MakeTestJWTExpiring(std::chrono::seconds fromNow, base::Json claims = base::Json::object());

}  // namespace vostrel::testing
