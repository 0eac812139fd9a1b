#include "mcp/server.h"

#include <poll.h>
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

struct ToolSet {
  std::vector<Json> definitions;  // in listing order
  std::unordered_map<std::string, ToolHandler> handlers;
};

// One tool call running on its own thread.
struct Call {
  Call(std::string key, base::Context c) : idKey(std::move(key)), ctx(std::move(c)) {}
  std::string idKey;  // the request id as compact JSON
  base::Context ctx;
  bool clientCancelled = false;
  bool done = false;
  std::thread thread;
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

}  // namespace

struct Server::State {
  ServerOptions opts;
  std::vector<AfterInitializeHook> hooks;

  std::mutex toolsMu;
  std::shared_ptr<const ToolSet> tools = std::make_shared<ToolSet>();

  // Output side: every message goes through this queue to the one writer.
  std::mutex outMu;
  std::condition_variable outCv;
  std::deque<std::string> queue;  // complete lines, newline included
  bool initialized = false;       // the client's initialize has been handled
  bool holding = false;           // an initialize response is not queued yet
  std::vector<std::string> held;  // notifications waiting for that response
  bool writerDrainAndStop = false;
  bool writerAbandon = false;
  std::optional<base::Error> writeErr;

  std::mutex callsMu;
  std::list<Call> calls;

  void enqueue(std::string line) {
    {
      std::lock_guard g(outMu);
      queue.push_back(std::move(line));
    }
    outCv.notify_one();
  }
  void respond(const Json& id, Json result) { enqueue(ResponseLine(id, std::move(result))); }
  void respondError(const Json& id, int code, std::string_view message) {
    enqueue(ErrorLine(id, code, message));
  }

  void writerLoop(int outFd, Alarm& alarm);
  void dispatch(const base::Context& serveCtx, std::string_view line);
  void handleRequest(const base::Context& serveCtx, const Json& id, const std::string& method,
                     const Json& params);
  void handleInitialize(const base::Context& serveCtx, const Json& id, const Json& params);
  void handleToolCall(const base::Context& serveCtx, const Json& id, const Json& params);
  void cancelCall(const Json& requestId);
  std::vector<std::thread> takeFinished(bool all);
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
  {
    std::lock_guard g(st_->outMu);
    if (!st_->initialized) return false;
    if (st_->holding) {
      st_->held.push_back(std::move(line));
      return true;
    }
    st_->queue.push_back(std::move(line));
  }
  st_->outCv.notify_one();
  return true;
}

void Server::State::writerLoop(int outFd, Alarm& alarm) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lk(outMu);
      outCv.wait(lk, [&] { return writerAbandon || !queue.empty() || writerDrainAndStop; });
      if (writerAbandon || queue.empty()) return;
      line = std::move(queue.front());
      queue.pop_front();
    }
    // Written in pieces no larger than the pipe's atomic size, each after
    // poll says there is room: a client that stops reading can then never
    // keep a stop by signal waiting on this thread.
    std::size_t off = 0;
    while (off < line.size()) {
      pollfd fds[2] = {{outFd, POLLOUT, 0}, {alarm.Fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::lock_guard g(outMu);
        writeErr = base::Errorf("mcp server: poll: {}", std::strerror(errno));
        alarm.Ring();
        return;
      }
      if (fds[1].revents != 0) {
        std::lock_guard g(outMu);
        if (writerAbandon || writeErr) return;
      }
      if (fds[0].revents == 0) continue;
      std::size_t chunk = std::min<std::size_t>(line.size() - off, PIPE_BUF);
      ssize_t w = ::write(outFd, line.data() + off, chunk);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        std::lock_guard g(outMu);
        writeErr = base::Errorf("mcp server: write output: {}", std::strerror(errno));
        alarm.Ring();
        return;
      }
      off += static_cast<std::size_t>(w);
    }
  }
}

base::Status Server::Serve(const base::Context& ctx, int inFd, int outFd) {
  State& st = *st_;
  Alarm alarm;
  if (auto s = alarm.Open(); !s) return s;
  {
    std::lock_guard g(st.outMu);
    st.initialized = false;
    st.holding = false;
    st.held.clear();
    st.queue.clear();
    st.writerDrainAndStop = false;
    st.writerAbandon = false;
    st.writeErr.reset();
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
  std::thread writer([&] { st.writerLoop(outFd, alarm); });

  std::optional<base::Error> failure;
  std::string pending;
  std::size_t scanned = 0;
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
      if (!pending.empty()) st.dispatch(serveCtx, pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(r));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      st.dispatch(serveCtx, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    for (auto& t : st.takeFinished(false)) t.join();
  }

  // Stop: cancel running calls and wait for them, so that no handler outlives
  // the server's state; then let the writer finish.
  serveCtx.Cancel();
  {
    // Joined before their records go: a call's thread reads its record
    // until it returns.
    std::vector<std::thread> running;
    {
      std::lock_guard g(st.callsMu);
      for (auto& c : st.calls) running.push_back(std::move(c.thread));
    }
    for (auto& t : running) t.join();
  }
  st.takeFinished(true);
  {
    std::lock_guard g(st.outMu);
    st.writerDrainAndStop = true;
    st.initialized = false;
  }
  st.outCv.notify_all();
  writer.join();
  reg.Release();
  if (failure) return base::Fail(*failure);
  std::lock_guard g(st.outMu);
  if (st.writeErr) return base::Fail(*st.writeErr);
  return {};
}

std::vector<std::thread> Server::State::takeFinished(bool all) {
  std::vector<std::thread> out;
  std::lock_guard g(callsMu);
  for (auto it = calls.begin(); it != calls.end();) {
    if (all || it->done) {
      out.push_back(std::move(it->thread));
      it = calls.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Server::State::dispatch(const base::Context& serveCtx, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  auto parsed = base::ParseJson(line);
  if (!parsed) {
    respondError(Json(), kParseError, "Parse error");
    return;
  }
  Message m = ClassifyMessage(*parsed);
  switch (m.kind) {
    case Message::Kind::Invalid:
      if (m.hasId) respondError(m.id, kInvalidRequest, "Invalid Request");
      else respondError(Json(), kInvalidRequest, "Invalid Request");
      return;
    case Message::Kind::Response:
      return;  // this server sends no requests; a stray answer is ignored
    case Message::Kind::Notification:
      if (m.method == "notifications/cancelled" && m.params.is_object() && m.params.contains("requestId")) {
        cancelCall(m.params["requestId"]);
      }
      return;  // notifications/initialized and the rest need nothing
    case Message::Kind::Request:
      handleRequest(serveCtx, m.id, m.method, m.params);
      return;
  }
}

void Server::State::handleRequest(const base::Context& serveCtx, const Json& id, const std::string& method,
                                  const Json& params) {
  if (method == "initialize") {
    handleInitialize(serveCtx, id, params);
  } else if (method == "ping") {
    respond(id, Json::object());
  } else if (method == "tools/list") {
    std::shared_ptr<const ToolSet> set;
    {
      std::lock_guard g(toolsMu);
      set = tools;
    }
    Json result = Json::object();
    result["tools"] = Json(set->definitions);
    respond(id, std::move(result));
  } else if (method == "tools/call") {
    handleToolCall(serveCtx, id, params);
  } else {
    respondError(id, kMethodNotFound, "Method not found");
  }
}

void Server::State::handleInitialize(const base::Context& serveCtx, const Json& id, const Json& params) {
  if (!params.is_null() && !params.is_object()) {
    respondError(id, kInvalidParams, "Invalid params");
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
  }
  for (auto& hook : hooks) {
    try {
      hook(serveCtx, id, params.is_object() ? params : Json::object(), result);
    } catch (const std::exception&) {
      // A hook that trips over the result's shape leaves it as it got it.
    }
  }
  std::string line = ResponseLine(id, std::move(result));
  {
    std::lock_guard g(outMu);
    queue.push_back(std::move(line));
    for (auto& h : held) queue.push_back(std::move(h));
    held.clear();
    holding = false;
  }
  outCv.notify_one();
}

void Server::State::handleToolCall(const base::Context& serveCtx, const Json& id, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    respondError(id, kInvalidParams, "Invalid params: tool name required");
    return;
  }
  std::string name = params["name"].get<std::string>();
  ToolHandler handler;
  {
    std::lock_guard g(toolsMu);
    if (auto it = tools->handlers.find(name); it != tools->handlers.end()) handler = it->second;
  }
  if (!handler) {
    respondError(id, kInvalidParams, fmt::format("Unknown tool: {}", name));
    return;
  }
  std::lock_guard g(callsMu);
  Call& call = calls.emplace_back(base::DumpJson(id), serveCtx.WithCancel());
  // The thread cannot finish (it takes callsMu) before it is stored here.
  call.thread = std::thread([this, &call, id, params, handler = std::move(handler)] {
    base::Result<Json> res = base::Fail(base::Error("tool handler failed"));
    try {
      res = handler(call.ctx, params);
    } catch (const std::exception& e) {
      res = base::Fail(base::Errorf("tool handler failed: {}", e.what()));
    }
    bool answer;
    {
      std::lock_guard lg(callsMu);
      answer = !call.clientCancelled;
      call.done = true;
    }
    // A call the client cancelled gets no response.
    if (!answer) return;
    if (res) respond(id, std::move(*res));
    else respondError(id, kInternalError, res.error().What());
  });
}

void Server::State::cancelCall(const Json& requestId) {
  std::string key = base::DumpJson(requestId);
  std::optional<base::Context> target;
  {
    std::lock_guard g(callsMu);
    for (auto& c : calls) {
      if (c.idKey == key && !c.done && !c.clientCancelled) {
        c.clientCancelled = true;
        target = c.ctx;
        break;
      }
    }
  }
  if (target) target->Cancel();
}

}  // namespace vostrel::mcp
