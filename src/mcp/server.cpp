#include "mcp/server.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/memory.h"
#include "mcp/jsonrpc.h"

namespace vostrel::mcp {

bool IsSupportedProtocolVersion(std::string_view v) {
  return std::ranges::find(kSupportedProtocolVersions, v) != std::end(kSupportedProtocolVersions);
}

Json TextResult(std::string_view text, bool isError) {
  Json r = Json::object();
  r["content"] = Json::array({Json{{"type", "text"}, {"text", std::string(text)}}});
  if (isError) r["isError"] = true;
  return r;
}

namespace {

// How long the input may take to end after the output failed: a client that
// exits closes both pipes, one a moment after the other.
constexpr int kInputGraceMs = 200;

// The only protocol revision whose clients may send batches.
constexpr std::string_view kBatchRevision = "2025-03-26";

struct ToolSet {
  std::vector<Json> definitions;  // in listing order
  std::unordered_map<std::string, ToolHandler> handlers;
};

// The answers to one batch, written as one array once every request in it
// has been answered (nothing at all when none needs an answer).
struct Batch {
  std::mutex mu;
  std::vector<std::string> answers;  // each one message's compact text
  int open = 1;  // answers still to come, plus the reader's hold while it reads the batch
};

// One tool call, from its arrival until its answer.
struct Call {
  std::string idKey;  // the request id as compact JSON
  Json id;
  Json params;
  ToolHandler handler;
  base::Context ctx;
  std::shared_ptr<Batch> batch;  // null outside a batch
  bool clientCancelled = false;
};
using CallList = std::list<Call>;

// A thread that runs calls. Started for a call when no worker is idle, it
// then stays for the next ones: it takes waiting calls while there are any,
// else waits idle until one is handed to it or the server stops.
struct Worker {
  std::thread thread;
  std::optional<CallList::iterator> next;  // a call handed to this idle worker
  std::condition_variable wake;            // next was set, or the server is stopping
};

// A pipe that becomes readable, for good, once something asks the serve loop
// and the writer to look up: the context ended or the writer failed.
class Alarm {
 public:
  base::Status Open() {
    int fds[2];
    if (::pipe(fds) != 0) return base::Fail(base::Errorf("mcp server: pipe: {}", std::strerror(errno)));
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    r_ = fds[0];
    w_ = fds[1];
    return {};
  }
  ~Alarm() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
  }
  void Ring() {
    char c = 1;
    // One byte is enough: nobody reads it, so the pipe stays readable.
    while (::write(w_, &c, 1) < 0 && errno == EINTR) {
    }
  }
  int Fd() const { return r_; }

 private:
  int r_ = -1;
  int w_ = -1;
};

// After the output failed: whether the client closed the input as well. What
// it left unread there is of no use any more and is dropped.
bool inputEnds(int fd) {
  char buf[64 * 1024];
  int waitMs = kInputGraceMs;
  for (std::size_t dropped = 0; dropped < (std::size_t{1} << 20);) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    dropped += static_cast<std::size_t>(r);
    waitMs = 0;
  }
  return false;
}

}  // namespace

std::size_t maxMessageBytes = std::size_t{4} << 20;
std::size_t maxRunningCalls = 16;
std::size_t maxWaitingCalls = 64;
std::size_t maxUnreadOutput = std::size_t{16} << 20;
std::size_t releaseAfterBytes = std::size_t{1} << 20;
std::chrono::milliseconds releaseIdle{2000};
std::function<void()> releaseFreeMemory = base::ReleaseFreeMemory;

struct Server::State {
  ServerOptions opts;
  std::vector<AfterInitializeHook> hooks;

  std::mutex toolsMu;
  std::shared_ptr<const ToolSet> tools = std::make_shared<ToolSet>();

  // Output side. Lines are written in the order they are queued, by one
  // thread at a time: the thread that queues a line onto an idle output
  // writes it itself as far as the output takes it without waiting; what is
  // left, and whatever is queued meanwhile, the writer thread writes.
  std::mutex outMu;
  std::condition_variable outCv;   // the writer waits here for lines
  std::condition_variable roomCv;  // the reader waits here for the client to catch up
  std::deque<std::string> queue;   // complete lines, newline included
  std::size_t headWritten = 0;     // bytes of queue.front() already written
  std::size_t queuedBytes = 0;
  bool writing = false;            // a thread is writing queue.front()
  // When set, the writer hands free memory back at this time unless more
  // output came first (a large answer was written).
  std::optional<std::chrono::steady_clock::time_point> releaseAt;
  int outFd = -1;                  // while serving
  bool outNonBlocking = false;     // outFd takes writes that return instead of waiting
  Alarm* alarm = nullptr;          // while serving
  bool initialized = false;       // the client's initialize has been handled
  bool holding = false;           // an initialize response is not queued yet
  std::vector<std::string> held;  // notifications waiting for that response
  std::string revision;           // the protocol revision agreed at initialize
  bool writerDrainAndStop = false;
  bool writerAbandon = false;
  std::optional<base::Error> writeErr;

  // Calls: every one from arrival to answer; those not started yet also in
  // `waiting`, in arrival order.
  std::mutex callsMu;
  std::condition_variable callsCv;  // a waiting call was taken up
  CallList calls;
  std::deque<CallList::iterator> waiting;
  std::list<Worker> workers;
  std::vector<Worker*> idle;  // workers waiting for a call
  std::size_t running = 0;    // calls handed to a worker and not yet answered
  bool stopping = false;  // Serve is ending: waiting calls are answered without running

  void pushLocked(std::string line) {
    queuedBytes += line.size();
    queue.push_back(std::move(line));
  }
  // Queues lines and writes them at once if the output is idle.
  void enqueue(std::string line) {
    std::unique_lock lk(outMu);
    pushLocked(std::move(line));
    flushLocked(lk);
  }
  void flushLocked(std::unique_lock<std::mutex>& lk);
  // An answer's compact text: written at once, or kept for its batch's array.
  void deliver(const std::shared_ptr<Batch>& batch, std::string message) {
    if (!batch) {
      message.push_back('\n');
      enqueue(std::move(message));
      return;
    }
    std::lock_guard g(batch->mu);
    batch->answers.push_back(std::move(message));
  }
  void deliver(const std::shared_ptr<Batch>& batch, const Json& message) { deliver(batch, base::DumpJson(message)); }
  // The end of one open part of a batch, with its answer if it has one.
  void settle(const std::shared_ptr<Batch>& batch, std::optional<std::string> message) {
    if (!batch) {
      if (message) deliver(nullptr, std::move(*message));
      return;
    }
    std::string line;
    {
      std::lock_guard g(batch->mu);
      if (message) batch->answers.push_back(std::move(*message));
      if (--batch->open > 0 || batch->answers.empty()) return;
      line.push_back('[');
      for (std::size_t i = 0; i < batch->answers.size(); ++i) {
        if (i > 0) line.push_back(',');
        line.append(batch->answers[i]);
      }
      line.append("]\n");
    }
    enqueue(std::move(line));
  }

  // Bookkeeping once queue.front() is written whole; under outMu.
  void poppedLocked() {
    std::size_t n = queue.front().size();
    queuedBytes -= n;
    queue.pop_front();
    headWritten = 0;
    if (n >= releaseAfterBytes) {
      releaseAt = std::chrono::steady_clock::now() + releaseIdle;
      outCv.notify_one();
    }
    roomCv.notify_all();
  }
  // Writes what the output takes of data without waiting; -1 on failure.
  ssize_t writeNow(std::string_view data);
  void writerLoop();
  void writeFailed(base::Error err);
  void dispatchLine(const base::Context& serveCtx, std::string_view line);
  void dispatchMessage(const base::Context& serveCtx, Json&& j, const std::shared_ptr<Batch>& batch);
  void handleRequest(const base::Context& serveCtx, Message& m, const std::shared_ptr<Batch>& batch);
  void handleInitialize(const base::Context& serveCtx, const Json& id, const Json& params);
  void handleToolCall(const base::Context& serveCtx, Message& m, const std::shared_ptr<Batch>& batch);
  void workerLoop(Worker& self, CallList::iterator first);
  void cancelCall(const Json& requestId);
};

Server::Server(ServerOptions opts) : st_(std::make_shared<State>()) { st_->opts = std::move(opts); }
Server::~Server() = default;

void Server::AddAfterInitialize(AfterInitializeHook hook) { st_->hooks.push_back(std::move(hook)); }

void Server::SetTools(std::vector<Tool> tools) {
  auto set = std::make_shared<ToolSet>();
  std::unordered_map<std::string, std::size_t> at;  // name -> index of the winning entry
  std::vector<Tool*> order;
  for (auto& t : tools) {
    std::string name;
    if (t.definition.is_object() && t.definition.contains("name") && t.definition["name"].is_string()) {
      name = t.definition["name"].get<std::string>();
    }
    if (name.empty()) continue;  // nothing could ever call it
    if (auto it = at.find(name); it != at.end()) order[it->second] = nullptr;
    at[name] = order.size();
    order.push_back(&t);
  }
  for (Tool* t : order) {
    if (t == nullptr) continue;
    set->handlers[t->definition["name"].get<std::string>()] = std::move(t->handler);
    set->definitions.push_back(std::move(t->definition));
  }
  {
    std::lock_guard g(st_->toolsMu);
    st_->tools = std::move(set);
  }
  if (st_->opts.toolsListChanged) Notify("notifications/tools/list_changed", Json());
}

bool Server::Notify(std::string method, Json params) {
  std::string line = NotificationLine(method, std::move(params));
  std::unique_lock lk(st_->outMu);
  if (!st_->initialized) return false;
  if (st_->holding) {
    st_->held.push_back(std::move(line));
    return true;
  }
  st_->pushLocked(std::move(line));
  st_->flushLocked(lk);
  return true;
}

void Server::State::writeFailed(base::Error err) {
  {
    std::lock_guard g(outMu);
    if (!writeErr) writeErr = std::move(err);
  }
  roomCv.notify_all();
  outCv.notify_all();
  alarm->Ring();
}

ssize_t Server::State::writeNow(std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t chunk = data.size() - off;
    if (!outNonBlocking) {
      // A descriptor that would block: poll says there is room for at
      // least the pipe's atomic size, and no more is written at once.
      pollfd p{outFd, POLLOUT, 0};
      int n = ::poll(&p, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) break;
      chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    }
    ssize_t w = ::write(outFd, data.data() + off, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      writeFailed(base::Errorf("mcp server: write output: {}", std::strerror(errno)));
      return -1;
    }
    off += static_cast<std::size_t>(w);
  }
  return static_cast<ssize_t>(off);
}

void Server::State::flushLocked(std::unique_lock<std::mutex>& lk) {
  if (writing || writerAbandon || writeErr || outFd < 0) {
    outCv.notify_one();
    return;
  }
  writing = true;
  // Only what is queued now: what other threads queue meanwhile is the
  // writer's, so that a steady flow of notifications never keeps this
  // thread (often the one reading the input) writing.
  for (std::size_t n = queue.size(); n > 0 && !queue.empty(); --n) {
    std::string_view rest = std::string_view(queue.front()).substr(headWritten);
    lk.unlock();
    ssize_t w = writeNow(rest);
    lk.lock();
    if (w < 0) break;
    headWritten += static_cast<std::size_t>(w);
    if (headWritten < queue.front().size()) break;  // the output is full: the writer goes on
    poppedLocked();
  }
  writing = false;
  // The writer may have looked while this write went on and found nothing
  // it could take: what is left, or a stop waiting for the output to be
  // free, is its to see now.
  if (!queue.empty() || writerDrainAndStop) outCv.notify_one();
}

void Server::State::writerLoop() {
  std::unique_lock lk(outMu);
  for (;;) {
    auto work = [&] { return writerAbandon || writeErr || (!writing && (!queue.empty() || writerDrainAndStop)); };
    if (releaseAt && !work()) {
      if (!outCv.wait_until(lk, *releaseAt, work) && releaseAt && std::chrono::steady_clock::now() >= *releaseAt) {
        // Idle since the last large answer: its memory goes back.
        releaseAt.reset();
        lk.unlock();
        if (releaseFreeMemory) releaseFreeMemory();
        lk.lock();
      }
      continue;
    }
    outCv.wait(lk, [&] { return work() || releaseAt.has_value(); });
    if (!work()) continue;  // a release was armed
    if (writerAbandon || writeErr || queue.empty()) return;
    writing = true;
    std::string_view rest = std::string_view(queue.front()).substr(headWritten);
    lk.unlock();
    // Waits for room, and for nothing else than room or the alarm: a client
    // that stops reading can never keep a stop by signal waiting here.
    std::size_t done = 0;
    bool failed = false;
    while (done < rest.size()) {
      pollfd fds[2] = {{outFd, POLLOUT, 0}, {alarm->Fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeFailed(base::Errorf("mcp server: poll: {}", std::strerror(errno)));
        failed = true;
        break;
      }
      if (fds[1].revents != 0) {
        std::lock_guard g(outMu);
        if (writerAbandon || writeErr) {
          failed = true;
          break;
        }
      }
      if (fds[0].revents == 0) continue;
      ssize_t w = writeNow(rest.substr(done));
      if (w < 0) {
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    lk.lock();
    writing = false;
    if (failed) return;
    poppedLocked();
  }
}

namespace {

// Writes to the output return instead of waiting once it is set
// non-blocking, which a pipe or socket of our own allows. A terminal or a
// file is left as it is, and so is a pipe that standard error shares: a log
// line must never meet a full pipe that refuses it.
bool setNonBlocking(int fd, int& savedFlags) {
  if (fd == STDERR_FILENO) return false;
  struct stat out {};
  if (::fstat(fd, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) return false;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == out.st_dev && err.st_ino == out.st_ino) return false;
  savedFlags = ::fcntl(fd, F_GETFL);
  if (savedFlags < 0 || (savedFlags & O_NONBLOCK) != 0) return savedFlags >= 0;
  return ::fcntl(fd, F_SETFL, savedFlags | O_NONBLOCK) == 0;
}

}  // namespace

base::Status Server::Serve(const base::Context& ctx, int inFd, int outFd) {
  State& st = *st_;
  Alarm alarm;
  if (auto s = alarm.Open(); !s) return s;
  int savedFlags = 0;
  const bool nonBlocking = setNonBlocking(outFd, savedFlags);
  {
    std::lock_guard g(st.outMu);
    st.initialized = false;
    st.holding = false;
    st.held.clear();
    st.queue.clear();
    st.headWritten = 0;
    st.queuedBytes = 0;
    st.writing = false;
    st.outFd = outFd;
    st.outNonBlocking = nonBlocking;
    st.alarm = &alarm;
    st.revision.clear();
    st.writerDrainAndStop = false;
    st.writerAbandon = false;
    st.writeErr.reset();
    st.releaseAt.reset();
  }
  {
    std::lock_guard g(st.callsMu);
    st.stopping = false;
  }
  base::Context serveCtx = ctx.WithCancel();
  auto reg = ctx.OnCancel([&] {
    {
      std::lock_guard g(st.outMu);
      st.writerAbandon = true;
    }
    st.outCv.notify_all();
    alarm.Ring();
  });
  std::thread writer([&] { st.writerLoop(); });

  std::optional<base::Error> failure;
  bool inputEnded = false;
  std::string pending;     // input not yet split into lines
  std::size_t scanned = 0;  // how much of pending holds no newline
  bool skipping = false;   // the rest of a line over the cap is being dropped
  auto tooLong = [&] { st.deliver(nullptr, ErrorMessage(Json(), kParseError, "Parse error: message too long")); };
  char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {alarm.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = base::Errorf("mcp server: poll: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      if (auto e = ctx.Err()) {
        failure = base::Wrap(*e, "mcp server stopped");
      } else if (inputEnds(inFd)) {
        inputEnded = true;  // the client went away: an orderly end
      } else {
        std::lock_guard g(st.outMu);
        failure = st.writeErr.value_or(base::Error("mcp server: output failed"));
      }
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t r = ::read(inFd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = base::Errorf("mcp server: read input: {}", std::strerror(errno));
      break;
    }
    if (r == 0) {
      // End of input: an orderly stop. A last message without its newline
      // is still a message.
      inputEnded = true;
      if (!pending.empty() && !skipping) st.dispatchLine(serveCtx, pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(r));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      if (skipping) {
        skipping = false;
      } else if (nl - start > maxMessageBytes) {
        tooLong();
      } else {
        st.dispatchLine(serveCtx, std::string_view(pending).substr(start, nl - start));
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() > maxMessageBytes) {
      // Answered once, as soon as the line is known to be too long; the rest
      // of it is dropped as it comes.
      if (!skipping) tooLong();
      skipping = true;
      pending.clear();
      scanned = 0;
    }
    {
      // A client that does not read what it asked for gets nothing more read.
      std::unique_lock lk(st.outMu);
      serveCtx.Wait(lk, st.roomCv, [&] { return st.queuedBytes <= maxUnreadOutput || st.writeErr || st.writerAbandon; });
    }
  }

  // Stop: cancel running calls and wait for them, so that no handler outlives
  // the server's state; then let the writer finish. The flag comes first: the
  // calls' contexts are cancelled one after another, and a worker must not
  // start a waiting call whose turn is not yet cancelled.
  {
    std::lock_guard g(st.callsMu);
    st.stopping = true;
    for (auto& w : st.workers) w.wake.notify_one();
  }
  serveCtx.Cancel();
  {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(st.callsMu);
      for (auto& w : st.workers) threads.push_back(std::move(w.thread));
    }
    for (auto& t : threads) t.join();
    std::lock_guard g(st.callsMu);
    st.workers.clear();
    st.idle.clear();
  }
  {
    std::lock_guard g(st.outMu);
    st.writerDrainAndStop = true;
    st.initialized = false;
  }
  st.outCv.notify_all();
  writer.join();
  reg.Release();
  {
    std::lock_guard g(st.outMu);
    st.outFd = -1;
    st.alarm = nullptr;
  }
  if (nonBlocking) ::fcntl(outFd, F_SETFL, savedFlags);
  if (failure) return base::Fail(*failure);
  std::lock_guard g(st.outMu);
  // Once the input has ended nobody is left to read the answers.
  if (st.writeErr && !inputEnded) return base::Fail(*st.writeErr);
  return {};
}

void Server::State::dispatchLine(const base::Context& serveCtx, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  auto parsed = base::ParseJson(line);
  if (!parsed) {
    deliver(nullptr, ErrorMessage(Json(), kParseError, "Parse error"));
    return;
  }
  if (!parsed->is_array()) {
    dispatchMessage(serveCtx, std::move(*parsed), nullptr);
    return;
  }
  bool batches;
  {
    std::lock_guard g(outMu);
    batches = revision == kBatchRevision;
  }
  if (!batches || parsed->empty()) {
    deliver(nullptr, ErrorMessage(Json(), kInvalidRequest, "Invalid Request"));
    return;
  }
  auto batch = std::make_shared<Batch>();
  for (auto& member : *parsed) dispatchMessage(serveCtx, std::move(member), batch);
  settle(batch, std::nullopt);
}

void Server::State::dispatchMessage(const base::Context& serveCtx, Json&& j, const std::shared_ptr<Batch>& batch) {
  Message m = ClassifyMessage(std::move(j));
  switch (m.kind) {
    case Message::Kind::Invalid:
      deliver(batch, ErrorMessage(m.hasId ? std::move(m.id) : Json(), kInvalidRequest, "Invalid Request"));
      return;
    case Message::Kind::Response:
      return;  // an answer is never answered; this server asks nothing
    case Message::Kind::Notification:
      if (m.method == "notifications/cancelled" && m.params.is_object() && m.params.contains("requestId")) {
        cancelCall(m.params["requestId"]);
      }
      return;  // notifications/initialized and the rest need nothing
    case Message::Kind::Request:
      handleRequest(serveCtx, m, batch);
      return;
  }
}

void Server::State::handleRequest(const base::Context& serveCtx, Message& m, const std::shared_ptr<Batch>& batch) {
  if (m.method == "initialize") {
    if (batch) {
      deliver(batch, ErrorMessage(std::move(m.id), kInvalidRequest, "Invalid Request: initialize cannot be batched"));
      return;
    }
    handleInitialize(serveCtx, m.id, m.params);
  } else if (m.method == "ping") {
    deliver(batch, ResponseMessage(std::move(m.id), Json::object()));
  } else if (m.method == "tools/list") {
    std::shared_ptr<const ToolSet> set;
    {
      std::lock_guard g(toolsMu);
      set = tools;
    }
    Json result = Json::object();
    result["tools"] = Json(set->definitions);
    deliver(batch, ResponseMessage(std::move(m.id), std::move(result)));
  } else if (m.method == "tools/call") {
    handleToolCall(serveCtx, m, batch);
  } else {
    deliver(batch, ErrorMessage(std::move(m.id), kMethodNotFound, "Method not found"));
  }
}

void Server::State::handleInitialize(const base::Context& serveCtx, const Json& id, const Json& params) {
  if (!params.is_null() && !params.is_object()) {
    deliver(nullptr, ErrorMessage(id, kInvalidParams, "Invalid params"));
    return;
  }
  std::string version(kLatestProtocolVersion);
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    auto asked = params["protocolVersion"].get<std::string>();
    if (IsSupportedProtocolVersion(asked)) version = asked;
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  Json caps = Json::object();
  caps["tools"] = Json{{"listChanged", opts.toolsListChanged}};
  result["capabilities"] = std::move(caps);
  result["serverInfo"] = Json{{"name", opts.name}, {"version", opts.version}};
  if (!opts.instructions.empty()) result["instructions"] = opts.instructions;

  // The session counts as initialised before the hooks run, so whatever they
  // release is accepted; it is held until the response is queued, so the
  // client reads the response first.
  {
    std::lock_guard g(outMu);
    initialized = true;
    holding = true;
    revision = version;
  }
  static const Json noParams = Json::object();
  for (auto& hook : hooks) {
    try {
      hook(serveCtx, id, params.is_object() ? params : noParams, result);
    } catch (const std::exception&) {
      // A hook that trips over the result's shape leaves it as it got it.
    }
  }
  std::string line = ResponseLine(id, std::move(result));
  std::unique_lock lk(outMu);
  pushLocked(std::move(line));
  for (auto& h : held) pushLocked(std::move(h));
  held.clear();
  holding = false;
  flushLocked(lk);
}

void Server::State::handleToolCall(const base::Context& serveCtx, Message& m, const std::shared_ptr<Batch>& batch) {
  const Json& params = m.params;
  auto nameIt = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || nameIt == params.end() || !nameIt->is_string()) {
    deliver(batch, ErrorMessage(std::move(m.id), kInvalidParams, "Invalid params: tool name required"));
    return;
  }
  std::string name = nameIt->get<std::string>();
  ToolHandler handler;
  {
    std::lock_guard g(toolsMu);
    if (auto it = tools->handlers.find(name); it != tools->handlers.end()) handler = it->second;
  }
  if (!handler) {
    deliver(batch, ErrorMessage(std::move(m.id), kInvalidParams, fmt::format("Unknown tool: {}", name)));
    return;
  }
  std::unique_lock lk(callsMu);
  // A client that sends calls faster than they run waits here, and no more
  // of its input is read meanwhile. Only a stop by signal ends the wait.
  if (!serveCtx.Wait(lk, callsCv, [&] { return waiting.size() < maxWaitingCalls; })) return;
  if (batch) {
    std::lock_guard g(batch->mu);
    ++batch->open;
  }
  std::string key = base::DumpJson(m.id);
  base::Context callCtx = serveCtx.WithCancel();
  auto it = calls.insert(calls.end(), Call{std::move(key), std::move(m.id), std::move(m.params), std::move(handler),
                                           std::move(callCtx), batch});
  if (running >= std::max<std::size_t>(maxRunningCalls, 1)) {
    waiting.push_back(it);
    return;
  }
  // A free place: the call is handed to a worker now, and a cancel from here
  // on reaches its handler.
  ++running;
  if (!idle.empty()) {
    Worker* w = idle.back();
    idle.pop_back();
    w->next = it;
    lk.unlock();
    w->wake.notify_one();
    return;
  }
  Worker& w = workers.emplace_back();
  // The worker cannot look at its record (it takes callsMu) before the
  // thread is stored in it.
  w.thread = std::thread([this, &w, it] { workerLoop(w, it); });
}

void Server::State::workerLoop(Worker& self, CallList::iterator first) {
  std::optional<CallList::iterator> next = first;
  for (;;) {
    if (!next) {
      std::unique_lock lk(callsMu);
      if (waiting.empty()) {
        // Idle until a call is handed over or the server stops.
        --running;
        if (stopping) return;
        idle.push_back(&self);
        self.wake.wait(lk, [&] { return self.next.has_value() || stopping; });
        if (!self.next) {
          std::erase(idle, &self);
          return;
        }
        next = std::exchange(self.next, std::nullopt);
      } else {
        CallList::iterator it = waiting.front();
        waiting.pop_front();
        callsCv.notify_all();
        if (it->clientCancelled || stopping || it->ctx.Done()) {
          // Never started: cancelled by the client (no answer), or the server
          // is stopping (an error answer, the handler never runs).
          std::optional<std::string> answer;
          if (!it->clientCancelled) {
            answer = base::DumpJson(
                ErrorMessage(std::move(it->id), kInternalError, "Request cancelled: the server is stopping"));
          }
          auto batch = std::move(it->batch);
          calls.erase(it);
          lk.unlock();
          settle(batch, std::move(answer));
          continue;
        }
        next = it;
      }
    }
    // The record stays put until this thread erases it; others only set its
    // cancelled flag, under callsMu.
    CallList::iterator it = *std::exchange(next, std::nullopt);
    std::optional<std::string> answer;
    std::shared_ptr<Batch> batch;
    {
      Call& call = *it;
      base::Result<ToolResult> res = base::Fail(base::Error("tool handler failed"));
      try {
        res = call.handler(call.ctx, call.params);
      } catch (const std::exception& e) {
        res = base::Fail(base::Errorf("tool handler failed: {}", e.what()));
      }
      bool cancelled;
      Json id;
      {
        std::lock_guard g(callsMu);
        cancelled = call.clientCancelled;
        id = std::move(call.id);
        batch = std::move(call.batch);
        calls.erase(it);
      }
      // A call the client cancelled gets no response.
      if (!cancelled) {
        answer = res ? ResponseText(id, std::move(*res))
                     : base::DumpJson(ErrorMessage(std::move(id), kInternalError, res.error().What()));
      }
    }
    settle(batch, std::move(answer));
  }
}

void Server::State::cancelCall(const Json& requestId) {
  std::string key = base::DumpJson(requestId);
  std::optional<base::Context> target;
  {
    std::lock_guard g(callsMu);
    for (auto& c : calls) {
      if (c.idKey == key && !c.clientCancelled) {
        c.clientCancelled = true;
        target = c.ctx;
        break;
      }
    }
  }
  if (target) target->Cancel();
}

}  // namespace vostrel::mcp
