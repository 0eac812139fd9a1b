#include "testing/tmux_sandbox.h"

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"

namespace vostrel::testing {

namespace {

// s as one single-quoted shell word.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

TmuxSandbox::TmuxSandbox() : TmuxSandbox(Options{}) {}

TmuxSandbox::TmuxSandbox(Options opts) {
  home_ = dir_.Join("home");
  std::string tmuxDir = dir_.Join("tmux");
  ::mkdir(home_.c_str(), 0700);
  ::mkdir(tmuxDir.c_str(), 0700);
  path_ = std::string(VOSTREL_TESTBIN_DIR) + ":" + base::Getenv("PATH");
  {
    std::ofstream profile(home_ + "/.profile");
    profile << "export PATH=" << shellQuote(path_) << "\n";
    if (!opts.prompt.empty()) profile << "PS1=" << shellQuote(opts.prompt) << "\nunset PROMPT_COMMAND\n";
    profile << opts.profile;
  }
  {
    // The destructor kills the server, but a test that crashes or that ctest
    // times out (SIGKILL to the test and its descendants; the server, a
    // daemon, is none of them) never gets there. Whoever starts the server,
    // the test or the program under test, it reads this file from HOME: its
    // own job ends it once this process is gone. It prints nothing and ends
    // well, so that tmux never shows a job's output or status in a pane.
    std::ofstream conf(home_ + "/.tmux.conf");
    conf << "run-shell -b 'while kill -0 " << ::getpid()
         << " 2>/dev/null; do sleep 1; done; tmux kill-server >/dev/null 2>&1; true'\n";
  }
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("TMUX_TMPDIR", tmuxDir.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("TMUX", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("TMUX_PANE", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("VOSTREL_TMUX", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("SHELL", opts.prompt.empty() ? "/bin/sh" : "/bin/bash"));
  env_.push_back(std::make_unique<ScopedEnv>("ENV", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("PATH", path_.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("SPAWN_DIR", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("CLAUDE_PROJECTS_DIR", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("CLAUDE_CONFIG_DIR", nullptr));
  state_ = std::make_unique<ScopedSpawnState>(home_);
}

TmuxSandbox::~TmuxSandbox() { Tmux({"kill-server"}); }

std::string TmuxSandbox::Tmux(const std::vector<std::string>& args, int* exit) const {
  base::ProcessSpec spec;
  spec.argv = {"tmux"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto r = base::RunProcess(ctx, spec);
  if (!r) {
    if (exit) *exit = -1;
    return r.error().What();
  }
  if (exit) *exit = r->exitCode;
  return base::TrimSpace(r->out);
}

void TmuxSandbox::NewSession(const std::string& name, const std::string& cmd) const {
  std::vector<std::string> args = {"new-session", "-d", "-s", name, "-x", "200", "-y", "50"};
  if (!cmd.empty()) args.push_back(cmd);
  int exit = 0;
  auto out = Tmux(args, &exit);
  if (exit != 0) throw std::runtime_error("tmux new-session failed: " + out);
}

bool TmuxSandbox::HasSession(const std::string& name) const {
  int exit = 0;
  Tmux({"has-session", "-t", "=" + name}, &exit);
  return exit == 0;
}

std::string TmuxSandbox::Capture(const std::string& session) const {
  return Tmux({"capture-pane", "-p", "-t", "=" + session + ":"});
}

std::vector<std::string> TmuxSandbox::Env() const { return base::Environ(); }

}  // namespace vostrel::testing
