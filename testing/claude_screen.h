// A model of Claude Code's terminal screen as session control sees it, shared
// by the compiled `claude` stand-in (testing/fakes/claude.cpp, driven through
// a real tmux pane) and the in-process fake pane (testing/fake_pane.h).
//
// It draws only what session control relies on, as Claude Code draws it
// today (testing/claude_code/ holds screens captured from it): the
// development-channels dialog, the Bypass Permissions warning and other
// dialogs whose marked choice follows the prompt glyph above a footer in
// lower case ("enter to confirm · esc to cancel"), the input box between two
// rule lines after the prompt glyph (the glyph alone when empty), the turn
// marker, a running turn's spinner line with its counters ("(3s · ↓ 1.2k
// tokens)") above the box and "esc to interrupt" in the footer below it, the
// example placeholder, the "Resend" hint of a box whose last turn failed,
// the paste chip, and a dialog that a running turn waits on (footer "esc to
// cancel"). Time moves in ticks: the stand-in ticks on a timer, the fake
// pane on every capture.
//
// Header-only so that the stand-in program, which links only the base
// library, can use it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::testing {

struct ClaudeModes {
  // The trust dialog for the working directory (shown first; one Enter
  // accepts it). The stand-in shows it when ~/.claude.json does not trust
  // its directory.
  bool trustDialog = false;
  // A dialog with "enter to confirm" that is not the development-channels
  // one and never clears.
  bool unknownDialog = false;
  // The Bypass Permissions warning, shown after the trust dialog until it
  // is accepted once. Its marked first choice is "No, exit": Enter or
  // Escape ends the program.
  bool bypassWarning = false;
  // Enter presses that clear the development-channels dialog; 0 shows no
  // dialog, -1 never clears it. (The stand-in program shows it by default.)
  // Escape, or the "2" of its second choice, ends the program.
  int devChannelsEnters = 0;
  // After the dialogs, a loading screen forever instead of the prompt.
  bool neverPrompt = false;
  enum class Submit {
    Turn,     // Enter starts a turn; the text leaves the box
    Swallow,  // Enter empties the box; no turn starts
    Keep,     // Enter does nothing; the text stays in the box
  };
  Submit submit = Submit::Turn;
  // The first n submits are swallowed whatever `submit` says.
  int swallowFirst = 0;
  // Typed keys never reach the box.
  bool ignoreInput = false;
  // The empty box shows the example placeholder until the first submit.
  bool placeholder = false;
  // A swallowed submit ends as a turn that failed at once on an API error:
  // the empty box then reads "Resend your message to try again".
  bool resendHint = false;
  // Input longer than this many bytes shows as a paste chip; 0 never.
  std::size_t pasteChipOver = 0;
  // A turn runs from the start for this many ticks; -1 forever. Enter is
  // ignored while a turn runs, so a typed text stays in the box.
  int busyTicks = 0;
  // A submitted turn runs this many ticks.
  int turnTicks = 10;
  // The prompt glyph is followed by a no-break space, as Claude Code draws
  // it; false draws a plain space.
  bool nbspAfterGlyph = true;
  // A submitted turn runs until the program ends it (EndTurn,
  // InterruptTurn) instead of for turnTicks; Escape during it (no file
  // picker open) and a submitted "/clear" are left to the program
  // (TakeInterrupt, TakeClear).
  bool externalTurns = false;
};

class ClaudeScreen {
 public:
  struct Submission {
    std::string text;
    bool turn;  // false: swallowed
  };

  explicit ClaudeScreen(ClaudeModes modes, std::string cwd = {})
      : m_(modes), cwd_(std::move(cwd)), busy_(modes.busyTicks) {
    if (m_.unknownDialog) stages_.push_back(Stage::Unknown);
    if (m_.trustDialog) stages_.push_back(Stage::Trust);
    if (m_.bypassWarning) stages_.push_back(Stage::Bypass);
    if (m_.devChannelsEnters != 0) stages_.push_back(Stage::DevChannels);
    stages_.push_back(m_.neverPrompt ? Stage::Loading : Stage::Prompt);
    if (busy_ != 0) history_.push_back("> (a message that arrived through the channel)");
  }

  // Literal keys as they arrive: "\r" submits, "\n" starts a new line.
  void Type(std::string_view text) {
    for (char c : text) {
      if (c == '\r') {
        Enter();
        continue;
      }
      if (stage() == Stage::DevChannels && c == '2') exit_ = true;
      if (stage() != Stage::Prompt || m_.ignoreInput) continue;
      input_.push_back(c);
      resend_ = false;
      if (c == '@') mention_ = true;
      if (c == ' ' || c == '\n') mention_ = false;
      if (m_.pasteChipOver > 0 && input_.size() > m_.pasteChipOver) chip_ = true;
    }
  }

  // C-u: empties the current (last) line; on an empty line, removes the
  // line break before it. A paste chip goes as a whole.
  void ClearLine() {
    if (stage() != Stage::Prompt || m_.ignoreInput) return;
    mention_ = false;
    if (chip_) {
      input_.clear();
      chip_ = false;
      return;
    }
    auto nl = input_.rfind('\n');
    std::size_t start = nl == std::string::npos ? 0 : nl + 1;
    if (start < input_.size()) {
      input_.erase(start);
    } else if (nl != std::string::npos) {
      input_.erase(nl);
    }
  }

  // Escape closes the file picker that "@" opened; on the development-channels
  // dialog or the Bypass Permissions warning it cancels, and the program ends.
  // Otherwise, during a submitted turn that the program runs, it asks the
  // program to interrupt the turn.
  void Escape() {
    if (stage() == Stage::DevChannels || stage() == Stage::Bypass) exit_ = true;
    if (!mention_ && m_.externalTurns && turnFromSubmit_ && busy_ != 0) interrupt_ = true;
    mention_ = false;
  }

  void Enter() {
    Stage s = stage();
    if (s == Stage::Trust) {
      stages_.erase(stages_.begin());
      return;
    }
    if (s == Stage::Bypass) {
      exit_ = true;
      return;
    }
    if (s == Stage::DevChannels) {
      if (m_.devChannelsEnters > 0 && ++devEnters_ >= m_.devChannelsEnters) stages_.erase(stages_.begin());
      return;
    }
    if (s != Stage::Prompt || m_.ignoreInput) return;
    if (!dialog_.empty()) {
      dialogAnswered_ = true;
      return;
    }
    if (mention_) {
      // Enter picks the first suggestion of the open file picker.
      input_ += "README.md ";
      mention_ = false;
      return;
    }
    if (input_.empty() || busy_ != 0) return;
    if (input_ == "/exit") {
      exit_ = true;
      return;
    }
    if (input_ == "/clear" && m_.externalTurns) {
      input_.clear();
      clear_ = true;
      return;
    }
    bool swallow = m_.submit == ClaudeModes::Submit::Swallow || submitted_.size() < static_cast<std::size_t>(m_.swallowFirst);
    if (m_.submit == ClaudeModes::Submit::Keep && !swallow) return;
    submitted_.push_back({input_, !swallow});
    std::string first = input_.substr(0, input_.find('\n'));
    input_.clear();
    chip_ = false;
    if (swallow) {
      resend_ = m_.resendHint;
      return;
    }
    historyBeforeTurn_ = history_.size();
    history_.push_back("> " + first);
    history_.push_back("\u23FA I'll start on that now.");
    busy_ = m_.externalTurns ? -1 : m_.turnTicks > 0 ? m_.turnTicks : 1;
    turnFromSubmit_ = true;
  }

  // For the program that runs the turns (externalTurns): the counters of the
  // spinner line, such as "12s · ↓ 340 tokens".
  void SetProgress(std::string progress) { progress_ = std::move(progress); }
  // The turn ended: its last lines join the history.
  void EndTurn(const std::vector<std::string>& lines) {
    busy_ = 0;
    dialog_.clear();
    history_.insert(history_.end(), lines.begin(), lines.end());
  }
  // The turn was interrupted. giveBack: nothing of it had been written yet,
  // so the prompt goes back into the box and leaves the history; otherwise
  // the history says it was interrupted.
  void InterruptTurn(bool giveBack) {
    busy_ = 0;
    dialog_.clear();
    interrupt_ = false;
    if (giveBack && !submitted_.empty()) {
      history_.resize(historyBeforeTurn_);
      input_ = submitted_.back().text;
    } else {
      history_.push_back("  \u23BF  Interrupted \u00B7 What should Claude do instead?");
    }
  }
  // A turn that the program runs again for a notice (a background task's
  // end), not for a submit.
  void StartTurn() {
    busy_ = -1;
    turnFromSubmit_ = true;
  }
  // A dialog the running turn waits on, drawn in place of the input box;
  // Enter answers it (TakeDialogAnswer), Escape interrupts the turn.
  void ShowDialog(std::vector<std::string> lines) { dialog_ = std::move(lines); }
  void CloseDialog() { dialog_.clear(); }
  bool TakeDialogAnswer() { return std::exchange(dialogAnswered_, false); }
  bool TakeInterrupt() { return std::exchange(interrupt_, false); }
  bool TakeClear() { return std::exchange(clear_, false); }
  // /clear: a new conversation on an empty screen.
  void ClearHistory() { history_.clear(); }

  void Tick() {
    if (busy_ <= 0) return;
    if (--busy_ == 0) history_.push_back(turnFromSubmit_ ? "\u23FA Done." : "\u23FA Answered the channel message.");
  }

  std::string Render() const {
    static const std::string rule = repeat("\u2500", 80);
    std::vector<std::string> lines = {" \u273B Claude Code (test stand-in)", "   cwd: " + cwd_, ""};
    switch (stage()) {
      case Stage::Unknown:
        lines.insert(lines.end(), {" Choose the text style that looks best with your terminal", "",
                                   " \u276F 1. Dark mode", "   2. Light mode", "", " enter to confirm"});
        break;
      case Stage::Trust:
        lines.insert(lines.end(), {" Do you trust the files in this folder?", "   " + cwd_, "",
                                   " \u276F 1. Yes, proceed", "   2. No, exit", "",
                                   " enter to confirm \u00B7 esc to cancel"});
        break;
      case Stage::DevChannels:
        lines.insert(lines.end(), {rule, "  WARNING: Loading development channels", "",
                                   "  --dangerously-load-development-channels is for local channel development only.",
                                   "  Channels: server:vostrel", "", "  \u276F 1. I am using this for local development",
                                   "    2. Exit", "", "  enter to confirm \u00B7 esc to cancel"});
        break;
      case Stage::Bypass:
        lines.insert(lines.end(), {rule, "  WARNING: Claude Code running in Bypass Permissions mode", "",
                                   "  In Bypass Permissions mode, Claude Code will not ask for your approval before "
                                   "running potentially dangerous commands.",
                                   "", "  \u276F No, exit", "    Yes, I accept", "",
                                   "  enter to confirm \u00B7 esc to cancel"});
        break;
      case Stage::Loading:
        lines.push_back(" Loading\u2026");
        break;
      case Stage::Prompt: {
        lines.insert(lines.end(), history_.begin(), history_.end());
        lines.push_back("");
        if (busy_ != 0) lines.push_back("\u273B Working\u2026 (" + progress_ + ")");
        if (!dialog_.empty()) {
          lines.push_back(rule);
          lines.insert(lines.end(), dialog_.begin(), dialog_.end());
          lines.push_back(" esc to cancel");
          break;
        }
        lines.push_back(rule);
        if (chip_) {
          lines.push_back("\u276F [Pasted text #1 +" + std::to_string(lineCount() - 1) + " lines]");
        } else if (input_.empty() && m_.placeholder && submitted_.empty()) {
          lines.push_back("\u276F Try \"refactor the session code\"");
        } else if (input_.empty() && resend_) {
          lines.push_back("\u276F Resend your message to try again");
        } else {
          const std::string glyph = m_.nbspAfterGlyph ? "\u276F\u00A0" : "\u276F ";
          std::size_t start = 0;
          for (bool first = true;; first = false) {
            auto nl = input_.find('\n', start);
            lines.push_back((first ? glyph : "  ") + input_.substr(start, nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
          }
        }
        lines.push_back(rule);
        if (mention_) {
          lines.insert(lines.end(), {"  + README.md", "  + src/"});
        } else if (busy_ != 0) {
          lines.push_back("  esc to interrupt");
        } else {
          lines.push_back("  ? for shortcuts");
        }
        break;
      }
    }
    std::string out;
    for (const auto& l : lines) {
      out += l;
      out += '\n';
    }
    return out;
  }

  const std::vector<Submission>& Submitted() const { return submitted_; }
  const std::string& Input() const { return input_; }
  bool ExitRequested() const { return exit_; }
  bool Busy() const { return busy_ != 0; }
  bool AtPrompt() const { return stage() == Stage::Prompt; }

 private:
  enum class Stage { Unknown, Trust, Bypass, DevChannels, Loading, Prompt };
  Stage stage() const { return stages_.front(); }
  int lineCount() const {
    int n = 1;
    for (char c : input_) n += c == '\n';
    return n;
  }
  static std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

  ClaudeModes m_;
  std::string cwd_;
  std::vector<Stage> stages_;
  std::vector<std::string> history_;
  std::vector<Submission> submitted_;
  std::string input_;
  bool mention_ = false;
  bool chip_ = false;
  bool exit_ = false;
  bool resend_ = false;
  bool turnFromSubmit_ = false;
  bool interrupt_ = false;
  bool clear_ = false;
  bool dialogAnswered_ = false;
  std::vector<std::string> dialog_;
  std::size_t historyBeforeTurn_ = 0;
  std::string progress_ = "3s \u00B7 \u2193 1.2k tokens";
  int devEnters_ = 0;
  int busy_;
};

}  // namespace vostrel::testing
