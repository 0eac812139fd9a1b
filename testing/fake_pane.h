// An in-process stand-in for tmux and the Claude Code pane behind it,
// plugged into spawn::tmuxRun. It understands the commands session control
// sends to a pane (capture-pane, send-keys, display-message) and the session
// commands (has-session, new-session, kill-session), drives a ClaudeScreen with the keys,
// and records every call. Time moves one tick per capture, so a table test
// decides how a pane reacts without depending on the machine's speed.
//
// Pane commands must target the exact session ("=NAME:"); any other target
// fails as tmux would when it finds no such pane. Literal text must come
// after "-l --": a stray flag fails the command.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "spawn/session.h"
#include "testing/claude_screen.h"

namespace vostrel::testing {

class FakePane {
 public:
  // Installs itself as spawn::tmuxRun until destroyed. With `exists` the
  // session exists from the start with Claude Code running in it; otherwise
  // new-session creates it with a shell in the pane, and Claude Code starts
  // when a `claude` command line is typed and entered.
  explicit FakePane(std::string session, ClaudeModes modes = {}, bool exists = true);
  ~FakePane();
  FakePane(const FakePane&) = delete;
  FakePane& operator=(const FakePane&) = delete;

  spawn::TmuxOutput Run(const std::vector<std::string>& args);

  // Every capture fails (exit 1) while set.
  void SetCapturesFail(bool fail);
  // What display-message reports as the pane's current command (by default
  // "claude" once it runs, "sh" before).
  void SetCurrentCommand(std::string cmd);
  // Exit status of new-session (0 creates the session).
  void SetNewSessionExit(int code, std::string output);
  // The prompt the pane's shell draws before its line (default "$ ").
  void SetShellPrompt(std::string prompt);
  // Claude Code draws below the shell's lines (each entered command line
  // after the prompt) instead of on a cleared screen, as a program in the
  // terminal's main screen does, and draws nothing for its first
  // quietCaptures captures, as while it starts.
  void DrawBelowShell(int quietCaptures);
  // With DrawBelowShell: a command line entered while the shell is still
  // starting shows as the terminal's echo with the shell's prompt alone
  // below it for `captures` captures; then the shell draws the prompt with
  // the line and runs it, as bash and zsh do with keys typed ahead.
  void ShellStartsLate(int captures);
  // With DrawBelowShell: a `claude` command line prints output (nothing
  // when empty) below itself and ends at once, so the pane's command is
  // never "claude"; the shell's prompt follows.
  void ClaudeExitsAtOnce(std::string output);
  // Runs fn on the screen under the pane's lock.
  template <typename F>
  auto WithScreen(F fn) {
    std::lock_guard<std::mutex> g(mu_);
    return fn(screen_);
  }

  std::vector<std::vector<std::string>> Calls() const;
  // The keys that reached the pane in order: literal texts as sent, named
  // keys in angle brackets ("<C-u>", "<Escape>").
  std::vector<std::string> Keys() const;
  int CountKey(const std::string& key) const;
  int Captures() const;
  bool Exists() const;
  // The command lines entered in the pane's shell.
  std::vector<std::string> CommandLines() const;

 private:
  spawn::TmuxOutput sendKeys(const std::vector<std::string>& args);
  // The shell runs an entered line (call with mu_ held).
  void runLine(std::string line);

  mutable std::mutex mu_;
  std::string session_;
  ClaudeScreen screen_;
  bool exists_;
  bool claudeRunning_;
  std::string shellLine_;
  std::string shellPrompt_ = "$ ";
  bool belowShell_ = false;
  int quietCaptures_ = 0;
  int lateShell_ = 0;
  int lateLeft_ = 0;
  std::string typedAhead_;
  std::optional<std::string> exitOutput_;
  std::vector<std::string> commandLines_;
  bool capturesFail_ = false;
  std::optional<std::string> currentCommand_;
  int newSessionExit_ = 0;
  std::string newSessionOutput_;
  int captures_ = 0;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> keys_;
  spawn::TmuxRunner saved_;
};

}  // namespace vostrel::testing
