// An in-process stand-in for the remote service: an HTTP server on
// 127.0.0.1 (a port of its own) that answers as a test scripts it and
// records every request.
//
//   testing::FakeService svc;
//   svc.On("GET", "/api/agents/ada/seat", testing::Reply(200, R"({"runs_on":"mac"})"));
//   svc.Sse("/api/actuator/me/sse", {
//       testing::SseConn().Event("action", R"({"id":"f1"})", 42).Hold(),
//       testing::SseConn::Plain(401),
//   });
//   ... run the code under test against svc.BaseURL() ...
//   auto req = svc.WaitRequest("/api/actuator/ack");   // first ack, or nullopt after the wait limit
//   svc.Release("/api/actuator/me/sse");   // the held first connection ends cleanly
//   auto second = svc.WaitRequest("/api/actuator/me/sse", 2);
//   EXPECT_EQ(second->Header("Last-Event-ID"), "42");
//
// A test that waits on a stream should bound the wait with a context
// deadline, so that a fault fails the test instead of hanging it.
//
// Unscripted requests get 404. Answers are sent with TCP_NODELAY, each SSE
// step as its own chunk, so a client sees every step as soon as it is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http.h"

namespace vostrel::testing {

using base::Headers;

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string target; // the request target as sent (raw path and query)
  std::string query;  // raw text after "?", empty when none
  Headers headers;
  std::string body;   // empty for multipart bodies: see parts
  std::vector<RecordedPart> parts;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters
  int remotePort = 0;  // the client's end of the connection that carried it
  // Case-insensitive; empty when absent.
  std::string Header(std::string_view name) const { return base::HeaderValue(headers, name); }
  // Decoded query parameter; empty when absent.
  std::string Param(std::string_view name) const;
};

class SseConn;

// A plain answer: Reply(200, R"({"ok":true})").Header("X-A", "b").Delay(2s).
// From a handler, Stream(conn) answers with an event stream instead (any
// method): Reply().Header("Mcp-Session-Id", "s").Stream(SseConn().Hold()).
struct Reply {
  Reply(int st = 200, std::string b = "") : status(st), body(std::move(b)) {}
  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& ContentType(std::string t) {
    contentType = std::move(t);
    return *this;
  }
  // Held back this long before answering (cut short when the service stops).
  Reply& Delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }

  Reply& Stream(SseConn conn);

  int status = 200;
  std::string body;
  Headers headers;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::shared_ptr<SseConn> sse;  // set by Stream
};

// The script of one SSE connection: steps run in order, then the stream
// ends cleanly unless a step said otherwise.
class SseConn {
 public:
  // Raw bytes, sent as one chunk.
  SseConn& Send(std::string bytes);
  // One event: "event: <name>\n" (when non-empty), "data: <data>\n",
  // "id: <id>\n" (when non-zero), then a blank line; one chunk.
  SseConn& Event(std::string_view name, std::string_view data, long long id = 0);
  // Sends nothing for d.
  SseConn& Pause(std::chrono::milliseconds d);
  // Sends nothing until the test calls Release(path) (a release that came
  // first lets the hold pass at once) or the service stops.
  SseConn& Hold();
  // Ends the body cleanly (terminating chunk).
  SseConn& Close();
  // Breaks the connection without ending the body.
  SseConn& Drop();
  // Writes a comment line (":\n") every 20 ms until a write fails because
  // the client has closed the connection, which FakeService::Closed then
  // counts; ends with the service too. A client that abandoned the stream
  // but whose connection something else holds open never gets here.
  SseConn& AwaitClose();
  // Extra response headers.
  SseConn& Header(std::string name, std::string value);
  // A plain answer instead of a stream (for example 401 or 500).
  static SseConn Plain(int status, std::string body = "");

  enum class Kind { Bytes, Pause, Hold, HoldToEnd, Close, Drop, AwaitClose };
  struct Step {
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

 private:
  friend class FakeService;
  std::vector<Step> steps_;
  Headers headers_;
  std::optional<Reply> plain_;
};

struct FakeServiceOptions {
  // Connections stay open for further requests (up to 100, each idle up to
  // 1 s); otherwise each carries one request.
  bool keepAlive = false;
};

class FakeService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1, port chosen by the system.
  explicit FakeService(FakeServiceOptions opts = {});
  // Ends held streams and stops; waits for the server's threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Every request to method+path (path without query) gets reply.
  void On(const std::string& method, const std::string& path, Reply reply);
  // Each request takes the next reply; the last one repeats.
  void OnSequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Dynamic answers; runs on a server thread.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // GET path: the n-th connection runs conns[n]; once they are used up,
  // further connections get 200 and an open stream that stays silent until
  // the service stops.
  void Sse(const std::string& path, std::vector<SseConn> conns);
  // GET path: each connection runs the script that make builds from its
  // request (for example only the events after its Last-Event-ID). Runs on a
  // server thread.
  void SseFor(const std::string& path, std::function<SseConn(const RecordedRequest&)> make);

  // Lets n Hold() steps of connections to path go on: each hold takes one
  // release, whether it was already waiting or comes later.
  void Release(const std::string& path, std::size_t n = 1);
  // Connections to path now silent: in a Hold() step, or held open after
  // the scripts ran out.
  std::size_t Holding(const std::string& path) const;
  // Waits until at least n connections to path are silent; false when the
  // wait limit passed first.
  bool WaitHolding(const std::string& path, std::size_t n = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Connections to path that an AwaitClose step saw the client close.
  std::size_t Closed(const std::string& path) const;
  // Waits until at least n of them did; false when the limit passed first.
  bool WaitClosed(const std::string& path, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  std::size_t Count(const std::string& path) const;
  // Waits for the n-th request (1-based) to path, any method; nullopt when
  // it has not come within limit.
  std::optional<RecordedRequest> WaitRequest(const std::string& path, std::size_t n = 1,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vostrel::testing
