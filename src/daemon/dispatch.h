// Execution of one command frame: a deadline that fits its verb, the verb's
// work, one log line and exactly one acknowledgement.
#pragma once

#include "base/context.h"
#include "daemon/config.h"
#include "daemon/frame.h"

namespace vostrel::daemon {

void dispatch(const base::Context& root, const config& cfg, const ActuatorFrame& frame);

}  // namespace vostrel::daemon
