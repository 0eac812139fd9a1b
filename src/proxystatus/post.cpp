/*
 * Holds the default timings and builds the two status POSTs. Both go through statusPost, which
 * caps the answer's body at zero bytes. postOnce makes one attempt under postAttemptTimeout and
 * counts only 2xx as success; postWithRetry hands the same request and the current timing settings
 * to base::RestClient::PostRetried, which runs the attempts, pauses and logging.
 */
#include "proxystatus/post.h"

namespace vostrel::proxystatus {

int postAttempts = 3;
std::chrono::milliseconds postAttemptTimeout{2000};
std::chrono::milliseconds postFirstPause{150};
std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> postPause =
    [](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };

namespace {

base::HttpRequest statusPost(const std::string& url, const std::string& body, const std::string& token) {
  base::HttpRequest req = base::RestRequest("POST", url, token, body);
  // The answer only matters by its status: its body is dropped unread.
  base::CapBody(req, 0);
  return req;
}

}  // namespace

bool postOnce(const base::Context& ctx, const std::string& url, const std::string& body, const std::string& token) {
  auto resp =
      base::RestClient().Do(ctx.WithTimeout(postAttemptTimeout), statusPost(url, body, token));
  // A failed request, a 3xx and any other status outside 200..299 all give false.
  return resp && resp->status >= 200 && resp->status <= 299;
}

postOutcome postWithRetry(const base::Context& ctx, const std::string& url, const std::string& body,
                          const std::string& token, const base::Logger& log, std::string_view what) {
  // The settings are read on each call, so a test that changes postAttempts, postAttemptTimeout or
  // postPause affects the next post.
  return base::RestClient().PostRetried(
      ctx, statusPost(url, body, token),
      {postAttempts, postAttemptTimeout, postFirstPause, postPause}, log, what);
}

}  // namespace vostrel::proxystatus
