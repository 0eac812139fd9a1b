// A tmux server of the test's own, never the user's.
//
// The sandbox gives the test a temporary HOME and a private TMUX_TMPDIR, unsets
// TMUX and TMUX_PANE, sets SHELL=/bin/sh (bash with a prompt of the test's
// choosing, see Options) and puts the test stand-ins
// (build/testbin: claude, vostrel, ...) first on PATH, both for this process
// and for the login shells tmux starts in its panes (Debian's /etc/profile
// resets PATH, so HOME/.profile puts testbin first again). The server is
// killed and everything removed when the sandbox dies; a server whose test
// process is gone (killed at a timeout, crashed) ends itself within seconds
// (HOME/.tmux.conf). Session control's state files move into the temporary
// HOME as well (ScopedSpawnState).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/spawn_state.h"
#include "testing/tempdir.h"

namespace vostrel::testing {

class TmuxSandbox {
 public:
  struct Options {
    // The panes' shell prompt. Empty keeps /bin/sh with its own "$ ". Set,
    // the login shell is bash with PS1 set to it, for example "❯ " as pure,
    // starship and powerlevel10k draw it on a Mac; bash edits its line the
    // way zsh does, so keys typed before the prompt shows are drawn again
    // after it.
    std::string prompt;
    // Lines the login shell's profile runs last (a version manager, a slow
    // init script).
    std::string profile;
  };

  TmuxSandbox();
  explicit TmuxSandbox(Options opts);
  ~TmuxSandbox();
  TmuxSandbox(const TmuxSandbox&) = delete;
  TmuxSandbox& operator=(const TmuxSandbox&) = delete;

  const std::string& Home() const { return home_; }
  const std::string& Root() const { return dir_.Path(); }
  // The PATH the sandbox set (testbin first).
  const std::string& Path() const { return path_; }

  // Runs tmux with args against the sandbox's server; returns its trimmed
  // output, and sets *exit when given.
  std::string Tmux(const std::vector<std::string>& args, int* exit = nullptr) const;
  // Starts a detached session running a shell (or cmd, when given).
  void NewSession(const std::string& name, const std::string& cmd = "") const;
  bool HasSession(const std::string& name) const;
  // The visible text of the session's pane.
  std::string Capture(const std::string& session) const;
  // This process's environment as the sandbox set it, for child processes.
  std::vector<std::string> Env() const;

 private:
  TempDir dir_;
  std::string home_;
  std::string path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ScopedSpawnState> state_;
};

}  // namespace vostrel::testing
