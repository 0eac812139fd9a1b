// `claude`: a stand-in for Claude Code that tests put first on PATH and start
// in a real (isolated) tmux pane. It is a compiled program so that both the
// process list and tmux's pane_current_command name it "claude".
//
// What it does, as today's Claude Code does it (testing/claude_code/ holds
// what the real program wrote and drew):
//   - logs every event as a JSON line to $FAKE_CLAUDE_LOG (default
//     $HOME/fake-claude.log): {"event":"start","argv":[...],"cwd":..,
//     "pid":..,"session_id":..}, {"event":"mcp","name":..,"pid":..},
//     {"event":"submit","text":..,"turn":bool}, {"event":"interrupt",
//     "written":..}, {"event":"turn-end"}, {"event":"clear","session_id":..},
//     {"event":"exit"};
//   - keeps its files where Claude Code keeps them: in its configuration
//     folder, $CLAUDE_CONFIG_DIR when set, else ~/.claude (<config> below),
//     and .claude.json in that folder when the variable is set, else in the
//     home;
//   - logs "start" only once its terminal is raw, so that keys a test types
//     when it reads the event reach the box as keys;
//   - keeps its session file <config>/sessions/<pid>.json: "pid",
//     "sessionId" (a new uuid, or the --resume id), "cwd", "procStart" (the
//     process's start time as the system gives it: field 22 of
//     /proc/<pid>/stat on Linux) and more; "status" is missing for its first
//     150 ms, then "busy" while a turn runs, "waiting" (with "waitingFor")
//     while a dialog of the turn waits, "shell" after a turn that left a
//     background task running, else "idle". It is removed on exit (a kill
//     leaves it behind);
//   - starts the MCP servers of .claude.json "mcpServers" (command, args,
//     env) as its children: stdin and stdout are pipes it speaks MCP on
//     (initialize, tools/list), stderr goes to ~/mcp-<name>.log, and the
//     environment adds CLAUDE_CODE_SESSION_ID (the session id at start; a
//     /clear does not change it), CLAUDE_PROJECT_DIR and CLAUDECODE. On exit
//     it closes their stdin;
//   - on the first submit creates (or, when resuming, appends to) the
//     transcript <projects>/<folder>/<sessionId>.jsonl, where projects is
//     $CLAUDE_PROJECTS_DIR or <config>/projects and folder is named after
//     the working directory (symbolic links resolved) by Claude Code's rule:
//     every UTF-16 unit but A-Z a-z 0-9 written "-", and a name over 200
//     characters cut to 200 + "-" + base 36 of the path's string hash; a
//     new transcript starts with the agent-setting record when --agent was
//     given; every submit appends a user record carrying "cwd" amid the
//     records of today's Claude Code that say nothing of a turn (modes,
//     attachments, logs of its API requests: more of them than the tail's
//     drift threshold);
//   - then plays the turn. An answer "streams" for FAKE_CLAUDE_TURN_MS, and
//     only then are its records written: one per block (thinking, text, tool
//     call), each carrying the message's final "stop_reason". The session
//     file says "idle" 50 ms before the last records of a turn are written,
//     and a turn ends with {"type":"system","subtype":"turn_duration",...};
//     there is no "system" init and no "result" record;
//   - Escape during a turn interrupts it: before any answer was written,
//     nothing at all is written and the prompt goes back into the input box;
//     during a tool call (or its permission dialog) the call's rejected
//     result and a user record "[Request interrupted by user for tool use]"
//     are written; after a tool call, "[Request interrupted by user]". Both
//     markers carry "rowSource":"harness" and "interruptedMessageId";
//   - "/clear" starts a new session id: the session file names it first, then
//     a new transcript begins with the records of the command; the old
//     transcript gets one more record;
//   - resumed, it writes nothing until the next submit, and then first an
//     answer "No response requested." when the transcript ended on a prompt
//     that got none;
//   - draws the screen of testing/claude_screen.h: the trust dialog when
//     .claude.json does not trust its directory, the Bypass Permissions
//     warning when started with --dangerously-skip-permissions and
//     <config>/settings.json does not hold skipDangerousModePermissionPrompt
//     true (Enter on it ends the program), the development-channels dialog,
//     then the input box; a submit starts a turn ("⏺" lines, a spinner line
//     "✻ Working… (Ns · ↓ N tokens)" and "esc to interrupt" below the box)
//     that ends with "✻ Worked for Ns · done"; "/exit" ends the program.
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
//   FAKE_CLAUDE_TURN_MS        how long a turn's first answer streams
//                              (default 1500)
//   FAKE_CLAUDE_ANSWER_MS      how long the answer after a tool call streams
//                              (default FAKE_CLAUDE_TURN_MS)
//   FAKE_CLAUDE_TURNS          what the submitted turns do, in order, the last
//                              one repeating (default "text"): "text" one
//                              answer; "thinking" an answer of a thinking and
//                              a text block; "tool" a Bash call that runs for
//                              FAKE_CLAUDE_TOOL_MS (default 1000), then an
//                              answer; "permission" the same call behind a
//                              permission dialog that Enter accepts;
//                              "background" a Bash call started in the
//                              background, then an answer, and when the task
//                              ends FAKE_CLAUDE_BG_MS (default 2000) after its
//                              start, a turn on its completion notice
//   FAKE_CLAUDE_START_MS       delay before the first screen (default 200)
//   FAKE_CLAUDE_SCREEN         "inline": draw below the shell's lines and
//                              redraw in place, as a program in the
//                              terminal's main screen does, instead of
//                              clearing the screen first; the last frame
//                              stays on exit
//   FAKE_CLAUDE_EXIT_AT_ONCE   prints this text (each two-character "\n" a
//                              line break) and exits with status 1 right
//                              after its start event, before any screen,
//                              session file or terminal set-up, as a broken
//                              install or a wrapper that fails does
//   FAKE_CLAUDE_HANG_AT_ONCE   prints this text as FAKE_CLAUDE_EXIT_AT_ONCE
//                              does, then neither draws nor exits: it stays
//                              until a signal ends it (its session's end)
//   FAKE_CLAUDE_LOG            where the event log goes
//   FAKE_CLAUDE_FOLDER_OF      (environment only) print the project folder
//                              name of this path and end
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../claude_screen.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"

namespace {

using vostrel::base::Json;
namespace base = vostrel::base;
using vostrel::testing::ClaudeModes;
using vostrel::testing::ClaudeScreen;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTickMs = 100;
// How long the session file goes without "status" after start.
constexpr milliseconds kStatusAfter{150};
// How much earlier than a turn's last records the session file says so.
constexpr milliseconds kStatusAhead{50};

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
                                "FAKE_CLAUDE_RESEND",       "FAKE_CLAUDE_TURNS",         "FAKE_CLAUDE_TOOL_MS",
                                "FAKE_CLAUDE_BG_MS",        "FAKE_CLAUDE_ANSWER_MS",     "FAKE_CLAUDE_EXIT_AT_ONCE",
                                "FAKE_CLAUDE_HANG_AT_ONCE"};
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

std::string newId(const std::string& prefix, std::size_t bytes) {
  return prefix + base::HexEncode(base::RandomBytes(bytes));
}

// Where Claude Code keeps its files: the configuration folder is
// $CLAUDE_CONFIG_DIR, else ~/.claude; .claude.json sits in that folder when
// the variable is set, else in the home itself.
struct Places {
  std::string config;      // settings.json, sessions/, projects/
  std::string claudeJson;  // .claude.json
  std::string projects;    // $CLAUDE_PROJECTS_DIR (tests), else <config>/projects
};

Places places(const std::string& home) {
  Places p;
  std::string set = base::Getenv("CLAUDE_CONFIG_DIR");
  p.config = set.empty() ? home + "/.claude" : set;
  p.claudeJson = set.empty() ? home + "/.claude.json" : set + "/.claude.json";
  p.projects = base::Getenv("CLAUDE_PROJECTS_DIR");
  if (p.projects.empty()) p.projects = p.config + "/projects";
  return p;
}

// The folder Claude Code names after a working directory, written here on
// its own (not taken from the programs' library, which a test double must be
// able to catch out): the path read as JavaScript reads it, UTF-16 units,
// each one not A-Z, a-z or 0-9 written "-"; past 200 characters the first
// 200, "-", and the base-36 absolute value of the path's Java string hash.
std::string projectFolder(const std::string& path) {
  std::string name;
  std::int32_t hash = 0;
  auto unit = [&](std::uint32_t u, char shown) {
    name += shown;
    hash = static_cast<std::int32_t>(31u * static_cast<std::uint32_t>(hash) + u);
  };
  for (std::size_t i = 0; i < path.size();) {
    const auto lead = static_cast<unsigned char>(path[i]);
    if (lead < 0x80) {
      bool keep = std::isalnum(lead) != 0;
      unit(lead, keep ? static_cast<char>(lead) : '-');
      ++i;
      continue;
    }
    int len = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    std::uint32_t cp = lead & (0x7Fu >> len);
    bool whole = len > 0 && i + len <= path.size();
    for (int k = 1; whole && k < len; ++k) {
      const auto c = static_cast<unsigned char>(path[i + k]);
      whole = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3Fu);
    }
    whole = whole && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) &&
            !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (!whole) {
      unit(0xFFFD, '-');
      ++i;
    } else if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10), '-');
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF), '-');
      i += len;
    } else {
      unit(cp, '-');
      i += len;
    }
  }
  if (name.size() <= 200) return name;
  std::uint32_t rest = hash < 0 ? 0u - static_cast<std::uint32_t>(hash) : static_cast<std::uint32_t>(hash);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36]);
    rest /= 36;
  } while (rest > 0);
  return name.substr(0, 200) + "-" + digits;
}

std::optional<Json> readJsonFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

bool trusted(const Places& at, const std::string& cwd) {
  auto doc = readJsonFile(at.claudeJson);
  if (!doc) return false;
  auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_object()) return false;
  auto entry = projects->find(cwd);
  if (entry == projects->end() || !entry->is_object()) return false;
  auto flag = entry->find("hasTrustDialogAccepted");
  return flag != entry->end() && flag->is_boolean() && flag->get<bool>();
}

// Whether the Bypass Permissions warning was accepted once.
bool bypassAccepted(const Places& at) {
  auto doc = readJsonFile(at.config + "/settings.json");
  if (!doc) return false;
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

long long unixMillis() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process's start time as Claude Code writes it into its session file:
// on Linux field 22 of /proc/<pid>/stat (clock ticks after boot).
std::string processStart() {
#ifdef __linux__
  auto stat = base::ReadFile("/proc/self/stat");
  if (!stat) return "";
  // The command name (field 2) may hold blanks; count from the ")" after it.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
#else
  return "";
#endif
}

// <config>/sessions/<pid>.json, written whole on every change.
class SessionFile {
 public:
  SessionFile(const Places& at, std::string sessionId, std::string cwd)
      : path_(at.config + "/sessions/" + std::to_string(::getpid()) + ".json"),
        sessionId_(std::move(sessionId)),
        cwd_(std::move(cwd)),
        startedAt_(unixMillis()),
        procStart_(processStart()) {
    (void)base::MkdirAll(base::DirName(path_), 0700);
    write();
  }
  const std::string& Path() const { return path_; }
  const std::string& SessionId() const { return sessionId_; }
  bool HasStatus() const { return !status_.empty(); }
  // "busy", "idle", "shell", or "waiting" with what it waits for.
  void Status(const std::string& status, const std::string& waitingFor = "") {
    if (status == status_ && waitingFor == waitingFor_) return;
    status_ = status;
    waitingFor_ = waitingFor;
    statusAt_ = unixMillis();
    write();
  }
  // /clear: the same process goes on in a new session.
  void NewSession(std::string id) {
    sessionId_ = std::move(id);
    sessionSince_ = unixMillis();
    write();
  }
  void Remove() { ::unlink(path_.c_str()); }

 private:
  void write() {
    Json j = {{"pid", ::getpid()},
              {"sessionId", sessionId_},
              {"cwd", cwd_},
              {"startedAt", startedAt_},
              {"procStart", procStart_},
              {"version", "2.1.347"},
              {"kind", "interactive"},
              {"entrypoint", "cli"}};
    if (!status_.empty()) {
      j["status"] = status_;
      j["updatedAt"] = statusAt_;
      j["statusUpdatedAt"] = statusAt_;
      if (!waitingFor_.empty()) j["waitingFor"] = waitingFor_;
    }
    if (sessionSince_ != 0) j["sessionSince"] = sessionSince_;
    (void)base::WriteFileAtomic(path_, base::DumpJson(j), 0644);
  }

  std::string path_, sessionId_, cwd_;
  long long startedAt_;
  std::string procStart_;
  std::string status_, waitingFor_;
  long long statusAt_ = 0;
  long long sessionSince_ = 0;
};

// The MCP servers of .claude.json, started as children that speak MCP on
// their stdin and stdout.
class McpServers {
 public:
  void Start(const Places& at, const std::string& home, const std::string& sessionId, const std::string& cwd,
             const std::string& logPath) {
    auto doc = readJsonFile(at.claudeJson);
    if (!doc) return;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) return;
    for (const auto& [name, conf] : servers->items()) {
      if (!conf.is_object() || conf.value("type", "stdio") != "stdio") continue;
      std::vector<std::string> argv = {conf.value("command", "")};
      const Json args = conf.value("args", Json::array());
      for (const auto& a : args) {
        if (a.is_string()) argv.push_back(a.get<std::string>());
      }
      std::vector<std::string> env = base::Environ();
      base::SetEnv(env, "CLAUDE_CODE_SESSION_ID", sessionId);
      base::SetEnv(env, "CLAUDE_PROJECT_DIR", cwd);
      base::SetEnv(env, "CLAUDECODE", "1");
      base::SetEnv(env, "CLAUDE_CODE_ENTRYPOINT", "cli");
      const Json vars = conf.value("env", Json::object());
      for (auto it = vars.begin(); vars.is_object() && it != vars.end(); ++it) {
        if (it->is_string()) base::SetEnv(env, it.key(), it->get<std::string>());
      }
      start(name, argv, env, cwd, home + "/mcp-" + name + ".log", logPath);
    }
  }

  // Closes every server's stdin (the end of its input is its signal to
  // stop), waits a moment for them, then kills what is left.
  void Stop() {
    for (auto& s : servers_) {
      if (s.in >= 0) ::close(s.in);
      s.in = -1;
    }
    auto deadline = Clock::now() + milliseconds(2000);
    for (auto& s : servers_) {
      while (::waitpid(s.pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          ::kill(s.pid, SIGKILL);
          ::waitpid(s.pid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
  }

 private:
  struct Server {
    pid_t pid;
    int in;
  };

  void start(const std::string& name, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd, const std::string& errPath, const std::string& logPath) {
    auto path = base::LookPath(argv[0]);
    if (!path) return;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::setsid();
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(path->c_str(), cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    appendLine(logPath, {{"event", "mcp"}, {"name", name}, {"pid", pid}});
    servers_.push_back({pid, in[1]});
    // What the server says is read and dropped, so that it never blocks on
    // a full pipe.
    std::thread([fd = out[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }).detach();
    send(in[1], {{"jsonrpc", "2.0"},
                 {"id", 0},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", "2025-11-25"},
                   {"capabilities", {{"roots", {{"listChanged", true}}}}},
                   {"clientInfo", {{"name", "claude-code"}, {"version", "2.1.347"}}}}}});
    send(in[1], {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    send(in[1], {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  }

  static void send(int fd, const Json& msg) {
    std::string line = base::DumpJson(msg) + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  std::vector<Server> servers_;
};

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

// What the agent's turns write into the transcript.
class Transcript {
 public:
  Transcript(std::string projects, std::string cwd, std::string sessionId)
      : projects_(std::move(projects)), cwd_(std::move(cwd)), sessionId_(std::move(sessionId)) {}

  std::string Path() const { return projects_ + "/" + projectFolder(cwd_) + "/" + sessionId_ + ".jsonl"; }
  const std::string& SessionId() const { return sessionId_; }
  bool Exists() const { return base::PathExists(Path()); }
  void Switch(std::string sessionId) { sessionId_ = std::move(sessionId); }

  void Append(const Json& record) const {
    (void)base::MkdirAll(base::DirName(Path()), 0700);
    appendLine(Path(), record);
  }
  void Others(std::initializer_list<const char*> types) const {
    (void)base::MkdirAll(base::DirName(Path()), 0700);
    appendOthers(Path(), sessionId_, types);
  }

  // A record with the keys Claude Code gives every one, and members.
  Json Record(const char* type, const Json& members) const {
    Json r = {{"type", type}, {"sessionId", sessionId_}, {"cwd", cwd_}, {"timestamp", nowStamp()}, {"uuid", newUUID()}};
    for (const auto& [k, v] : members.items()) r[k] = v;
    return r;
  }
  // One record per block of a message, each with the message's stop reason.
  void Message(const std::string& id, const Json& blocks, const std::string& stop) const {
    for (const auto& block : blocks) {
      Append(Record("assistant", {{"message",
                                   {{"id", id},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", "claude-stand-in"},
                                    {"content", Json::array({block})},
                                    {"stop_reason", stop},
                                    {"stop_sequence", nullptr},
                                    {"usage", {{"input_tokens", 12}, {"output_tokens", 40}}}}}}));
    }
  }
  void ToolResult(const std::string& toolUseId, const std::string& text, bool isError) const {
    Append(Record("user", {{"message",
                            {{"role", "user"},
                             {"content", Json::array({{{"tool_use_id", toolUseId},
                                                       {"type", "tool_result"},
                                                       {"content", text},
                                                       {"is_error", isError}}})}}},
                           {"toolUseResult", isError ? Json("User rejected tool use")
                                                     : Json{{"stdout", ""}, {"stderr", ""}, {"interrupted", false}}}}));
  }
  void Interrupted(const std::string& text, const std::string& messageId) const {
    Append(Record("user", {{"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}},
                           {"rowSource", "harness"},
                           {"interruptedMessageId", messageId}}));
  }
  void TurnDuration(milliseconds took, int messages) const {
    Append(Record("system", {{"subtype", "turn_duration"},
                             {"durationMs", took.count()},
                             {"messageCount", messages},
                             {"isMeta", false}}));
  }

 private:
  std::string projects_, cwd_, sessionId_;
};

// One turn as the stand-in plays it.
struct Turn {
  enum class Phase {
    First,       // the first answer streams; nothing of it is written
    Permission,  // the tool call's permission dialog waits
    Tool,        // the tool call runs
    Answer,      // the answer after the tool call streams
    Ending,      // the session file says the turn is over; its last records follow
  };
  std::string kind;  // text, thinking, tool, permission, background, notice
  Clock::time_point start;
  Phase phase = Phase::First;
  Clock::time_point due;  // when the phase ends; Permission waits for a key
  std::string toolMessage, toolUseId;
  int messages = 0;
};

std::string turnKind(const std::string& list, std::size_t n) {
  auto kinds = base::Split(list, ',');
  std::vector<std::string> clean;
  for (auto& k : kinds) {
    auto t = base::TrimSpace(k);
    if (!t.empty()) clean.push_back(t);
  }
  if (clean.empty()) return "text";
  return clean[std::min(n, clean.size() - 1)];
}

// Whether the transcript's last record of the conversation is a typed
// prompt that got no answer: a resumed Claude Code then answers it with
// "No response requested." before the next prompt.
bool endsOnUnansweredPrompt(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  bool unanswered = false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto rec = base::ParseJson(line);
    if (!rec || !rec->is_object()) continue;
    std::string type = rec->value("type", "");
    if (type == "assistant") unanswered = false;
    if (type == "user") {
      auto msg = rec->value("message", Json::object());
      unanswered = msg.is_object() && msg.value("content", Json()).is_string();
    }
  }
  return unanswered;
}

}  // namespace

int main(int argc, char** argv) {
  // A test checks the folder rule against the names the real program gave:
  // the name of this one path, and nothing else.
  if (std::string of = base::Getenv("FAKE_CLAUDE_FOLDER_OF"); !of.empty()) {
    std::printf("%s\n", projectFolder(of).c_str());
    std::fflush(nullptr);
    std::_Exit(0);
  }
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
  const auto startedAt = Clock::now();

  const Places at = places(home);
  // A claude that dies at once (a broken install) never reaches raw mode.
  const std::string hangWords = settings.Get("FAKE_CLAUDE_HANG_AT_ONCE");
  if (std::string words = hangWords.empty() ? settings.Get("FAKE_CLAUDE_EXIT_AT_ONCE") : hangWords; !words.empty()) {
    appendLine(logPath, {{"event", "start"}, {"argv", args}, {"cwd", cwd}, {"pid", ::getpid()}, {"session_id", sessionId}});
    for (auto pos = words.find("\\n"); pos != std::string::npos; pos = words.find("\\n", pos + 2)) {
      words.replace(pos, 2, "\r\n");
    }
    writeAll(words + "\r\n");
    if (!hangWords.empty()) {
      for (;;) ::pause();
    }
    appendLine(logPath, {{"event", "exit"}});
    std::fflush(nullptr);
    std::_Exit(1);
  }

  SessionFile session(at, sessionId, cwd);
  McpServers mcp;
  mcp.Start(at, home, sessionId, cwd, logPath);

  Transcript transcript(at.projects, cwd, sessionId);
  bool answerPending = !resume.empty() && endsOnUnansweredPrompt(transcript.Path());
  std::string resumedAt = nowStamp();

  ClaudeModes modes;
  std::string dev = settings.Get("FAKE_CLAUDE_DEV_CHANNELS", "1");
  modes.devChannelsEnters = dev == "never" ? -1 : settings.Int("FAKE_CLAUDE_DEV_CHANNELS", 1);
  modes.unknownDialog = settings.Get("FAKE_CLAUDE_DIALOG") == "unknown";
  modes.trustDialog = settings.Get("FAKE_CLAUDE_TRUST") != "ignore" && !trusted(at, cwd);
  modes.bypassWarning = skipPermissions && settings.Get("FAKE_CLAUDE_BYPASS") != "ignore" && !bypassAccepted(at);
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
  modes.externalTurns = true;
  const milliseconds streamFor{std::max(1, settings.Int("FAKE_CLAUDE_TURN_MS", 1500))};
  const milliseconds answerFor{std::max(1, settings.Int("FAKE_CLAUDE_ANSWER_MS", static_cast<int>(streamFor.count())))};
  const milliseconds toolFor{std::max(1, settings.Int("FAKE_CLAUDE_TOOL_MS", 1000))};
  const milliseconds backgroundFor{std::max(1, settings.Int("FAKE_CLAUDE_BG_MS", 2000))};
  const std::string turnKinds = settings.Get("FAKE_CLAUDE_TURNS", "text");

  // FAKE_CLAUDE_EXIT_AT_START=<message>: once past its dialogs, prints the
  // message and exits, as Claude Code does when it cannot reach its service.
  const std::string exitMessage =
      settings.Get("FAKE_CLAUDE_EXIT_AT_START", base::Getenv("FAKE_CLAUDE_EXIT_AT_START"));

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A server that has gone away must not end the program on a write.
  signal(SIGPIPE, SIG_IGN);

  Terminal term;
  term.MakeRaw();
  // Only now: a test types as soon as it reads "start", and keys that came
  // while the terminal was still in line mode would reach the box as a line
  // (Enter a newline, not a submit).
  appendLine(logPath, {{"event", "start"}, {"argv", args}, {"cwd", cwd}, {"pid", ::getpid()}, {"session_id", sessionId}});
  std::this_thread::sleep_for(milliseconds(settings.Int("FAKE_CLAUDE_START_MS", 200)));

  // An answer of one text block; message holds the message's other members.
  auto answer = [&](const std::string& text, Json message) {
    message["role"] = "assistant";
    message["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    return transcript.Record("assistant", {{"message", message}});
  };

  ClaudeScreen screen(modes, cwd);
  std::size_t logged = 0;
  // A turn under way from the start (FAKE_CLAUDE_BUSY_MS), not one of ours.
  bool channelTurn = screen.Busy();
  std::optional<Turn> turn;
  std::size_t submittedTurns = 0;
  // A background task's end, when one runs; its notice waits for a turn in
  // progress to end.
  std::optional<Clock::time_point> backgroundEnds;
  std::string backgroundId, backgroundToolUse;

  auto idleStatus = [&] { return backgroundEnds ? "shell" : "idle"; };
  auto progress = [&] {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - turn->start).count();
    screen.SetProgress(std::to_string(secs) + "s \u00B7 \u2193 " + std::to_string(12 + 37 * secs) + " tokens");
  };
  auto finish = [&](const std::vector<std::string>& lines) {
    screen.EndTurn(lines);
    appendLine(logPath, {{"event", "turn-end"}});
    turn.reset();
  };
  auto doneLine = [&] {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - turn->start).count();
    return "\u273B Worked for " + std::to_string(secs) + "s \u00B7 done";
  };
  // The first answer has streamed: a tool call's message, or the whole
  // answer of a turn without one.
  auto firstAnswerStreamed = [&](Clock::time_point now) {
    if (turn->kind == "tool" || turn->kind == "permission" || turn->kind == "background") {
      turn->toolMessage = newId("msg_", 12);
      turn->toolUseId = newId("toolu_", 12);
      const bool bg = turn->kind == "background";
      Json input = {{"command", bg ? "make watch" : "make test"}, {"description", bg ? "Watch the build" : "Run the tests"}};
      if (bg) input["run_in_background"] = true;
      transcript.Message(
          turn->toolMessage,
          Json::array({{{"type", "tool_use"}, {"id", turn->toolUseId}, {"name", "Bash"}, {"input", input}}}), "tool_use");
      ++turn->messages;
      if (turn->kind == "permission") {
        turn->phase = Turn::Phase::Permission;
        session.Status("waiting", "permission prompt");
        screen.ShowDialog({" Bash command", "   make test", "   Run the tests", " Do you want to proceed?",
                           " \u276F 1. Yes", "   2. No"});
        return;
      }
      turn->phase = Turn::Phase::Tool;
      turn->due = bg ? now : now + toolFor;
      return;
    }
    turn->phase = Turn::Phase::Ending;
    turn->due = now + kStatusAhead;
    session.Status(idleStatus());
  };
  auto lastRecords = [&] {
    Json blocks = Json::array();
    if (turn->kind == "thinking") blocks.push_back({{"type", "thinking"}, {"thinking", "Working out what was asked."}, {"signature", "c2ln"}});
    blocks.push_back({{"type", "text"}, {"text", "Done."}});
    transcript.Message(newId("msg_", 12), blocks, "end_turn");
    ++turn->messages;
    transcript.TurnDuration(std::chrono::duration_cast<milliseconds>(Clock::now() - turn->start), turn->messages);
    transcript.Others({"last-prompt", "mode", "permission-mode"});
  };
  // Escape during the turn.
  auto interrupt = [&] {
    using P = Turn::Phase;
    // A notice's turn has no prompt to give back.
    bool written = turn->phase != P::First || turn->kind == "notice";
    if (turn->phase == P::Permission || turn->phase == P::Tool) {
      transcript.ToolResult(turn->toolUseId,
                            "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it "
                            "was a file edit, the new_string was NOT written to the file). STOP what you are doing and "
                            "wait for the user to tell you how to proceed.",
                            true);
      transcript.Interrupted("[Request interrupted by user for tool use]", turn->toolMessage);
    } else if (turn->phase == P::Answer) {
      transcript.Interrupted("[Request interrupted by user]", newId("msg_", 12));
    }
    session.Status(idleStatus());
    screen.InterruptTurn(!written);
    appendLine(logPath, {{"event", "interrupt"}, {"written", written}});
    turn.reset();
  };
  // /clear: the session file names the new session before its transcript
  // exists; the old transcript gets one more record after.
  auto clear = [&] {
    const std::string old = transcript.Path();
    const std::string oldId = transcript.SessionId();
    const bool hadTranscript = transcript.Exists();
    std::string id = newUUID();
    session.NewSession(id);
    appendLine(logPath, {{"event", "clear"}, {"session_id", id}});
    std::this_thread::sleep_for(milliseconds(30));
    transcript.Switch(id);
    transcript.Others({"mode", "api-request-route"});
    transcript.Append({{"type", "file-history-snapshot"}, {"messageId", newUUID()}, {"snapshot", Json::object()}});
    transcript.Append(transcript.Record(
        "user", {{"message",
                  {{"role", "user"},
                   {"content",
                    "<local-command-caveat>The command below was run directly in Claude Code, not sent to you as a "
                    "request, and its output goes straight to the user.</local-command-caveat>"}}},
                 {"isMeta", true},
                 {"rowSource", "harness"}}));
    transcript.Append(transcript.Record(
        "user", {{"message",
                  {{"role", "user"},
                   {"content",
                    "<command-name>/clear</command-name>\n            <command-message>clear</command-message>\n"
                    "            <command-args></command-args>"}}},
                 {"rowSource", "local"}}));
    transcript.Append(transcript.Record("system", {{"subtype", "local_command"},
                                                   {"content", "<local-command-stdout></local-command-stdout>"},
                                                   {"level", "info"},
                                                   {"isMeta", false}}));
    if (hadTranscript) appendOthers(old, oldId, {"cost-state"});
    screen.ClearHistory();
  };

  std::string drawn;
  const bool drawInline = settings.Get("FAKE_CLAUDE_SCREEN") == "inline";
  // Rows of the frame on screen; an inline redraw moves up over them.
  std::size_t drawnLines = 0;
  auto nextTick = Clock::now() + milliseconds(kTickMs);
  while (!gStop && !screen.ExitRequested()) {
    if (!exitMessage.empty() && screen.AtPrompt()) {
      // Its last frame gives way to the message, which stays on screen.
      std::string up = drawnLines > 0 ? "\x1b[" + std::to_string(drawnLines) + "A" : "";
      writeAll((drawInline ? "\r" + up + "\x1b[J" : std::string("\x1b[H\x1b[2J")) + exitMessage + "\r\n");
      term.Restore();
      session.Remove();
      appendLine(logPath, {{"event", "exit"}});
      std::fflush(nullptr);
      std::_Exit(1);
    }
    auto now = Clock::now();
    if (!session.HasStatus() && now - startedAt >= kStatusAfter) session.Status(screen.Busy() ? "busy" : "idle");
    if (turn) progress();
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
    auto wakeAt = nextTick;
    if (turn && turn->phase != Turn::Phase::Permission) wakeAt = std::min(wakeAt, turn->due);
    if (backgroundEnds && !turn) wakeAt = std::min(wakeAt, *backgroundEnds);
    auto wait = std::chrono::duration_cast<milliseconds>(wakeAt - Clock::now());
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
    now = Clock::now();
    if (now >= nextTick) {
      screen.Tick();
      nextTick += milliseconds(kTickMs);
    }
    if (screen.TakeClear()) clear();
    for (; logged < screen.Submitted().size(); ++logged) {
      const auto& sub = screen.Submitted()[logged];
      appendLine(logPath, {{"event", "submit"}, {"text", sub.text}, {"turn", sub.turn}});
      if (sub.turn) session.Status("busy");
      if (!transcript.Exists()) {
        if (!agent.empty()) {
          transcript.Append({{"type", "agent-setting"}, {"agentSetting", agent}, {"sessionId", transcript.SessionId()}});
        }
      }
      transcript.Others({"mode", "permission-mode", "atis-latch", "api-request-route"});
      if (answerPending) {
        Json none = answer("No response requested.", {{"model", "<synthetic>"}, {"stop_reason", "stop_sequence"}});
        none["timestamp"] = resumedAt;
        none["isApiErrorMessage"] = false;
        transcript.Append(none);
        answerPending = false;
      }
      transcript.Append({{"type", "file-history-snapshot"}, {"messageId", newUUID()}, {"snapshot", Json::object()}});
      transcript.Append(transcript.Record("user", {{"message", {{"role", "user"}, {"content", sub.text}}},
                                                   {"origin", {{"kind", "human"}}},
                                                   {"promptSource", "typed"}}));
      for (const char* kind : {"environment", "model", "skill_listing", "session_context", "date", "prompt_snapshot"}) {
        transcript.Append(transcript.Record("attachment", {{"attachment", {{"type", kind}}}}));
      }
      transcript.Others({"api-request-shape", "api-request-blob", "api-request-blob", "api-request", "last-prompt",
                         "mode", "permission-mode", "atis-latch", "api-request-route", "api-request", "api-request",
                         "api-request", "api-request", "api-request", "api-request"});
      if (sub.turn) {
        turn = Turn{turnKind(turnKinds, submittedTurns++), now, Turn::Phase::First, now + streamFor, {}, {}, 0};
      } else if (modes.resendHint) {
        // A connection that failed before any status, as Claude Code records it.
        Json failed = answer("API Error: Can't reach the API server \u2014 check your internet or DNS (ENOTFOUND)",
                             {{"model", "<synthetic>"}, {"stop_reason", "stop_sequence"}});
        failed["isApiErrorMessage"] = true;
        failed["error"] = "server_error";
        failed["apiError"] = "connection_failed";
        transcript.Append(failed);
      }
    }
    if (turn && screen.TakeInterrupt() && turn->phase != Turn::Phase::Ending) interrupt();
    if (turn && turn->phase == Turn::Phase::Permission && screen.TakeDialogAnswer()) {
      screen.CloseDialog();
      session.Status("busy");
      turn->phase = Turn::Phase::Tool;
      turn->due = now + toolFor;
    }
    if (turn && turn->phase != Turn::Phase::Permission && now >= turn->due) {
      switch (turn->phase) {
        case Turn::Phase::First:
          firstAnswerStreamed(now);
          break;
        case Turn::Phase::Tool:
          if (turn->kind == "background") {
            backgroundId = "b" + base::HexEncode(base::RandomBytes(4));
            backgroundToolUse = turn->toolUseId;
            backgroundEnds = now + backgroundFor;
            transcript.ToolResult(turn->toolUseId,
                                  "Command running in background with ID: " + backgroundId +
                                      ". Output is being written to: /tmp/claude/tasks/" + backgroundId + ".output",
                                  false);
          } else {
            transcript.ToolResult(turn->toolUseId, "All tests passed.", false);
          }
          turn->phase = Turn::Phase::Answer;
          turn->due = now + answerFor;
          break;
        case Turn::Phase::Answer:
          turn->phase = Turn::Phase::Ending;
          turn->due = now + kStatusAhead;
          session.Status(idleStatus());
          break;
        case Turn::Phase::Ending:
          lastRecords();
          finish({"\u23FA Done.", doneLine()});
          break;
        case Turn::Phase::Permission:
          break;
      }
    }
    // The background task's end: its notice is queued, then taken as the
    // next turn's input (with a short "idle" between, as Claude Code writes).
    if (backgroundEnds && !turn && now >= *backgroundEnds) {
      std::string notice = "<task-notification>\n<task-id>" + backgroundId + "</task-id>\n<tool-use-id>" +
                           backgroundToolUse + "</tool-use-id>\n<status>completed</status>\n<summary>Background command "
                           "\"Watch the build\" completed (exit code 0)</summary>\n</task-notification>";
      backgroundEnds.reset();
      transcript.Append(transcript.Record("queue-operation", {{"operation", "enqueue"}, {"content", notice}}));
      transcript.Append(transcript.Record("queue-operation", {{"operation", "dequeue"}}));
      session.Status("idle");
      std::this_thread::sleep_for(milliseconds(10));
      session.Status("busy");
      transcript.Append(transcript.Record("user", {{"message", {{"role", "user"}, {"content", notice}}},
                                                   {"origin", {{"kind", "task-notification"}}},
                                                   {"promptSource", "system"},
                                                   {"rowSource", "recorded"}}));
      screen.StartTurn();
      turn = Turn{"notice", now, Turn::Phase::First, now + streamFor, {}, {}, 0};
    }
    // The turn under way from the start has ended: its answer, when there
    // is a transcript to write it to.
    if (channelTurn && !screen.Busy()) {
      channelTurn = false;
      if (session.HasStatus()) session.Status(idleStatus());
      if (transcript.Exists()) {
        transcript.Append(answer("Done.", {{"stop_reason", "end_turn"}}));
        transcript.Others({"last-prompt", "cost-state"});
      }
    }
  }
  term.Restore();
  if (!drawInline) writeAll("\x1b[H\x1b[2J");
  session.Remove();
  mcp.Stop();
  appendLine(logPath, {{"event", "exit"}});
  // Ends as the real programs do, without the exit-time work of a normal
  // return: in a sanitizer build that work is a leak check that stops every
  // thread under ptrace, and the hangup of a pane whose tmux server a test
  // has just killed can leave it spinning, an orphan, for good.
  std::fflush(nullptr);
  std::_Exit(0);
}
