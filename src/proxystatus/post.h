// The status posts of the proxy. Heartbeats, turn events and worker
// summaries go to the service retried (postWithRetry); receipts and skill
// usages once, without a word on failure (postOnce). Up to three attempts, each under a
// deadline of its own, with a pause that doubles between them (150 ms, then
// 300 ms); a 4xx answer is final at once, and once the caller's context has
// ended the post stops without a word. Both go through base::RestClient.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/rest.h"

namespace vostrel::proxystatus {

// Timings, as settings so that tests can shorten them.
extern int postAttempts;                              // 3
extern std::chrono::milliseconds postAttemptTimeout;  // 2s per attempt
extern std::chrono::milliseconds postFirstPause;      // 150ms, doubling
// Waits between attempts; false when ctx ended the wait. Defaults to
// ctx.SleepFor; tests replace it to see the pauses without waiting them.
extern std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> postPause;

using postOutcome = base::RestOutcome;

// POSTs body (JSON) to url with "Authorization: Bearer <token>". Failures
// are logged through log as base::RestClient::PostRetried words them, each
// text led by what ("lease: ", "turn_event_tail: worker "). The answer's
// body is never read.
postOutcome postWithRetry(const base::Context& ctx, const std::string& url, const std::string& body,
                          const std::string& token, const base::Logger& log, std::string_view what);

// One POST of body (JSON) to url with "Authorization: Bearer <token>" under
// a deadline of postAttemptTimeout; whatever happens is ignored and not
// logged. Returns whether a 2xx answer came.
bool postOnce(const base::Context& ctx, const std::string& url, const std::string& body, const std::string& token);

}  // namespace vostrel::proxystatus
