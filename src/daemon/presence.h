// The daemon's presence requests: the lease check that wake and restart
// poll (does the service hold a live lease for the agent in the channel?)
// and the posts of the liveness and death reports.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "daemon/config.h"

namespace vostrel::daemon {

// GET /api/sessions/lease?handle=AGENT&channel=CHANNEL with the deployer's
// bearer and a 5 s deadline. Live only for status 200 with "live": true; any
// other status, a transport failure or an undecodable body is an error.
// Logs nothing: the caller decides what a failure means.
base::Result<bool> checkLeaseLanded(const base::Context& ctx, const config& cfg,
                                    const std::string& agent, const std::string& channel);

// POST base URL + path with the JSON body, the deployer's bearer and the
// 5 s deadline of every one-shot service request; any status is a response.
base::Result<base::HttpResponse> postPresence(const base::Context& ctx, const config& cfg,
                                              const std::string& token, std::string_view path,
                                              const base::Json& body);

// A value escaped for a URL query (form encoding): letters, digits and
// "-_.~" stay, a blank becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

}  // namespace vostrel::daemon
