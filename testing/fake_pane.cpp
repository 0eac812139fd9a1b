/*
 * Fakes tmux for session-control tests. The constructor swaps spawn::tmuxRun for Run and the
 * destructor restores it, so construct the fake before, and destroy it after, any code that calls
 * tmux. Run records every call, handles the session commands itself, and sends pane commands
 * through a target check to capture rendering or sendKeys. Keys go either to a simulated shell
 * line, which runLine executes on Enter, or to the ClaudeScreen. A capture advances the screen one
 * tick and, in below-shell mode, stitches together the shell history, any typed-ahead echo and the
 * screen.
 */
#include "testing/fake_pane.h"

#include <algorithm>
#include <utility>

namespace vostrel::testing {

namespace {

spawn::TmuxOutput fail(std::string text) { return {std::move(text), 1, std::nullopt}; }

// The value of "-t" in args, empty when absent.
std::string target(const std::vector<std::string>& args) {
  // With no "-t" the target is empty, which never matches a session.
  auto it = std::find(args.begin(), args.end(), "-t");
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
}

}  // namespace

FakePane::FakePane(std::string session, ClaudeModes modes, bool exists)
    : session_(std::move(session)), screen_(modes, "/work/project"), exists_(exists), claudeRunning_(exists) {
  saved_ = spawn::tmuxRun;
  // The lambda captures this, so the fake must outlive every call made through tmuxRun.
  spawn::tmuxRun = [this](const base::Context&, const std::vector<std::string>& args) { return Run(args); };
}

FakePane::~FakePane() { spawn::tmuxRun = saved_; }

spawn::TmuxOutput FakePane::Run(const std::vector<std::string>& args) {
  // The lock is held for the whole call, which covers runLine and every change to the screen.
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(args);
  if (args.empty()) return fail("usage");
  const std::string& cmd = args[0];
  const std::string paneTarget = "=" + session_ + ":";
  if (cmd == "has-session") {
    // has-session takes "=NAME" without the colon that pane commands need.
    return exists_ && target(args) == "=" + session_ ? spawn::TmuxOutput{} : fail("can't find session");
  }
  if (cmd == "kill-session") {
    if (!exists_ || target(args) != "=" + session_) return fail("can't find session: " + target(args));
    exists_ = false;
    claudeRunning_ = false;
    return {};
  }
  if (cmd == "new-session") {
    // A failing new-session leaves exists_ as it was.
    if (newSessionExit_ != 0) return {newSessionOutput_, newSessionExit_, std::nullopt};
    exists_ = true;
    return {};
  }
  // This target check comes before the command is recognised, so an unknown command sent to the
  // wrong target reports a missing pane, not an unknown command.
  if (!exists_ || target(args) != paneTarget) return fail("can't find pane: " + target(args));
  if (cmd == "capture-pane") {
    // The count and the screen tick advance even when captures are set to fail.
    ++captures_;
    screen_.Tick();
    if (capturesFail_) return fail("capture failed");
    std::string out;
    if (!belowShell_) {
      // Outside below-shell mode the capture is either the rendered screen or the prompt followed
      // by the unfinished line.
      out = claudeRunning_ ? screen_.Render() : shellPrompt_ + shellLine_;
    } else {
      for (const auto& line : commandLines_) {
        out += shellPrompt_ + line + "\n";
        if (exitOutput_ && !exitOutput_->empty() && line.starts_with("claude ")) out += *exitOutput_ + "\n";
      }
      if (lateLeft_ > 0) {
        // The shell runs the line just after this capture, before the
        // next command reaches the pane.
        out += typedAhead_ + "\n" + shellPrompt_;
        // For ShellStartsLate(2), the first two captures after Enter show the echo above a bare
        // prompt; the second also runs the line, so the third capture shows it as an entered
        // command line.
        if (--lateLeft_ == 0) runLine(std::exchange(typedAhead_, ""));
      } else if (!claudeRunning_) {
        out += shellPrompt_ + shellLine_;
      } else if (quietCaptures_ > 0) {
        // Quiet captures are used up only while the client is running, and they draw nothing.
        --quietCaptures_;
      } else {
        out += screen_.Render();
      }
    }
    // tmux's runner hands back trimmed output.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return {out, 0, std::nullopt};
  }
  if (cmd == "display-message") {
    return {currentCommand_.value_or(claudeRunning_ ? "claude" : "sh"), 0, std::nullopt};
  }
  if (cmd == "send-keys") return sendKeys(args);
  return fail("unknown command " + cmd);
}

spawn::TmuxOutput FakePane::sendKeys(const std::vector<std::string>& args) {
  bool literal = false;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is taken as keys, even text that starts with "-".
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-t") {
      // Skips the value of -t.
      ++i;
    } else if (a == "-l") {
      literal = true;
    } else if (!a.empty() && a[0] == '-') {
      return fail("command send-keys: unknown flag " + a);
    } else {
      break;
    }
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!claudeRunning_) {
      // The pane's shell: collects a line and runs it on Enter.
      bool enter = !literal && (a == "Enter" || a == "C-m");
      keys_.push_back(enter ? "<" + a + ">" : a);
      if (!enter) {
        shellLine_ += a;
      } else if (lateShell_ > 0 && commandLines_.empty() && typedAhead_.empty()) {
        typedAhead_ = std::exchange(shellLine_, "");
        lateLeft_ = lateShell_;
      } else {
        runLine(std::exchange(shellLine_, ""));
      }
      continue;
    }
    if (literal) {
      keys_.push_back(a);
      screen_.Type(a);
    } else if (a == "C-u") {
      keys_.push_back("<C-u>");
      screen_.ClearLine();
    } else if (a == "C-m" || a == "Enter") {
      keys_.push_back("<" + a + ">");
      screen_.Enter();
    } else if (a == "Escape") {
      keys_.push_back("<Escape>");
      screen_.Escape();
    } else {
      // tmux types an argument that names no key as text.
      keys_.push_back(a);
      screen_.Type(a);
    }
    // Claude Code has ended: the shell has the pane again.
    if (screen_.ExitRequested()) claudeRunning_ = false;
  }
  return {};
}

void FakePane::SetCapturesFail(bool f) {
  std::lock_guard<std::mutex> g(mu_);
  capturesFail_ = f;
}

void FakePane::SetShellPrompt(std::string prompt) {
  std::lock_guard<std::mutex> g(mu_);
  shellPrompt_ = std::move(prompt);
}

void FakePane::runLine(std::string line) {
  // "claude" or a line starting "claude " starts the client, unless ClaudeExitsAtOnce is set.
  claudeRunning_ = !exitOutput_ && (line == "claude" || line.starts_with("claude "));
  commandLines_.push_back(std::move(line));
}

void FakePane::ClaudeExitsAtOnce(std::string output) {
  std::lock_guard<std::mutex> g(mu_);
  exitOutput_ = std::move(output);
}

void FakePane::ShellStartsLate(int captures) {
  std::lock_guard<std::mutex> g(mu_);
  lateShell_ = captures;
}

void FakePane::DrawBelowShell(int quietCaptures) {
  std::lock_guard<std::mutex> g(mu_);
  belowShell_ = true;
  quietCaptures_ = quietCaptures;
}

void FakePane::SetCurrentCommand(std::string cmd) {
  std::lock_guard<std::mutex> g(mu_);
  currentCommand_ = std::move(cmd);
}

void FakePane::SetNewSessionExit(int code, std::string output) {
  std::lock_guard<std::mutex> g(mu_);
  newSessionExit_ = code;
  newSessionOutput_ = std::move(output);
}

std::vector<std::vector<std::string>> FakePane::Calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<std::string> FakePane::Keys() const {
  std::lock_guard<std::mutex> g(mu_);
  return keys_;
}

int FakePane::CountKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(std::count(keys_.begin(), keys_.end(), key));
}

int FakePane::Captures() const {
  std::lock_guard<std::mutex> g(mu_);
  return captures_;
}

std::vector<std::string> FakePane::CommandLines() const {
  std::lock_guard<std::mutex> g(mu_);
  return commandLines_;
}

bool FakePane::Exists() const {
  std::lock_guard<std::mutex> g(mu_);
  return exists_;
}

}  // namespace vostrel::testing
