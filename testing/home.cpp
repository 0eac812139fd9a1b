/*
 * Builds a throwaway HOME directory and writes the ~/.vostrel files that tests expect, each as
 * JSON through Write. The constructor saves and overrides the environment, and the destructor
 * undoes that before the directory goes. Every writer returns the full path it wrote. The JWT
 * helpers make unsigned tokens whose claims a test chooses.
 */
#include "testing/home.h"

#include <stdexcept>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"

namespace vostrel::testing {

TestHome::TestHome(bool setHome) {
  // Without setHome, env_ and state_ stay empty, so the process environment is never touched.
  if (!setHome) return;
  env_.push_back(std::make_unique<ScopedEnv>("HOME", Path().c_str()));
  for (const char* name : {"VOSTREL_HOME", "SPAWN_DIR", "CLAUDE_PROJECTS_DIR"}) {
    // A null value unsets each variable for as long as the object lives.
    env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  state_ = std::make_unique<ScopedSpawnState>(Path());
}

// The environment is restored (in reverse) before the directory goes.
TestHome::~TestHome() {
  state_.reset();
  while (!env_.empty()) env_.pop_back();
}

std::string TestHome::Join(std::string_view rel) const { return base::JoinPath(Path(), rel); }

std::vector<std::string> TestHome::Env() const {
  auto env = base::Environ();
  base::SetEnv(env, "HOME", Path());
  return env;
}

std::string TestHome::Write(std::string_view rel, std::string_view content) const {
  auto path = Join(rel);
  // Creates the missing parent folders first. Failures throw, so a bad write stops the test
  // instead of passing silently.
  if (auto s = base::MkdirAll(base::DirName(path), 0700); !s) {
    throw std::runtime_error("test home: " + s.error().What());
  }
  if (auto s = base::WriteFileAtomic(path, content, 0600); !s) {
    throw std::runtime_error("test home: " + s.error().What());
  }
  return path;
}

std::string TestHome::WriteJson(std::string_view rel, const base::Json& j) const {
  return Write(rel, base::DumpJson(j));
}

std::string TestHome::WriteAuth(const DeployerAuth& auth) const {
  base::Json j = base::Json::object();
  // Setting only idToken gives {"tuv":{"id_token":...}}, and all fields empty gives {}.
  if (!auth.accessToken.empty()) j["tokens"]["access_token"] = auth.accessToken;
  if (!auth.idToken.empty()) j["tuv"]["id_token"] = auth.idToken;
  if (!auth.refreshToken.empty()) j["tuv"]["refresh_token"] = auth.refreshToken;
  return WriteJson(".vostrel/auth.json", j);
}

std::string TestHome::WriteIdentity(const std::string& base, const std::vector<std::string>& harnesses) const {
  base::Json j = base::Json::object();
  if (!base.empty()) j["base"] = base;
  // Harnesses are always written, as [] when the list is empty.
  j["harnesses"] = harnesses;
  return WriteJson(".vostrel/identity.json", j);
}

std::string TestHome::WriteAgentCredential(const AgentCredential& c) const {
  base::Json j = {{"handle", c.handle},
                  {"model_id", c.modelID},
                  {"domain", c.domain},
                  {"scope", c.scope},
                  {"jwt", c.jwt},
                  {"refresh_token", c.refreshToken},
                  {"deployer_id", c.deployerID},
                  {"workspace_repo", c.workspaceRepo},
                  {"workspace_prefix", c.workspacePrefix}};
  // The handle goes into the file name as given.
  return WriteJson(".vostrel/agents/" + c.handle + ".json", j);
}

std::string TestHome::WriteSeatMirror(const std::string& handle, const base::Json& seat) const {
  return WriteJson(".vostrel/agents/" + handle + ".seat.json", seat);
}

std::string MakeTestJWT(const base::Json& claims) {
  return base::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base::Base64URLEncode(base::DumpJson(claims)) + "." +
         base::Base64URLEncode("test-signature");
}

std::string MakeTestJWTExpiring(std::chrono::seconds fromNow, base::Json claims) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // exp is whole seconds since the epoch and overrides any exp already in claims. For example, now
  // 1000 with fromNow -60 gives exp 940.
  claims["exp"] = (now + fromNow).count();
  return MakeTestJWT(claims);
}

}  // namespace vostrel::testing
