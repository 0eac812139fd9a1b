/*
 * Builds environments for the programs that tests start. Sanitizer option variables and
 * VOSTREL_TEST_RUN from the test's own environment are added to the caller's variables, unless the
 * caller already names them. OnlyEnvCommand runs the child under /usr/bin/env -i, so the child
 * inherits nothing else.
 */
#include "testing/child_env.h"

#include "base/process.h"
#include "base/strings.h"

namespace vostrel::testing {

std::vector<std::string> InheritedEnv() {
  std::vector<std::string> out;
  for (auto& e : base::Environ()) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(e).substr(0, eq);
    // The suffix match takes in ASAN_OPTIONS, UBSAN_OPTIONS and the like.
    if (base::HasSuffix(name, "SAN_OPTIONS") || name == "VOSTREL_TEST_RUN") {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<std::string> ChildEnv(std::vector<std::string> vars) {
  for (const auto& e : InheritedEnv()) {
    auto eq = e.find('=');
    // A name the caller already set keeps the caller's value, and the inherited one is dropped.
    if (!base::GetEnv(vars, e.substr(0, eq))) vars.push_back(e);
  }
  return vars;
}

std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return ChildEnv(std::move(env));
}

std::vector<std::string> OnlyEnvCommand(const std::vector<std::string>& vars, const std::vector<std::string>& argv) {
  std::vector<std::string> cmd = {"/usr/bin/env", "-i"};
  for (auto& e : ChildEnv(vars)) cmd.push_back(std::move(e));
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

}  // namespace vostrel::testing
