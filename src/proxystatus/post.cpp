#include "proxystatus/post.h"

#include "base/error.h"
#include "base/http.h"

namespace vostrel::proxystatus {

int postAttempts = 3;
std::chrono::milliseconds postAttemptTimeout{2000};
std::chrono::milliseconds postFirstPause{150};
std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> postPause =
    [](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };

namespace {

base::HttpRequest statusPost(const std::string& url, const std::string& body, const std::string& token) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = body;
  // The answer only matters by its status: its body is dropped unread.
  req.maxBody = 0;
  req.truncateBody = true;
  return req;
}

}  // namespace

bool postOnce(const base::Context& ctx, const std::string& url, const std::string& body, const std::string& token) {
  auto resp = base::HttpDo(ctx.WithTimeout(postAttemptTimeout), statusPost(url, body, token));
  return resp && resp->status >= 200 && resp->status <= 299;
}

postOutcome postWithRetry(const base::Context& ctx, const std::string& url, const std::string& body,
                          const std::string& token, const base::Logger& log, std::string_view what) {
  const base::HttpRequest req = statusPost(url, body, token);

  auto pause = postFirstPause;
  for (int attempt = 1;; ++attempt) {
    auto resp = base::HttpDo(ctx.WithTimeout(postAttemptTimeout), req);
    if (!resp) {
      if (base::Is(resp.error(), base::ErrInvalidRequest)) {
        log.Printf("{}build request failed: {}", what, resp.error());
        return postOutcome::invalid;
      }
      if (ctx.Done()) return postOutcome::abandoned;
      if (attempt >= postAttempts) {
        log.Printf("{}POST failed after {} attempts: {}", what, attempt, resp.error());
        return postOutcome::gaveUp;
      }
    } else {
      int status = resp->status;
      if (status >= 200 && status <= 299) return postOutcome::accepted;
      if (status >= 400 && status <= 499) {
        log.Printf("{}POST status={} (not retried)", what, status);
        return postOutcome::refused;
      }
      if (attempt >= postAttempts) {
        log.Printf("{}POST status={} after {} attempts", what, status, attempt);
        return postOutcome::gaveUp;
      }
    }
    if (!postPause(ctx, pause) || ctx.Done()) return postOutcome::abandoned;
    pause *= 2;
  }
}

}  // namespace vostrel::proxystatus
