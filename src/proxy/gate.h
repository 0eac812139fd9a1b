// The notification gate between the proxy's message producers (DM inbox,
// channel feeds) and the local MCP server. Producers start before Claude Code
// has initialised the MCP session, and a notification sent to an
// uninitialised client is lost: the gate holds them until the client's
// initialize has been handled, then releases them in arrival order and lets
// later ones straight through.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"

namespace vostrel::proxy {

// The method of every notification that pushes text into the agent.
inline constexpr const char* kChannelNotificationMethod = "notifications/claude/channel";

// Members of a channel notification's meta; nullopt is sent as JSON null.
using notifyMeta = std::optional<std::map<std::string, std::string>>;
// What the DM inbox and the channel feeds hold to deliver one notification.
using feedNotify = std::function<void(const std::string& content, const notifyMeta& meta)>;

// {"content": content, "meta": meta or null}: the params of a channel
// notification, the content and the meta values without control bytes.
base::Json channelNotificationParams(const std::string& content, const notifyMeta& meta);

class notifyGate {
 public:
  // Hands one notification to the MCP server. It must only queue the message
  // for the server's writer (every producer waits on the gate meanwhile) and
  // must never call back into the gate.
  using sendFn = std::function<void(const std::string& method, base::Json params)>;

  // Held notifications beyond this many drop the oldest, so a client that
  // never initialises cannot grow the proxy without bound.
  static constexpr std::size_t kCapacity = 1024;
  // Held bytes (contents and meta) beyond this drop the oldest as well: one
  // message may be megabytes long, and a thousand of them would not be frugal.
  static constexpr std::size_t kByteBudget = std::size_t{64} << 20;

  explicit notifyGate(sendFn send);
  notifyGate(const notifyGate&) = delete;
  notifyGate& operator=(const notifyGate&) = delete;

  // Set before the first notify; tests shorten it.
  std::size_t byteBudget = kByteBudget;

  // Delivers now once open, else holds. Safe from any thread.
  void notify(const std::string& content, const notifyMeta& meta);
  // Opens the gate and delivers what was held, oldest first. Called after
  // every initialize the server handles; later calls find nothing held.
  void flush();
  // notify bound to this gate, for the producers; the gate must outlive them.
  feedNotify notifier();

 private:
  struct gatedNotification {
    std::string content;
    notifyMeta meta;
    std::size_t bytes;
  };
  void sendLocked(const std::string& content, const notifyMeta& meta);

  sendFn send_;
  base::Logger log_{"[vostrel-proxy] ", false};
  // Held for the whole of notify and flush, the calls of send_ included, so
  // notifications reach the server one at a time in the order they took it,
  // and a live one never overtakes a held one.
  std::mutex mu_;
  bool ready_ = false;
  std::deque<gatedNotification> buf_;
  std::size_t heldBytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace vostrel::proxy
