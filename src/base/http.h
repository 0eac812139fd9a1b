// HTTP client over libcurl, shared by the seat fetch, the daemon and the proxy.
//
// Every request runs under a Context: its deadline is the earlier of the
// request's own timeout and the context's, and cancelling the context aborts
// the transfer at once. Proxies come from the environment (never for
// loopback), TLS is verified against the system store, and redirects are not
// followed (a bearer must never travel to another host). Error texts never
// carry header values.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::base {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

// One part of a multipart/form-data body.
struct HttpFormPart {
  std::string name;
  std::string filename;     // empty: a plain field
  std::string contentType;  // empty: none sent
  std::string data;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Zero means no limit of the request's own (the context's deadline still applies).
  std::chrono::milliseconds timeout{0};
  // Longest body read; a longer body fails the request with ErrBodyTooLarge,
  // or, with truncateBody, is cut to maxBody bytes (the rest is not read).
  std::size_t maxBody = 8 << 20;
  bool truncateBody = false;
  // When non-empty, the body is multipart/form-data built from these parts
  // (the Content-Type with its boundary is set here; `body` is ignored).
  std::vector<HttpFormPart> multipart;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

inline const Sentinel ErrBodyTooLarge{"response body too large"};
inline const Sentinel ErrStreamClosed{"stream closed"};
// The request could not be sent at all (a malformed URL, method or header):
// trying again cannot help.
inline const Sentinel ErrInvalidRequest{"invalid request"};

// Requests share keep-alive connections: one pool for the whole process,
// keyed by scheme, host, port and proxy. A connection a request left
// reusable waits idle for the next request to its host; at most
// httpIdlePerHost of them per host and httpIdleTotal in all stay, each for
// at most httpIdleTimeout. A stream holds its connection while it is open;
// one closed or abandoned before its end closes its connection.
extern std::size_t httpIdlePerHost;
extern std::size_t httpIdleTotal;
extern std::chrono::milliseconds httpIdleTimeout;

// Starts the client's one-time set-up (the TLS library, the shared caches)
// on a thread of its own, so that it runs beside other start-up work instead
// of in front of the first request; a request made meanwhile waits for it.
void HttpWarmUp();

// Performs one request and reads the whole body. Any status is a response;
// only transport failures (and cancellation, deadline, body cap) are errors.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// A response whose body is read piece by piece, only when asked (server-sent
// events). Nothing is read from the network between calls to Read.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual int Status() const = 0;
  virtual const Headers& ResponseHeaders() const = 0;
  // Returns the body bytes that arrived since the last call (blocking until
  // some do); an empty string at a clean end of the body. Fails on transport
  // errors, the end of the stream's context (ErrCanceled or
  // ErrDeadlineExceeded), or when the stream was Close()d (ErrStreamClosed).
  // One reader at a time.
  virtual Result<std::string> Read() = 0;
  // Read into the caller's buffer: appends the bytes that arrived to `to`
  // and returns true, or false at a clean end of the body. A body read this
  // way goes from the network straight into the buffer it is parsed in.
  virtual Result<bool> ReadAppend(std::string& to) {
    auto piece = Read();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return false;
    to.append(*piece);
    return true;
  }
  // Aborts the transfer; a Read blocked in another thread returns
  // ErrStreamClosed. Safe from any thread, idempotent.
  virtual void Close() = 0;
  // For a reader that has what it wanted: drops the rest of the body until
  // it ends, waiting at most linger for that (zero: taking only what has
  // already arrived), then closes. A body that was about to end (an answer's
  // stream the server closes after the answer) leaves its connection to the
  // next request instead of taking it down. Not while another thread reads.
  virtual void CloseAfter(std::chrono::milliseconds linger) {
    (void)linger;
    Close();
  }
};

// Opens a streaming request: returns once the status line and headers have
// arrived. The request's timeout bounds only the wait for the headers; the
// context bounds the whole stream.
Result<std::unique_ptr<HttpStream>> HttpOpenStream(const Context& ctx, const HttpRequest& req);

}  // namespace vostrel::base
