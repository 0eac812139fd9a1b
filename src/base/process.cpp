#include "base/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace vostrel::base {

namespace {

bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

Status makePipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
#else
  if (::pipe(fds) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Every child that has not exited yet, by pid (which is also its process
// group), so that a program can kill them all before it ends. A pid leaves
// the set before it is reaped, so a group id is never signalled after the
// system could have given it to another process.
struct Children {
  std::mutex mu;
  std::condition_variable emptied;
  std::set<pid_t> live;
  bool stopped = false;
};

Children& children() {
  static auto* c = new Children();  // never destroyed: waiters may outlive main
  return *c;
}

void killGroup(pid_t pid) {
  auto& c = children();
  std::lock_guard<std::mutex> g(c.mu);
  if (c.live.contains(pid)) ::kill(-pid, SIGKILL);
}

// Reaps pid, taking it out of the live set first.
int reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    auto& c = children();
    std::lock_guard<std::mutex> g(c.mu);
    c.live.erase(pid);
    if (c.live.empty()) c.emptied.notify_all();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void StopChildren(std::chrono::milliseconds wait) {
  auto& c = children();
  std::unique_lock<std::mutex> l(c.mu);
  c.stopped = true;
  for (pid_t pid : c.live) ::kill(-pid, SIGKILL);
  c.emptied.wait_for(l, wait, [&] { return c.live.empty(); });
}

Result<std::string> LookPathIn(const std::string& name, const std::string& pathValue) {
  if (name.empty()) return Fail(Error("exec: no command"));
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Fail(Errorf("exec: {}: not an executable file", Quote(name)));
  }
  for (auto& dir : Split(pathValue, ':')) {
    std::string d = dir.empty() ? "." : dir;
    std::string p = d + "/" + name;
    if (isExecutable(p)) return p;
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<std::string> LookPath(const std::string& name) { return LookPathIn(name, Getenv("PATH")); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void SetEnv(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  std::string prefix = key + "=";
  for (auto& e : env) {
    if (HasPrefix(e, prefix)) {
      e = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

std::optional<std::string> GetEnv(const std::vector<std::string>& env, const std::string& key) {
  std::string prefix = key + "=";
  for (auto& e : env) {
    if (HasPrefix(e, prefix)) return e.substr(prefix.size());
  }
  return std::nullopt;
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail(Error("exec: no command"));
  for (auto& a : spec.argv) {
    if (a.find('\0') != std::string::npos) return Fail(Error(ErrNulInArgument));
  }
  if (auto e = ctx.Err()) return Fail(*e);

  std::vector<std::string> env = spec.env ? *spec.env : Environ();
  std::string pathValue = GetEnv(env, "PATH").value_or(Getenv("PATH"));
  auto prog = LookPathIn(spec.argv[0], pathValue);
  if (!prog) return Fail(prog.error());

  int outPipe[2], errPipe[2] = {-1, -1};
  if (auto s = makePipe(outPipe); !s) return Fail(s.error());
  Fd outR{outPipe[0]}, outW{outPipe[1]}, errR, errW;
  if (!spec.mergeOutput) {
    if (auto s = makePipe(errPipe); !s) return Fail(s.error());
    errR.fd = errPipe[0];
    errW.fd = errPipe[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, spec.mergeOutput ? outW.fd : errW.fd, 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The child gets fds 0-2 and nothing else, whatever a library left open
  // without close-on-exec: a stream socket held by a child (or by a server
  // it starts, such as tmux's) would outlive our own close of it.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#else
#error "no way to start a child with only fds 0-2 on this platform"
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  bool stopped = false;
  {
    // Started and recorded under one lock, so that StopChildren never
    // misses a child that is just starting.
    auto& c = children();
    std::lock_guard<std::mutex> g(c.mu);
    stopped = c.stopped;
    if (!stopped) {
      rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), envp.data());
      if (rc == 0) c.live.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (stopped) return Fail(Error(ErrCanceled));
  if (rc != 0) {
    std::string what = spec.dir.empty() || rc != ENOENT || PathExists(spec.dir)
                           ? std::strerror(rc)
                           : fmt::format("chdir {}: {}", spec.dir, std::strerror(rc));
    return Fail(Errorf("fork/exec {}: {}", *prog, what));
  }
  outW.reset();
  errW.reset();

  // A waiter thread reaps the child and wakes the read loop through a pipe,
  // so output draining never depends on the pipes closing (a grandchild may
  // hold them open for ever).
  int wakePipe[2];
  if (auto s = makePipe(wakePipe); !s) {
    killGroup(pid);
    reap(pid);
    return Fail(s.error());
  }
  Fd wakeR{wakePipe[0]};
  int status = 0;
  std::thread waiter([pid, &status, w = wakePipe[1]] {
    status = reap(pid);
    char c = 1;
    (void)!::write(w, &c, 1);
    ::close(w);
  });
  auto killReg = ctx.OnCancel([pid] { killGroup(pid); });

  ProcessResult res;
  // The last outputCap bytes are kept: a command's error comes at its end.
  auto drain = [&](Fd& fd, std::string& into) {
    char buf[65536];
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      if (spec.outputCap == 0) return;
      into.append(buf, static_cast<std::size_t>(n));
      // Cut back only once twice the cap is held, so that each byte is moved
      // a bounded number of times.
      if (into.size() >= 2 * spec.outputCap) into.erase(0, into.size() - spec.outputCap);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  };
  bool exited = false;
  std::optional<SteadyClock::time_point> drainUntil;
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd pfds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, wakeIdx = -1;
    if (outR.fd >= 0) { outIdx = n; pfds[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { errIdx = n; pfds[n++] = {errR.fd, POLLIN, 0}; }
    if (!exited) { wakeIdx = n; pfds[n++] = {wakeR.fd, POLLIN, 0}; }
    int timeout = -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - SteadyClock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count()) + 1;
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    if (outIdx >= 0 && pfds[outIdx].revents) drain(outR, res.out);
    if (errIdx >= 0 && pfds[errIdx].revents) drain(errR, res.err);
    if (wakeIdx >= 0 && pfds[wakeIdx].revents) {
      exited = true;
      drainUntil = SteadyClock::now() + (ctx.Done() ? std::chrono::milliseconds(0) : spec.drainGrace);
    }
  }
  waiter.join();
  killReg.Release();
  for (auto* s : {&res.out, &res.err}) {
    if (s->size() > spec.outputCap) s->erase(0, s->size() - spec.outputCap);
  }

  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else {
    res.exitCode = -1;
  }
  return res;
}

}  // namespace vostrel::base
