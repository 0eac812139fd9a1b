/*
 * Turns an acknowledgement into a JSON body and posts it to the service's ack endpoint under the
 * deployer bearer token. postAck reads the token on every call and sends at most once. Any failure
 * leaves exactly one log line, with the ack id passed through logText.
 */
#include "daemon/ack.h"

#include "base/json.h"
#include "base/log.h"
#include "base/rest.h"
#include "daemon/redact.h"
#include "daemon/token.h"

namespace vostrel::daemon {

std::string encodeAck(const Ack& a) {
  base::Json j;
  j["id"] = a.ID;
  j["status"] = a.Status;
  j["exit_code"] = a.ExitCode;
  j["tail"] = a.Tail;
  return base::DumpJsonHTMLSafe(j);
}

void postAck(const base::Context& root, const config& cfg, const Ack& ack) {
  auto token = readDeployerBearer(cfg.authPath);
  if (!token) {
    // An expired token is told apart from other read failures. Its line gives errTokenExpired's
    // text instead of the error itself.
    if (base::Is(token.error(), errTokenExpired)) {
      cfg.log.Printf("ack id={} DROPPED: {}", logText(ack.ID), errTokenExpired.text);
    } else {
      cfg.log.Printf("ack id={} DROPPED: bearer read: {}", logText(ack.ID), logText(token.error()));
    }
    return;
  }
  auto resp = base::RestClient(requestTimeout)
                  .Do(root, base::RestRequest("POST", cfg.baseURL + "/api/actuator/ack", *token,
                                              encodeAck(ack)));
  if (!resp) {
    cfg.log.Printf("ack id={} POST failed: {}", logText(ack.ID), logText(resp.error()));
    return;
  }
  // Any 2xx status, 202 included, counts as accepted and logs nothing.
  if (resp->status < 200 || resp->status > 299) {
    cfg.log.Printf("ack id={} rejected: HTTP {}", logText(ack.ID), resp->status);
  }
}

}  // namespace vostrel::daemon
