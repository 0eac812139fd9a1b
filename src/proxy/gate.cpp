#include "proxy/gate.h"

#include "base/strings.h"

namespace vostrel::proxy {

// Every text pushed into the agent passes here, whoever made it: terminal
// escapes and control bytes from the service never reach it (tab and line
// feed stay). The thread id is the one exception: the agent hands it back to
// reply, so it must stay the id the service knows (the header line the agent
// reads shows it made safe).
base::Json channelNotificationParams(const std::string& content, const notifyMeta& meta) {
  base::Json params = base::Json::object();
  params["content"] = base::StripControlBytes(content);
  params["meta"] = nullptr;
  if (meta) {
    params["meta"] = base::Json::object();
    for (const auto& [k, v] : *meta) params["meta"][k] = k == "thread_id" ? v : base::StripControlBytes(v);
  }
  return params;
}

notifyGate::notifyGate(sendFn send) : send_(std::move(send)) {}

void notifyGate::sendLocked(const std::string& content, const notifyMeta& meta) {
  send_(kChannelNotificationMethod, channelNotificationParams(content, meta));
}

void notifyGate::notify(const std::string& content, const notifyMeta& meta) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ready_) {
    sendLocked(content, meta);
    return;
  }
  std::size_t bytes = content.size();
  if (meta) {
    for (const auto& [k, v] : *meta) bytes += k.size() + v.size();
  }
  while (!buf_.empty() && (buf_.size() >= kCapacity || heldBytes_ + bytes > byteBudget)) {
    ++dropped_;
    log_.Printf("notify-gate: pre-init buffer full ({}), dropping oldest (total dropped: {})",
                kCapacity, dropped_);
    heldBytes_ -= buf_.front().bytes;
    buf_.pop_front();
  }
  buf_.push_back({content, meta, bytes});
  heldBytes_ += bytes;
  log_.Printf("notify-gate: buffered notification #{} pre-initialize (flushes on session init)",
              buf_.size());
}

void notifyGate::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  ready_ = true;
  if (buf_.empty()) return;
  log_.Printf("notify-gate: session initialized — flushing {} buffered notification(s)",
              buf_.size());
  for (const auto& n : buf_) sendLocked(n.content, n.meta);
  std::deque<gatedNotification>().swap(buf_);  // gives the memory back
  heldBytes_ = 0;
}

feedNotify notifyGate::notifier() {
  return [this](const std::string& content, const notifyMeta& meta) { notify(content, meta); };
}

}  // namespace vostrel::proxy
