#include "base/rest.h"

namespace vostrel::base {

std::pair<std::string, std::string> BearerHeader(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

HttpRequest RestRequest(std::string method, std::string url, std::string_view bearer,
                        std::string json) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!bearer.empty()) req.headers.push_back(BearerHeader(bearer));
  if (!json.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(json);
  }
  return req;
}

void CapBody(HttpRequest& req, std::size_t max) {
  req.maxBody = max;
  req.truncateBody = true;
}

Result<HttpResponse> RestClient::Do(const Context& ctx, HttpRequest req) const {
  if (timeout_ > std::chrono::milliseconds(0)) req.timeout = timeout_;
  return HttpDo(ctx, req);
}

RestOutcome RestClient::PostRetried(const Context& ctx, const HttpRequest& req,
                                    const RestRetry& retry, const Logger& log,
                                    std::string_view what) const {
  auto pause = retry.firstPause;
  for (int attempt = 1;; ++attempt) {
    auto resp = Do(ctx.WithTimeout(retry.attemptTimeout), req);
    if (!resp) {
      if (Is(resp.error(), ErrInvalidRequest)) {
        log.Printf("{}build request failed: {}", what, resp.error());
        return RestOutcome::Invalid;
      }
      if (ctx.Done()) return RestOutcome::Abandoned;
      if (attempt >= retry.attempts) {
        log.Printf("{}POST failed after {} attempts: {}", what, attempt, resp.error());
        return RestOutcome::GaveUp;
      }
    } else {
      int status = resp->status;
      if (status >= 200 && status <= 299) return RestOutcome::Accepted;
      if (status >= 400 && status <= 499) {
        log.Printf("{}POST status={} (not retried)", what, status);
        return RestOutcome::Refused;
      }
      if (attempt >= retry.attempts) {
        log.Printf("{}POST status={} after {} attempts", what, status, attempt);
        return RestOutcome::GaveUp;
      }
    }
    if (!retry.pause(ctx, pause) || ctx.Done()) return RestOutcome::Abandoned;
    pause *= 2;
  }
}

}  // namespace vostrel::base
