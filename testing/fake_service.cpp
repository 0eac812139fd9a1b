#include "testing/fake_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace vostrel::testing {

namespace {

// cpp-httplib fills some tables (the known request methods) into
// function-local statics while it parses its first request. The
// distribution's compiled library is invisible to ThreadSanitizer, so a
// worker that reads them after another filled them in, with no socket write
// between, is reported as a race. One request parsed and answered before any
// test speaks puts the filling-in before every later read of a socket. TRACE
// passes the parser but httplib refuses it before routing, so nothing is
// recorded and no handler runs.
void parseOneRequest(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Ten-second send and receive timeouts bound the warm-up, so a stalled server cannot block the
  // constructor indefinitely.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr std::string_view request = "TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    // Drains until the server closes the connection (the request asked for Connection: close), an
    // error occurs, or the timeout passes; the answer itself is discarded.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

SseConn& SseConn::Send(std::string bytes) {
  // An empty string adds no step, so Send("") leaves the script unchanged.
  if (!bytes.empty()) steps_.push_back({Kind::Bytes, std::move(bytes), {}});
  return *this;
}

// For example, Event("dm", "{...}", 5) gives "event: dm\ndata: {...}\nid: 5\n\n", while Event("",
// "x") drops the event and id lines and gives "data: x\n\n".
SseConn& SseConn::Event(std::string_view name, std::string_view data, long long id) {
  std::string text;
  if (!name.empty()) text += fmt::format("event: {}\n", name);
  text += fmt::format("data: {}\n", data);
  if (id != 0) text += fmt::format("id: {}\n", id);
  text += "\n";
  return Send(std::move(text));
}

SseConn& SseConn::Pause(std::chrono::milliseconds d) {
  steps_.push_back({Kind::Pause, {}, d});
  return *this;
}

// The step does not name a release: at run time it takes any release banked for the connection's
// path.
SseConn& SseConn::Hold() {
  steps_.push_back({Kind::Hold, {}, {}});
  return *this;
}

SseConn& SseConn::Close() {
  steps_.push_back({Kind::Close, {}, {}});
  return *this;
}

SseConn& SseConn::Drop() {
  steps_.push_back({Kind::Drop, {}, {}});
  return *this;
}

SseConn& SseConn::AwaitClose() {
  steps_.push_back({Kind::AwaitClose, {}, {}});
  return *this;
}

SseConn& SseConn::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::Stream(SseConn conn) {
  // The script sits behind a shared_ptr, so copies of this Reply share it; dispatch copies the
  // SseConn out before streaming it.
  sse = std::make_shared<SseConn>(std::move(conn));
  return *this;
}

SseConn SseConn::Plain(int status, std::string body) {
  SseConn c;
  // Once plain_ is set, stream answers with this text/plain reply and ignores any steps or
  // headers_ added to the same SseConn.
  c.plain_ = testing::Reply(status, std::move(body)).ContentType("text/plain");
  return c;
}

std::string RecordedRequest::Param(std::string_view name) const {
  // The first matching pair wins; an absent parameter and one present with an empty value both
  // return "".
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// Everything except server and thread is read and written only under mu, because the test thread
// and the server workers use it concurrently.
struct FakeService::Impl {
  // A route has either a handler or a reply list; next counts requests served and only grows, and
  // is clamped when read.
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Handler handler;
  };
  // When make is set it is used instead of conns; next still counts every connection.
  struct SseRoute {
    std::vector<SseConn> conns;
    std::size_t next = 0;
    std::function<SseConn(const RecordedRequest&)> make;
  };

  httplib::Server server;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests, holds, releases, start and stop
  // Set from new_task_queue; the constructor waits on it before sending the warm-up request.
  bool running = false;
  // Once true it is never reset; it ends every sleep, hold and AwaitClose loop.
  bool stopping = false;
  std::map<std::string, std::size_t> releases;  // per path, not yet taken
  // Connections currently inside hold, including the HoldToEnd of a connection that ran past its
  // scripts.
  std::map<std::string, std::size_t> holding;   // per path
  std::map<std::string, std::size_t> closed;    // per path, seen by AwaitClose
  std::vector<RecordedRequest> log;
  std::map<std::pair<std::string, std::string>, Route> routes;
  // Keyed by path alone and consulted only for GET, before routes, so a GET route on the same path
  // is never reached.
  std::map<std::string, SseRoute> sse;

  static RecordedRequest record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // A request sent through a proxy names the whole URL: keep its path.
    if (auto scheme = r.path.find("://"); scheme != std::string::npos && r.path[0] != '/') {
      auto slash = r.path.find('/', scheme + 3);
      r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
    }
    r.target = req.target;
    r.remotePort = req.remote_port;
    // Taken from the raw target, so query stays percent-encoded while params holds decoded values:
    // "/a?who=bob" gives "who=bob".
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The server adds the peer's addresses as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    // Multipart requests leave body empty and copy each file part instead.
    if (req.is_multipart_form_data()) {
      for (const auto& [k, f] : req.files) r.parts.push_back({f.name, f.filename, f.content_type, f.content});
    } else {
      r.body = req.body;
    }
    return r;
  }

  // Waits up to d; false when the service is stopping.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate wakes the wait only on stopping, so the result is true just when the full
    // duration passed.
    return !cv.wait_for(l, d, [&] { return stopping; });
  }

  // Takes one release of path (waiting for it), or with toEnd waits for the
  // service to stop; false when the service is stopping.
  bool hold(const std::string& path, bool toEnd) {
    // For example, Release("/p") before any connection sets releases to 1; the first Hold then
    // passes at once and leaves 0, and a second Hold waits for another release.
    std::unique_lock<std::mutex> l(mu);
    ++holding[path];
    // Wakes WaitHolding, which watches the holding count.
    cv.notify_all();
    // A HoldToEnd waits only for stopping and never takes a release.
    cv.wait(l, [&] { return stopping || (!toEnd && releases[path] > 0); });
    --holding[path];
    if (stopping) return false;
    --releases[path];
    return true;
  }

  static void answer(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.contentType);
  }

  // The steps and the path are captured by value, because httplib runs the content provider after
  // dispatch has returned.
  void stream(httplib::Response& res, const std::string& path, SseConn conn) {
    if (conn.plain_) {
      answer(res, *conn.plain_);
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    for (const auto& [k, v] : conn.headers_) res.set_header(k, v);
    auto steps = std::make_shared<std::vector<SseConn::Step>>(std::move(conn.steps_));
    // The provider runs the whole script in one call and ignores the offset; returning false
    // breaks the connection with no terminating chunk, while done() and true end the body cleanly.
    res.set_chunked_content_provider("text/event-stream", [this, path, steps](std::size_t, httplib::DataSink& sink) {
      for (const auto& st : *steps) {
        switch (st.kind) {
          case SseConn::Kind::Bytes:
            // A failed write means the client is gone, so the rest of the script is skipped.
            if (!sink.write(st.bytes.data(), st.bytes.size())) return false;
            break;
          case SseConn::Kind::Pause:
            if (!sleep(st.pause)) return false;
            break;
          case SseConn::Kind::Hold:
          case SseConn::Kind::HoldToEnd:
            if (!hold(path, st.kind == SseConn::Kind::HoldToEnd)) return false;
            break;
          case SseConn::Kind::Close:
            // Any steps after Close are skipped.
            sink.done();
            return true;
          case SseConn::Kind::Drop:
            return false;
          case SseConn::Kind::AwaitClose:
            // A write to a connection the peer closed fails at the latest
            // on the second try, once the peer has answered the first.
            while (sink.write(":\n", 2)) {
              if (!sleep(std::chrono::milliseconds(20))) return false;
            }
            {
              std::lock_guard<std::mutex> g(mu);
              // Counted only when a write failed; a stop during the 20 ms sleep returns above
              // without counting.
              ++closed[path];
            }
            cv.notify_all();
            return false;
        }
      }
      sink.done();
      return true;
    });
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // The request is converted before the lock is taken. Handlers, make and delays then run after
    // the lock is released, so a slow one blocks neither other workers nor the test thread.
    auto rec = record(req);
    std::optional<Reply> reply;
    Handler handler;
    std::optional<SseConn> conn;
    std::function<SseConn(const RecordedRequest&)> make;
    {
      std::lock_guard<std::mutex> g(mu);
      // Logged before a route is chosen, so unscripted 404s and broken streams are counted too,
      // and WaitRequest wakes.
      log.push_back(rec);
      cv.notify_all();
      if (auto s = sse.find(rec.path); rec.method == "GET" && s != sse.end()) {
        auto& route = s->second;
        if (route.make) {
          make = route.make;
        } else if (route.next < route.conns.size()) {
          conn = route.conns[route.next];
        } else {
          // When the scripts are used up, the connection gets a 200 stream that stays silent until
          // the service stops; Release does not end it.
          conn = SseConn();
          conn->steps_.push_back({SseConn::Kind::HoldToEnd, {}, {}});
        }
        ++route.next;
      } else if (auto r = routes.find({rec.method, rec.path}); r != routes.end()) {
        auto& route = r->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.replies.empty()) {
          // With replies {401, 200}, next 0 gives 401, 1 gives 200, and 2 gives min(2, 1) = 1,
          // which is 200 again. A route with no replies and no handler falls through to 404.
          reply = route.replies[std::min(route.next, route.replies.size() - 1)];
          ++route.next;
        }
      }
    }
    if (make) conn = make(rec);
    if (conn) {
      stream(res, rec.path, std::move(*conn));
      return;
    }
    if (handler) {
      try {
        // An exception from the handler becomes a 500 whose plain-text body is its what() text.
        reply = handler(rec);
      } catch (const std::exception& e) {
        reply = Reply(500, e.what()).ContentType("text/plain");
      }
    }
    // For a streamed Reply, its headers are added after the script's own; its status, body and
    // delay are not used.
    if (reply && reply->sse) {
      SseConn streamed = *reply->sse;
      for (auto& h : reply->headers) streamed.headers_.push_back(h);
      stream(res, rec.path, std::move(streamed));
      return;
    }
    if (!reply) reply = Reply(404, "404 page not found\n").ContentType("text/plain");
    // A delay cut short by stopping answers 503 instead of the scripted reply.
    if (reply->delay.count() > 0 && !sleep(reply->delay)) {
      res.status = 503;
      return;
    }
    answer(res, *reply);
  }
};

FakeService::FakeService(FakeServiceOptions opts) : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->server;
  svr.set_tcp_nodelay(true);
  // By default one request per connection: no idle keep-alive connection can
  // hold up stopping.
  svr.set_keep_alive_max_count(opts.keepAlive ? 100 : 1);
  // An idle kept-alive connection is closed after 1 second.
  svr.set_keep_alive_timeout(1);
  svr.new_task_queue = [impl = impl_.get()] {
    {
      std::lock_guard<std::mutex> g(impl->mu);
      // httplib builds the task queue when listening starts, so this marks the accept loop as
      // under way.
      impl->running = true;
    }
    impl->cv.notify_all();
    // Every open stream keeps one of these 24 worker threads busy until its script ends.
    return new httplib::ThreadPool(24);
  };
  // The raw Impl pointer stays valid: the server is a member of Impl, and the destructor joins the
  // listening thread before Impl is freed.
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
  // The ".*" patterns send every path to dispatch for these methods.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);
  port_ = svr.bind_to_any_port("127.0.0.1");
  // bind_to_any_port reports a failure as a value of zero or less.
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  {
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->cv.wait(l, [&] { return impl_->running; });
  }
  // Sent only after running is set, so the warm-up parse happens before any test request.
  parseOneRequest(port_);
}

FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Set before server.stop(): a worker in a HoldToEnd waits only for stopping, so without it the
    // join below would not return.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeService::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeService::On(const std::string& method, const std::string& path, Reply reply) {
  OnSequence(method, path, {std::move(reply)});
}

void FakeService::OnSequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Replaces any earlier route for the same method and path, and restarts the sequence at its
  // first reply; an empty list answers 404.
  impl_->routes[{method, path}] = Impl::Route{std::move(replies), 0, nullptr};
}

void FakeService::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->routes[{method, path}] = Impl::Route{{}, 0, std::move(handler)};
}

void FakeService::Sse(const std::string& path, std::vector<SseConn> conns) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Replaces any earlier script list for the path and restarts the connection count at conns[0].
  impl_->sse[path] = Impl::SseRoute{std::move(conns), 0, nullptr};
}

void FakeService::SseFor(const std::string& path, std::function<SseConn(const RecordedRequest&)> make) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->sse[path] = Impl::SseRoute{{}, 0, std::move(make)};
}

void FakeService::Release(const std::string& path, std::size_t n) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Releases add up and are banked until holds take them.
    impl_->releases[path] += n;
  }
  impl_->cv.notify_all();
}

std::size_t FakeService::Holding(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->holding.find(path);
  return it == impl_->holding.end() ? 0 : it->second;
}

// Returns as soon as the count reaches n; the count can drop again once a hold is released.
bool FakeService::WaitHolding(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] {
    auto it = impl_->holding.find(path);
    return it != impl_->holding.end() && it->second >= n;
  });
}

std::size_t FakeService::Closed(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->closed.find(path);
  return it == impl_->closed.end() ? 0 : it->second;
}

bool FakeService::WaitClosed(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] {
    auto it = impl_->closed.find(path);
    return it != impl_->closed.end() && it->second >= n;
  });
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Returns a copy, so the caller can read it after the lock is released.
  return impl_->log;
}

std::vector<RecordedRequest> FakeService::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeService::Count(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::size_t n = 0;
  // Counts requests of every method.
  for (const auto& r : impl_->log) n += r.path == path ? 1 : 0;
  return n;
}

std::optional<RecordedRequest> FakeService::WaitRequest(const std::string& path, std::size_t n,
                                                        std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  std::optional<RecordedRequest> found;
  impl_->cv.wait_for(l, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->log) {
      // n = 0 never matches, so it always waits the full limit and returns nullopt.
      if (r.path == path && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace vostrel::testing
