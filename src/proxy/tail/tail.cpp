// The tail's record, its loop, finding and following the transcript file,
// the replay of a newly opened file's end, and reading appended bytes.
#include "proxy/tail/tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "claudecode/files.h"

namespace vostrel::proxy::tail {

const base::Logger tlog("[vostrel-proxy] ", false);

std::chrono::milliseconds staleClose = kStaleClose;

namespace {

// How far above this server the claude process is looked for: its parent,
// and a wrapper script's shell or two between them.
constexpr int kClaudeLevels = 4;

// A whole-millisecond setting: base::EnvMillis, with the proxy's warning for
// one out of range.
Clock::duration envMillis(const char* name, Clock::duration def) {
  return base::EnvMillis(name, std::chrono::duration_cast<std::chrono::milliseconds>(def),
                         [](std::string_view line) { tlog.Print(line); });
}

// A count setting where 0 switches the behaviour off; negative or unreadable
// keeps the default.
std::int64_t envCount(const char* name, std::int64_t def) {
  auto v = base::ParseDecimal(base::Getenv(name));
  return v && *v >= 0 ? *v : def;
}

// The modification time of a file, to the nanosecond.
std::pair<std::int64_t, std::int64_t> modTime(const struct stat& st) {
#if defined(__APPLE__)
  return {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
#else
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

// Reads up to len bytes at off, as far as the file goes. Returns the count,
// or -1 (errno set) when the first read failed.
ssize_t readAt(int fd, char* buf, std::size_t len, std::int64_t off) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

turnEventTail::turnEventTail(std::string baseURL, textFn token, textFn agent, textFn threadID, base::Context root)
    : base(std::move(baseURL)), getToken(std::move(token)), getAgent(std::move(agent)),
      getThreadID(std::move(threadID)), root_(std::move(root)) {
  projectDir = base::TrimSpace(base::Getenv("CLAUDE_PROJECT_DIR"));
  if (projectDir.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) projectDir = cwd.string();
  }
  auto home = base::UserHomeDir();
  projectsRoot = claudecode::ProjectsDir(home ? *home : "");
  claudeSession = [home = home ? *home : std::string()]() -> std::optional<claudecode::ClaudeSessionFile> {
    if (home.empty() && claudecode::configDirSetting().empty()) return std::nullopt;
    // Claude Code starts this server itself: the claude process is the
    // parent, or above it when a wrapper script did not exec.
    auto nearest = claudecode::nearestCurrentSessionFile(home, static_cast<long>(::getppid()), kClaudeLevels);
    if (!nearest) return std::nullopt;
    return std::move(nearest->file);
  };
  sessionIDOvr = base::TrimSpace(base::Getenv("CLAUDE_CODE_SESSION_ID"));
  debug = base::Getenv("VOSTREL_TAIL_DEBUG") == "1";
  stuck = envMillis("VOSTREL_WORK_STUCK_MS", stuck);
  speculativeStuck = envMillis("VOSTREL_WORK_SPECULATIVE_STUCK_MS", speculativeStuck);
  driftLines = envCount("VOSTREL_WORK_DRIFT_LINES", driftLines);
  rescanCap = envCount("VOSTREL_RESCAN_CAP_BYTES", rescanCap);
}

turnEventTail::~turnEventTail() {
  tasks_.reset();
  closeFile();
}

void turnEventTail::start() {
  {
    std::lock_guard g(mu_);
    if (started_) return;
    started_ = true;
    tasks_.emplace(root_, tlog);
  }
  tasks_->Spawn("turn_event_tail", [this](const base::Context& ctx) { loop(ctx); });
}

Clock::time_point turnEventTail::clock() const { return base::steadyNow(); }

void logGuardedFailure(std::string_view what, const char* cause, bool step) {
  if (cause == nullptr) {
    tlog.Printf("turn_event_tail: {} failed", what);
  } else {
    tlog.Printf("turn_event_tail: {}{}: {}", what, step ? "" : " failed", base::LogValue(cause));
  }
}

void turnEventTail::loop(base::Context ctx) {
  auto w = base::FileWatcher::Create();
  if (w) {
    watcher_ = std::move(*w);
  } else {
    tlog.Printf("turn_event_tail: file watcher setup failed: {} — polling only", w.error().What());
  }
  // Cancellation reaches the wait through a pipe.
  int wake[2] = {-1, -1};
#ifdef __linux__
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
#else
  if (::pipe(wake) == 0) {
    for (int fd : wake) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  } else {
    wake[0] = wake[1] = -1;
  }
#endif
  auto reg = ctx.OnCancel([fd = wake[1]] {
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, "x", 1);
    }
  });

  // Tickers: a tick missed while the loop was busy is not made up.
  auto advance = [](Clock::time_point& next, Clock::duration period, Clock::time_point t) {
    next += period;
    if (next <= t) next = t + period;
  };
  // A step of the loop that fails is logged, always, and the loop goes on.
  auto step = [](const char* what, auto&& fn) { guarded(what, true, fn, true); };

  Clock::time_point t = Clock::now();
  Clock::time_point nextPoll = t + drainPoll;
  Clock::time_point nextResolve = t + resolveEvery;
  Clock::time_point nextLook = t + transcriptLook;
  step("resolve", [&] { resolveAndWatch(); });
  while (!ctx.Done()) {
    // Without an open file there is nothing to poll: sleep until the next
    // look for the transcript.
    t = Clock::now();
    Clock::time_point due = fd_ >= 0 ? std::min(nextPoll, nextResolve) : nextResolve;
    if (awaitingTranscript()) due = std::min(due, nextLook);
    // The worker summary's flush, on the tail's own clock.
    std::optional<Clock::time_point> flushAt;
    step("worker summary", [&] { flushAt = flushWorkerIfDue(); });
    if (flushAt) due = std::min(due, t + std::max(Clock::duration::zero(), *flushAt - clock()));
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(due - t).count();
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {watcher_ ? watcher_->Fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(waitMs, 0, INT_MAX)));
    if (ctx.Done()) break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      watcher_->Drain();
      step("read", [&] { drainAppends(); });
    }
    t = Clock::now();
    if (t >= nextPoll) {
      advance(nextPoll, drainPoll, t);
      step("read", [&] { drainAppends(); });
    }
    if (awaitingTranscript() && t >= nextLook) {
      advance(nextLook, transcriptLook, t);
      step("resolve", [&] { lookForNamedTranscript(); });
    }
    if (t >= nextResolve) {
      advance(nextResolve, resolveEvery, t);
      step("resolve", [&] {
        resolveAndWatch();
        sweepBackground();
      });
    }
  }
  reg.Release();
  step("teardown", [&] { teardown(); });
  watcher_.reset();
  for (int fd : wake) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<Clock::time_point> turnEventTail::flushWorkerIfDue() {
  auto at = sink->workerFlushDue();
  if (!at || clock() < *at) return at;
  sink->flushWorker(resolvedSessionID());
  return sink->workerFlushDue();
}

void turnEventTail::teardown() {
  // A summary still waiting goes out now.
  sink->flushWorker(resolvedSessionID());
  closeFile();
}

void turnEventTail::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

turnEventTail::sessionAnswer turnEventTail::askClaude() {
  std::optional<claudecode::ClaudeSessionFile> file;
  guarded("session file", debug, [&] {
    if (claudeSession) file = claudeSession();
  });
  const Clock::time_point now = clock();
  if (file) {
    trusted_ = file;
    trustedAt_ = now;
    if (!file->sessionId.empty()) namedID_ = file->sessionId;
    return {std::move(file), true};
  }
  // Claude Code rewrites the file whole, and /proc may fail a read for a
  // moment: one look that finds nothing to trust is no verdict.
  if (trusted_ && now - trustedAt_ <= sessionGrace) return {trusted_, false};
  return {};
}

std::string turnEventTail::followedID(const sessionAnswer& answer) {
  // Claude Code names the session it writes: after /clear a new one, in a
  // new transcript, while this server runs on. A look that cannot read the
  // file never sends the tail back to an earlier session.
  if (answer.file && !answer.file->sessionId.empty()) return answer.file->sessionId;
  if (!namedID_.empty()) return namedID_;
  return sessionIDOvr;
}

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names of the transcripts in dir, sorted; empty when it cannot be read.
std::vector<std::string> transcriptNames(const std::string& dir) {
  std::vector<std::string> names = claudecode::listFolder(dir);
  std::erase_if(names, [](const std::string& name) { return name.size() <= 6 || !base::HasSuffix(name, ".jsonl"); });
  return names;
}

}  // namespace

std::string turnEventTail::projectFolder() const {
  // Claude Code names the folder after its working directory as the system
  // reports it: with symbolic links resolved.
  return base::JoinPath(projectsRoot, claudecode::ProjectFolderName(claudecode::ResolvedPath(projectDir)));
}

std::string turnEventTail::tryResolveJsonl() { return resolveFor(followedID(askClaude())); }

std::string turnEventTail::transcriptOf(const std::string& id) {
  // A session's transcript stays in the folder it was found in: only that
  // file is looked at again (after the project's own), and projects/ is
  // searched once per session, however many folders it holds. A file gone
  // from there, or a new session (/clear), is searched for anew.
  // (foundID_ holds only an id FindTranscript took.)
  if (!foundID_.empty() && id == foundID_) {
    if (std::string path = base::JoinPath(projectFolder(), id + ".jsonl"); isRegularFile(path)) return path;
    if (isRegularFile(foundPath_)) return foundPath_;
  }
  // The session's id names its transcript wherever Claude Code put it: its
  // working directory may not be the one this server was given.
  std::string path = claudecode::FindTranscript(projectsRoot, id, projectFolder());
  foundID_ = path.empty() ? "" : id;
  foundPath_ = path;
  return path;
}

std::string turnEventTail::resolveFor(const std::string& id) {
  if (!id.empty()) return transcriptOf(id);
  std::string dir = projectFolder();
  if (!base::IsDir(dir)) return "";
  std::vector<std::string> names = transcriptNames(dir);
  std::string best;
  std::pair<std::int64_t, std::int64_t> bestTime{};
  for (const auto& name : names) {
    std::string path = base::JoinPath(dir, name);
    struct stat st {};
    // Only regular files: opening a pipe or a device would hang or never end.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mt = modTime(st);
    if (best.empty() || mt > bestTime) {
      best = path;
      bestTime = mt;
    }
  }
  return best;
}

void turnEventTail::resolveAndWatch() {
  std::string token;
  guarded("token source", debug, [&] { token = getToken ? getToken() : ""; });
  if (token.empty()) return;
  // Which transcripts exist now, so that the next look knows a new one.
  const std::string folder = projectFolder();
  auto names = transcriptNames(folder);
  std::set<std::string> present(names.begin(), names.end());
  const sessionAnswer answer = askClaude();
  const std::string id = followedID(answer);
  std::string path = resolveFor(id);
  // New since the last look: a name the project's folder did not hold, or
  // the named session's transcript, then nowhere to be found.
  bool fresh = lookedOnce_ && !path.empty() &&
               (base::DirName(path) == folder ? namesAtLastLook_.count(base::BaseName(path)) == 0 : absentID_ == id);
  namesAtLastLook_ = std::move(present);
  lookedOnce_ = true;
  absentID_ = path.empty() ? id : "";
  noteMissingTranscript(path.empty() ? id : "", answer);
  if (path.empty()) return;
  if (path == currentPath_ && !replacedUnderUs(path)) return;
  if (debug) tlog.Printf("turn_event_tail: swap to {}", base::LogValue(path));
  swapJsonl(path, fresh);
}

void turnEventTail::noteMissingTranscript(const std::string& id, const sessionAnswer& answer) {
  // Claude Code writes a session's transcript with its first prompt (or at
  // /clear): until then there is nothing to find, only to wait for.
  awaitedPath_ = claudecode::ValidSessionID(id) ? base::JoinPath(projectFolder(), id + ".jsonl") : "";
  awaiting_ = !awaitedPath_.empty();
  if (id.empty() || id != namedID_) {
    missingID_.clear();
    missingSince_.reset();
    return;
  }
  if (id != missingID_) {
    missingID_ = id;
    missingSince_.reset();
  }
  // A session that sits idle has written nothing yet; one in a turn has.
  std::string status = answer.status();
  if (!missingSince_ && !status.empty() && status != "idle") missingSince_ = clock();
  if (!missingSince_ || clock() - *missingSince_ < missingTranscript || reportedMissing_.count(id) > 0) return;
  // Once per session; /clear makes a new one, so the record stays small.
  if (reportedMissing_.size() >= 64) reportedMissing_.clear();
  reportedMissing_.insert(id);
  tlog.Printf("turn_event_tail: no transcript of session {} after {}: looked for {} and in every folder of {}",
              base::LogValue(id), base::FormatDuration(missingTranscript), base::LogValue(awaitedPath_),
              base::LogValue(projectsRoot));
}

void turnEventTail::lookForNamedTranscript() {
  if (awaitedPath_.empty() || !isRegularFile(awaitedPath_)) return;
  resolveAndWatch();
}

bool turnEventTail::replacedUnderUs(const std::string& path) const {
  // A transcript moved away and written anew under the same name: the open
  // descriptor still reads the old file, which will never grow again.
  struct stat open {}, named {};
  if (fd_ < 0 || ::fstat(fd_, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

void turnEventTail::swapJsonl(const std::string& path, bool fresh) {
  if (watcher_ && !currentPath_.empty()) watcher_->Remove(currentPath_);
  closeFile();
  currentPath_ = path;
  std::string name = base::BaseName(path);
  std::string newID = name.substr(0, name.size() - std::min<std::size_t>(name.size(), 6));

  std::string oldID = resolvedSessionID();
  const bool closeOld = !oldID.empty() && oldID != newID && isActiveWork(liveWorkState()) && onSessionSwap;
  setSessionID(newID);

  // Per-file state starts afresh.
  offset_ = 0;
  partial_.clear();
  partial_.shrink_to_fit();
  scanned_ = 0;
  skippingLine_ = false;
  currentTurn_.clear();
  nextSeq_ = 0;
  parseErrLog_ = false;
  receipts_.forget();
  background_.forget();
  setWorkInternal("");
  {
    std::lock_guard g(mu_);
    turnOpen_ = false;
  }
  unrecognized_ = 0;
  driftAlarmed_ = false;
  look_ = silenceLook{};
  stuckBySilence_ = false;
  sink->fileSwitched();
  // Told once the tail reads as the new session: a heartbeat taken from
  // here on speaks of the new session, never of the old one at work after
  // its closing beat.
  if (closeOld) guarded("session swap", debug, [&] { onSessionSwap(oldID); });

  // Never block on a pipe that happens to carry the name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    tlog.Printf("turn_event_tail: open {} failed: {}", base::LogValue(path), std::strerror(errno));
    currentPath_.clear();
    return;
  }
  fd_ = fd;
  // Watched before the replay, so that nothing written meanwhile waits for the poll.
  if (watcher_) {
    if (auto s = watcher_->Add(path); !s && debug) {
      tlog.Printf("turn_event_tail: watch {} failed: {} (poll covers it)", base::LogValue(path),
                  base::LogValue(s.error().What()));
    }
  }
  // A file that came into being since the last look holds only what was
  // written since: a session's first turn, read as it happens, even when it
  // is over before the tail finds the file.
  if (fresh) return;
  rescanTail(static_cast<std::int64_t>(st.st_size));
}

void turnEventTail::rescanTail(std::int64_t size) {
  if (size <= 0 || fd_ < 0 || rescanCap <= 0) {
    offset_ = size;
    return;
  }
  std::int64_t start = size > rescanCap ? size - rescanCap : 0;
  std::string window(static_cast<std::size_t>(size - start), '\0');
  ssize_t n = readAt(fd_, window.data(), window.size(), start);
  if (n <= 0) {
    offset_ = size;
    return;
  }
  bytesRead_ += static_cast<std::uint64_t>(n);
  window.resize(static_cast<std::size_t>(n));
  auto last = window.rfind('\n');
  if (last == std::string::npos) {
    offset_ = size;
    return;
  }
  std::string_view rest(window.data(), last + 1);
  // The window's first line may have been cut: it is never replayed.
  if (start > 0) rest.remove_prefix(rest.find('\n') + 1);

  replaying_ = true;
  // Other threads go on seeing the state from before the replay until it is
  // over: it passes through turns long gone, and a heartbeat taken meanwhile
  // (while Claude Code's file is read, say) would report one as under way.
  showStateBeforeReplay(true);
  struct replayEnd {
    turnEventTail& t;
    ~replayEnd() {
      t.replaying_ = false;
      t.showStateBeforeReplay(false);
    }
  } end{*this};
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = base::TrimSpaceView(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.size() <= maxLine) guarded("line handling", debug, [&] { replayLine(line); });
  }
  // A replay that ends inside a turn may end in one that an earlier Claude
  // Code process left open (a restart, a crash): no record will close it.
  // Claude Code says whether a turn is under way.
  if (turnInFlight()) {
    const sessionAnswer answer = askClaude();
    std::string status = answer.status();
    look_ = silenceLook{lastFrameAt_, true, clock(), status, std::nullopt};
    if (status == "idle" || status == "shell") {
      closeEndedTurn(status);
    } else if (writtenBeforeStart(answer)) {
      // A resumed Claude Code writes nothing until its next prompt, and its
      // file has no status for its first moments: a transcript last written
      // before this process started ends in a turn nobody is running. Left
      // open, it would read as thinking until a look at the file, after the
      // lease may already have said idle.
      closeEndedTurn("idle");
    }
  }
  replaying_ = false;
  showStateBeforeReplay(false);

  offset_ = start + static_cast<std::int64_t>(last) + 1;
  partial_.clear();
  scanned_ = 0;
  skippingLine_ = false;
  std::string state = liveWorkState();
  if (!state.empty() && onWorkState) guarded("work-state callback", debug, [&] { onWorkState(state); });
}

bool turnEventTail::writtenBeforeStart(const sessionAnswer& answer) const {
  if (!answer.fresh || !answer.file || !answer.file->startedAt || fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  auto [sec, nsec] = modTime(st);
  return sec * 1000 + nsec / 1000000 < *answer.file->startedAt;
}

void turnEventTail::drainAppends() {
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    closeFile();
    currentPath_.clear();
    return;
  }
  readAppends(static_cast<std::int64_t>(st.st_size));
  // Lines read first: a turn whose records just arrived is not silent.
  noticeHold hold(*this);
  checkSilentTurn();
}

void turnEventTail::readAppends(std::int64_t size) {
  if (size == offset_) return;
  if (size < offset_) {
    // Truncated or rewritten: read it again from the start, live.
    offset_ = 0;
    partial_.clear();
    scanned_ = 0;
    skippingLine_ = false;
  }
  auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset_, static_cast<std::int64_t>(readChunk)));
  std::size_t had = partial_.size();
  partial_.resize(had + want);
  ssize_t n = readAt(fd_, partial_.data() + had, want, offset_);
  if (n <= 0) {
    int e = errno;
    partial_.resize(had);
    if (n < 0) tlog.Printf("turn_event_tail: read failed: {}", std::strerror(e));
    return;
  }
  partial_.resize(had + static_cast<std::size_t>(n));
  offset_ += n;
  bytesRead_ += static_cast<std::uint64_t>(n);
  consumeLines();
}

void turnEventTail::closeEndedTurn(std::string_view status) {
  currentTurn_.clear();
  nextSeq_ = 0;
  fireTurnBoundary(false, status == "shell" ? std::string_view("background") : closeWorkValue());
}

void turnEventTail::checkSilentTurn() {
  if (!turnInFlight()) return;
  const Clock::time_point now = clock();
  const Clock::duration silence = now - lastFrameAt_;
  // A frame since the last look: what the file said then is over.
  if (look_.frameAt != lastFrameAt_) {
    look_ = silenceLook{};
    look_.frameAt = lastFrameAt_;
    stuckBySilence_ = false;
  }
  Clock::duration threshold = stuck;
  if (!turnConfirmed_ && speculativeStuck > Clock::duration::zero() && speculativeStuck < stuck) {
    threshold = speculativeStuck;
  }
  // Claude Code is asked before a silence limit could call the turn stuck or
  // over, whichever limit comes first.
  Clock::duration firstLook = sessionLook;
  for (Clock::duration limit : {threshold, Clock::duration(staleClose)}) {
    if (limit > Clock::duration::zero() && limit < firstLook) firstLook = limit;
  }
  if (sessionLook > Clock::duration::zero() && silence >= firstLook) {
    Clock::duration every = look_.endedSince ? idleConfirm : sessionLook;
    if (!look_.looked || now - look_.lookedAt >= every) {
      look_.looked = true;
      look_.lookedAt = now;
      const sessionAnswer answer = askClaude();
      look_.status = answer.status();
      if (answer.file && !answer.fresh) {
        // A missed look: the last trusted status stands, but a turn's end
        // takes two looks that read the file and agree.
      } else if (look_.status != "idle" && look_.status != "shell") {
        look_.endedSince.reset();
      } else if (!look_.endedSince) {
        look_.endedSince = now;
      } else if (now - *look_.endedSince >= idleConfirm) {
        // The turn ended without a record: an Escape before anything was
        // written, or a turn an earlier process left open.
        closeEndedTurn(look_.status);
        return;
      }
    }
  }
  // Still in its turn (streaming, thinking, running a tool, waiting on the
  // user): no silence limit applies, up to a generous bound, and a stuck
  // mark the limits gave while the file could not be read is taken back.
  if ((look_.status == "busy" || look_.status == "waiting") && silence <= busyTrust) {
    if (stuckBySilence_ && liveWorkState() == "stuck") setWork(stateBeforeStuck_);
    stuckBySilence_ = false;
    return;
  }
  // Over, waiting for the second look.
  if (look_.endedSince) return;

  // No word from Claude Code: an open turn that went silent is closed when
  // stale, else marked stuck.
  if (staleClose > Clock::duration::zero() && silence > staleClose) {
    currentTurn_.clear();
    nextSeq_ = 0;
    fireTurnBoundary(false, "stuck");
  }
  if (turnInFlight() && threshold > Clock::duration::zero() && silence > threshold) {
    if (std::string state = liveWorkState(); state != "stuck") {
      stuckBySilence_ = true;
      stateBeforeStuck_ = state.empty() ? "thinking" : state;
    }
    setWork("stuck");
  }
}

void turnEventTail::consumeLines() {
  std::size_t start = 0;
  bool large = false;  // a large line went through: its memory can go back
  for (;;) {
    auto nl = partial_.find('\n', scanned_);
    if (nl == std::string::npos) break;
    std::string_view line = base::TrimSpaceView(std::string_view(partial_).substr(start, nl - start));
    if (skippingLine_ || line.size() > maxLine) {
      // A line too long to keep counts as unreadable.
      skippingLine_ = false;
      large = true;
      noteParseError();
      noteUnrecognizedLine();
    } else if (!line.empty()) {
      // A consumer that fails on one line must not stop the lines after it,
      // nor have them read twice.
      guarded("line handling", debug, [&] { handleLine(line); });
      large = large || line.size() >= releaseAfter;
    }
    start = nl + 1;
    scanned_ = start;
  }
  if (start > 0) partial_.erase(0, start);
  scanned_ = partial_.size();
  if (skippingLine_ || partial_.size() > maxLine) {
    large = large || !skippingLine_;
    skippingLine_ = true;
    partial_.clear();
    scanned_ = 0;
  }
  // A burst of backlog or one huge line must not pin its buffer for good.
  if (partial_.capacity() > (std::size_t{1} << 20) && partial_.size() < partial_.capacity() / 4) {
    partial_.shrink_to_fit();
  }
  if (large && releaseFreeMemory) releaseFreeMemory();
}

// --- Shared state.

std::string turnEventTail::resolvedSessionID() const {
  std::lock_guard g(mu_);
  return sessionID_;
}

std::string turnEventTail::currentWorkState() const {
  std::lock_guard g(mu_);
  return beforeReplay_ ? beforeReplay_->workState : workState_;
}

std::string turnEventTail::currentWorkReason() const {
  std::lock_guard g(mu_);
  return beforeReplay_ ? beforeReplay_->workReason : workReason_;
}

bool turnEventTail::isTurnOpen() const {
  std::lock_guard g(mu_);
  return beforeReplay_ ? beforeReplay_->turnOpen : turnOpen_;
}

std::string turnEventTail::liveWorkState() const {
  std::lock_guard g(mu_);
  return workState_;
}

bool turnEventTail::liveTurnOpen() const {
  std::lock_guard g(mu_);
  return turnOpen_;
}

void turnEventTail::showStateBeforeReplay(bool hold) {
  std::lock_guard g(mu_);
  if (hold) {
    beforeReplay_ = shownState{workState_, workReason_, turnOpen_};
  } else {
    beforeReplay_.reset();
  }
}

void turnEventTail::setSessionID(std::string id) {
  std::lock_guard g(mu_);
  sessionID_ = std::move(id);
}

}  // namespace vostrel::proxy::tail
