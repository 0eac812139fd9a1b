// The one client for the service's REST calls, shared by both programs: the
// bearer header, a JSON body, a cap on the answer's body and, for the posts
// that must not be lost to a passing fault, retries. Streams (server-sent
// events) start from the same request and open it with HttpOpenStream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"

namespace vostrel::base {

// "Authorization: Bearer <token>".
std::pair<std::string, std::string> BearerHeader(std::string_view token);

// A request to the service: method and URL, the bearer header (none when
// bearer is empty), and a JSON body with "Content-Type: application/json"
// (none when json is empty). Further headers follow these.
HttpRequest RestRequest(std::string method, std::string url, std::string_view bearer,
                        std::string json = {});

// For an answer that matters by its status or its first bytes only: at most
// max bytes of the body are read, the rest is dropped without an error.
void CapBody(HttpRequest& req, std::size_t max);

// How a post is retried: attempts, each under a deadline of its own, with a
// pause that doubles between them. pause waits (false when ctx ended the
// wait); tests replace it to see the pauses without waiting them.
struct RestRetry {
  int attempts = 1;
  std::chrono::milliseconds attemptTimeout{0};
  std::chrono::milliseconds firstPause{0};
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> pause =
      [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
};

enum class RestOutcome {
  Accepted,   // a 2xx answer
  Refused,    // a 4xx answer, not retried
  GaveUp,     // every attempt failed
  Invalid,    // the request could not be made (malformed URL or header)
  Abandoned,  // the caller's context ended
};

class RestClient {
 public:
  RestClient() = default;
  // timeout: each request's overall limit, in place of the request's own.
  explicit RestClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // One request; any status is an answer, only transport failures are errors.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest req) const;

  // A post, sent until an attempt is answered 2xx or 4xx (final at once), or
  // retry.attempts have failed; once ctx has ended it stops without a word.
  // Failures are logged, each text led by what ("lease: "):
  //   "<what>build request failed: <error>"
  //   "<what>POST failed after 3 attempts: <error>"
  //   "<what>POST status=404 (not retried)"
  //   "<what>POST status=503 after 3 attempts"
  RestOutcome PostRetried(const Context& ctx, const HttpRequest& req, const RestRetry& retry,
                          const Logger& log, std::string_view what) const;

 private:
  std::chrono::milliseconds timeout_{0};
};

}  // namespace vostrel::base
