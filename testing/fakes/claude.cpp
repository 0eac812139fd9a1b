// `claude`: a stand-in for Claude Code that tests put first on PATH and start
// in a real (isolated) tmux pane. It is a compiled program so that both the
// process list and tmux's pane_current_command name it "claude".
//
// What it does:
//   - logs every event as a JSON line to $FAKE_CLAUDE_LOG (default
//     $HOME/fake-claude.log): {"event":"start","argv":[...],"cwd":..,
//     "pid":..,"session_id":..}, {"event":"submit","text":..,"turn":bool},
//     {"event":"exit"};
//   - writes ~/.claude/sessions/<pid>.json with its "sessionId" (a new uuid,
//     or the --resume id) and removes it on exit;
//   - on the first submit creates (or, when resuming, appends to) the
//     transcript <projects>/<slug>/<sessionId>.jsonl, where projects is
//     $CLAUDE_PROJECTS_DIR or ~/.claude/projects and slug is the working
//     directory with "/" and "." written as "-"; a new transcript starts with
//     the agent-setting record when --agent was given; every submit appends
//     a user record carrying "cwd" amid the records of today's Claude Code
//     that say nothing of a turn (modes, attachments, logs of its API
//     requests: more of them than the tail's drift threshold), and a turn
//     answers "On it." and ends with an answer whose stop reason is
//     "end_turn" (no "result" record, as in an interactive session);
//   - draws the screen of testing/claude_screen.h: the trust dialog when
//     ~/.claude.json does not trust its directory, the Bypass Permissions
//     warning when started with --dangerously-skip-permissions and
//     ~/.claude/settings.json does not hold skipDangerousModePermissionPrompt
//     true (Enter on it ends the program), the development-channels dialog,
//     then the input box; a submit starts a turn ("⏺" lines and a
//     status line with "esc to interrupt" and a token counter) that ends
//     after a while; "/exit" ends the program.
//
// Modes, read from the environment and then from $HOME/.fake-claude (lines
// NAME=VALUE, which win over the environment, so a test can set them in its
// temporary HOME whatever environment tmux hands the pane):
//   FAKE_CLAUDE_DEV_CHANNELS   Enters that clear the development-channels
//                              dialog (default 1); 0 no dialog; "never"
//   FAKE_CLAUDE_DIALOG         "unknown": a dialog with "enter to confirm"
//                              that never clears, before anything else
//   FAKE_CLAUDE_TRUST          "ignore": never show the trust dialog
//   FAKE_CLAUDE_BYPASS         "ignore": never show the Bypass Permissions
//                              warning
//   FAKE_CLAUDE_PROMPT         "never": a loading screen instead of the prompt
//   FAKE_CLAUDE_SUBMIT         "turn" (default), "swallow" (the box empties,
//                              no turn) or "keep" (Enter does nothing)
//   FAKE_CLAUDE_SWALLOW_FIRST  the first n submits are swallowed
//   FAKE_CLAUDE_RESEND         "1": a swallowed submit is a turn that failed
//                              at once on an API error: the empty box reads
//                              "Resend your message to try again", and the
//                              transcript gets the error as Claude Code
//                              records a connection failure (no status)
//   FAKE_CLAUDE_INPUT          "ignore": typed keys never reach the box
//   FAKE_CLAUDE_PLACEHOLDER    "1": the empty box shows  ❯ Try "…"
//   FAKE_CLAUDE_PASTE_CHIP     input longer than n bytes shows as
//                              "[Pasted text #1 +k lines]"
//   FAKE_CLAUDE_BUSY_MS        a turn runs from the start for n ms, or
//                              "forever" (Enter is ignored meanwhile)
//   FAKE_CLAUDE_TURN_MS        how long a submitted turn runs (default 1500)
//   FAKE_CLAUDE_START_MS       delay before the first screen (default 200)
//   FAKE_CLAUDE_SCREEN         "inline": draw below the shell's lines and
//                              redraw in place, as a program in the
//                              terminal's main screen does, instead of
//                              clearing the screen first; the last frame
//                              stays on exit
//   FAKE_CLAUDE_LOG            where the event log goes
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../claude_screen.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

using vostrel::base::Json;
namespace base = vostrel::base;
using vostrel::testing::ClaudeModes;
using vostrel::testing::ClaudeScreen;

constexpr int kTickMs = 100;

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

struct Settings {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& name, const std::string& def = "") const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
  int Int(const std::string& name, int def) const {
    std::string v = Get(name);
    if (v.empty()) return def;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    return end && *end == '\0' ? static_cast<int>(n) : def;
  }
};

Settings loadSettings(const std::string& home) {
  static const char* names[] = {"FAKE_CLAUDE_DEV_CHANNELS", "FAKE_CLAUDE_DIALOG",        "FAKE_CLAUDE_TRUST",
                                "FAKE_CLAUDE_PROMPT",       "FAKE_CLAUDE_SUBMIT",        "FAKE_CLAUDE_SWALLOW_FIRST",
                                "FAKE_CLAUDE_INPUT",        "FAKE_CLAUDE_PLACEHOLDER",   "FAKE_CLAUDE_PASTE_CHIP",
                                "FAKE_CLAUDE_BUSY_MS",      "FAKE_CLAUDE_TURN_MS",       "FAKE_CLAUDE_START_MS",
                                "FAKE_CLAUDE_LOG",          "FAKE_CLAUDE_SCREEN",        "FAKE_CLAUDE_BYPASS",
                                "FAKE_CLAUDE_RESEND"};
  Settings s;
  for (const char* n : names) {
    std::string v = base::Getenv(n);
    if (!v.empty()) s.values[n] = v;
  }
  std::ifstream in(home + "/.fake-claude");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    s.values[base::TrimSpace(line.substr(0, eq))] = base::TrimSpace(line.substr(eq + 1));
  }
  return s;
}

std::string newUUID() {
  std::string b = base::RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string slug(std::string dir) {
  for (char& c : dir) {
    if (c == '/' || c == '.') c = '-';
  }
  return dir;
}

bool trusted(const std::string& home, const std::string& cwd) {
  auto text = base::ReadFile(home + "/.claude.json");
  if (!text) return false;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return false;
  auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_object()) return false;
  auto entry = projects->find(cwd);
  if (entry == projects->end() || !entry->is_object()) return false;
  auto flag = entry->find("hasTrustDialogAccepted");
  return flag != entry->end() && flag->is_boolean() && flag->get<bool>();
}

// Whether the Bypass Permissions warning was accepted once.
bool bypassAccepted(const std::string& home) {
  auto text = base::ReadFile(home + "/.claude/settings.json");
  if (!text) return false;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return false;
  auto flag = doc->find("skipDangerousModePermissionPrompt");
  return flag != doc->end() && flag->is_boolean() && flag->get<bool>();
}

void appendLine(const std::string& path, const Json& record) {
  std::ofstream out(path, std::ios::app);
  out << base::DumpJson(record) << "\n";
}

// Records of the types Claude Code writes around a submit that carry nothing
// of the turn itself, with the keys they carry.
void appendOthers(const std::string& path, const std::string& sessionId, std::initializer_list<const char*> types) {
  for (const char* type : types) {
    appendLine(path, {{"type", type}, {"sessionId", sessionId}});
  }
}

std::string nowStamp() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

struct Terminal {
  termios saved{};
  bool raw = false;
  void MakeRaw() {
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios t = saved;
    cfmakeraw(&t);
    t.c_oflag |= OPOST | ONLCR;
    raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  void Restore() {
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

// Rows a frame takes on the terminal: a line wider than the terminal wraps
// onto further rows, and an inline redraw must move up over all of them.
std::size_t frameRows(const std::string& frame) {
  winsize ws{};
  std::size_t cols = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  std::size_t rows = 0;
  std::size_t width = 0;
  for (unsigned char c : frame) {
    if (c == '\n') {
      rows += width == 0 ? 1 : (width + cols - 1) / cols;
      width = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++width;
    }
  }
  return rows;
}

void writeAll(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string home = base::Getenv("HOME");
  Settings settings = loadSettings(home);
  std::string agent, resume;
  bool skipPermissions = false;
  Json args = Json::array();
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    if (a == "--agent" && i + 1 < argc) agent = argv[i + 1];
    if (a == "--resume" && i + 1 < argc) resume = argv[i + 1];
    if (a == "--dangerously-skip-permissions") skipPermissions = true;
  }
  char cwdBuf[4096];
  std::string cwd = ::getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "";
  std::string logPath = settings.Get("FAKE_CLAUDE_LOG", home + "/fake-claude.log");
  std::string sessionId = resume.empty() ? newUUID() : resume;
  std::string pid = std::to_string(::getpid());

  appendLine(logPath, {{"event", "start"}, {"argv", args}, {"cwd", cwd}, {"pid", ::getpid()}, {"session_id", sessionId}});

  std::string sessionsDir = home + "/.claude/sessions";
  std::string sessionFile = sessionsDir + "/" + pid + ".json";
  (void)base::MkdirAll(sessionsDir, 0700);
  (void)base::WriteFileAtomic(
      sessionFile, base::DumpJson({{"pid", ::getpid()}, {"sessionId", sessionId}, {"cwd", cwd}}), 0600);

  std::string projects = base::Getenv("CLAUDE_PROJECTS_DIR");
  if (projects.empty()) projects = home + "/.claude/projects";
  std::string transcript = projects + "/" + slug(cwd) + "/" + sessionId + ".jsonl";

  ClaudeModes modes;
  std::string dev = settings.Get("FAKE_CLAUDE_DEV_CHANNELS", "1");
  modes.devChannelsEnters = dev == "never" ? -1 : settings.Int("FAKE_CLAUDE_DEV_CHANNELS", 1);
  modes.unknownDialog = settings.Get("FAKE_CLAUDE_DIALOG") == "unknown";
  modes.trustDialog = settings.Get("FAKE_CLAUDE_TRUST") != "ignore" && !trusted(home, cwd);
  modes.bypassWarning = skipPermissions && settings.Get("FAKE_CLAUDE_BYPASS") != "ignore" && !bypassAccepted(home);
  modes.neverPrompt = settings.Get("FAKE_CLAUDE_PROMPT") == "never";
  std::string submit = settings.Get("FAKE_CLAUDE_SUBMIT", "turn");
  modes.submit = submit == "swallow" ? ClaudeModes::Submit::Swallow
                 : submit == "keep"  ? ClaudeModes::Submit::Keep
                                     : ClaudeModes::Submit::Turn;
  modes.swallowFirst = settings.Int("FAKE_CLAUDE_SWALLOW_FIRST", 0);
  modes.ignoreInput = settings.Get("FAKE_CLAUDE_INPUT") == "ignore";
  modes.placeholder = settings.Get("FAKE_CLAUDE_PLACEHOLDER") == "1";
  modes.resendHint = settings.Get("FAKE_CLAUDE_RESEND") == "1";
  modes.pasteChipOver = static_cast<std::size_t>(std::max(0, settings.Int("FAKE_CLAUDE_PASTE_CHIP", 0)));
  std::string busy = settings.Get("FAKE_CLAUDE_BUSY_MS");
  modes.busyTicks = busy == "forever" ? -1 : std::max(0, settings.Int("FAKE_CLAUDE_BUSY_MS", 0)) / kTickMs;
  modes.turnTicks = std::max(1, settings.Int("FAKE_CLAUDE_TURN_MS", 1500) / kTickMs);

  // FAKE_CLAUDE_EXIT_AT_START=<message>: once past its dialogs, prints the
  // message and exits, as Claude Code does when it cannot reach its service.
  const std::string exitMessage =
      settings.Get("FAKE_CLAUDE_EXIT_AT_START", base::Getenv("FAKE_CLAUDE_EXIT_AT_START"));

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Terminal term;
  term.MakeRaw();
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.Int("FAKE_CLAUDE_START_MS", 200)));

  // A record of the turn with the keys Claude Code gives every one, and members.
  auto turnRecord = [&](const char* type, const Json& members) {
    Json r = {{"type", type}, {"sessionId", sessionId}, {"cwd", cwd}, {"timestamp", nowStamp()}, {"uuid", newUUID()}};
    for (const auto& [k, v] : members.items()) r[k] = v;
    return r;
  };
  // An answer of one text block; message holds the message's other members.
  auto answer = [&](const std::string& text, Json message) {
    message["role"] = "assistant";
    message["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    return turnRecord("assistant", {{"message", message}});
  };

  ClaudeScreen screen(modes, cwd);
  std::size_t logged = 0;
  bool wasBusy = screen.Busy();
  std::string drawn;
  const bool drawInline = settings.Get("FAKE_CLAUDE_SCREEN") == "inline";
  // Rows of the frame on screen; an inline redraw moves up over them.
  std::size_t drawnLines = 0;
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMs);
  while (!gStop && !screen.ExitRequested()) {
    if (!exitMessage.empty() && screen.AtPrompt()) {
      // Its last frame gives way to the message, which stays on screen.
      std::string up = drawnLines > 0 ? "\x1b[" + std::to_string(drawnLines) + "A" : "";
      writeAll((drawInline ? "\r" + up + "\x1b[J" : std::string("\x1b[H\x1b[2J")) + exitMessage + "\r\n");
      term.Restore();
      ::unlink(sessionFile.c_str());
      appendLine(logPath, {{"event", "exit"}});
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::string frame = screen.Render();
    if (frame != drawn) {
      drawn = frame;
      if (drawInline) {
        std::string up = drawnLines > 0 ? "\x1b[" + std::to_string(drawnLines) + "A" : "";
        writeAll("\r" + up + "\x1b[J" + frame);
        drawnLines = frameRows(frame);
      } else {
        writeAll("\x1b[H\x1b[2J" + frame);
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count())));
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      std::string text;
      auto flush = [&] {
        if (!text.empty()) screen.Type(text);
        text.clear();
      };
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == 0x15) {
          flush();
          screen.ClearLine();
        } else if (c == 0x1b) {
          flush();
          screen.Escape();
        } else {
          text += c;
        }
      }
      flush();
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      screen.Tick();
      nextTick += std::chrono::milliseconds(kTickMs);
    }
    for (; logged < screen.Submitted().size(); ++logged) {
      const auto& sub = screen.Submitted()[logged];
      appendLine(logPath, {{"event", "submit"}, {"text", sub.text}, {"turn", sub.turn}});
      if (!base::PathExists(transcript)) {
        (void)base::MkdirAll(base::DirName(transcript), 0700);
        if (!agent.empty()) {
          appendLine(transcript, {{"type", "agent-setting"}, {"agentSetting", agent}, {"sessionId", sessionId}});
        }
      }
      appendOthers(transcript, sessionId, {"mode", "permission-mode", "atis-latch", "api-request-route"});
      appendLine(transcript, {{"type", "file-history-snapshot"}, {"messageId", newUUID()}, {"snapshot", Json::object()}});
      appendLine(transcript, turnRecord("user", {{"message", {{"role", "user"}, {"content", sub.text}}}}));
      for (const char* kind : {"environment", "model", "skill_listing", "session_context", "date", "prompt_snapshot"}) {
        appendLine(transcript, turnRecord("attachment", {{"attachment", {{"type", kind}}}}));
      }
      appendOthers(transcript, sessionId,
                   {"api-request-shape", "api-request-blob", "api-request-blob", "api-request", "last-prompt", "mode",
                    "permission-mode", "atis-latch", "api-request-route", "api-request", "api-request",
                    "api-request", "api-request", "api-request", "api-request"});
      if (sub.turn) {
        appendLine(transcript, answer("On it.", {}));
      } else if (modes.resendHint) {
        // A connection that failed before any status, as Claude Code records it.
        Json failed = answer("API Error: Can't reach the API server \u2014 check your internet or DNS (ENOTFOUND)",
                             {{"model", "<synthetic>"}, {"stop_reason", "stop_sequence"}});
        failed["isApiErrorMessage"] = true;
        failed["error"] = "server_error";
        failed["apiError"] = "connection_failed";
        appendLine(transcript, failed);
      }
    }
    if (wasBusy && !screen.Busy() && base::PathExists(transcript)) {
      appendLine(transcript, answer("Done.", {{"stop_reason", "end_turn"}}));
      appendOthers(transcript, sessionId, {"last-prompt", "cost-state"});
    }
    wasBusy = screen.Busy();
  }
  term.Restore();
  if (!drawInline) writeAll("\x1b[H\x1b[2J");
  ::unlink(sessionFile.c_str());
  appendLine(logPath, {{"event", "exit"}});
  // Ends as the real programs do, without the exit-time work of a normal
  // return: in a sanitizer build that work is a leak check that stops every
  // thread under ptrace, and the hangup of a pane whose tmux server a test
  // has just killed can leave it spinning, an orphan, for good.
  std::fflush(nullptr);
  std::_Exit(0);
}
