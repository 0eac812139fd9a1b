// The tool relay: one call of a mirrored tool goes upstream after the local
// rewrites, and a channel join or leave carries its side effects to the
// feeds, the DM inbox and the membership beat.
#include "proxy/relay.h"

#include <utility>

#include "base/tasks.h"
#include "proxy/proxy.h"
#include "proxy/spawn_ref.h"

namespace vostrel::proxy {

std::string channelFromResult(const Json* result) {
  if (result == nullptr || !result->is_object()) return "";
  auto it = result->find("content");
  if (it == result->end() || !it->is_array()) return "";
  for (const auto& item : *it) {
    if (!item.is_object() || item.value("type", "") != "text") continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    auto parsed = base::ParseJson(text->get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) continue;
    auto ch = parsed->find("channel");
    if (ch != parsed->end() && ch->is_string() && !ch->get_ref<const std::string&>().empty()) {
      return ch->get<std::string>();
    }
  }
  return "";
}

namespace {

// Calls into another component run on the caller's thread, and an unset
// entry is skipped; whatever such a call throws is logged under what and
// goes no further than the caller.
template <typename Fn, typename... Args>
void callComponent(std::string_view what, const Fn& fn, Args&&... args) {
  if (!fn) return;
  base::CallLogged(plog, what, [&] { fn(std::forward<Args>(args)...); });
}

std::string textArg(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return "";
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

mcp::ToolResult Proxy::forward(const base::Context& ctx, const std::string& name, const Json& request) {
  auto session = currentSession();
  if (!session) return mcp::TextResult(kNotConnected, true);

  Json arguments;  // null: the call has no arguments
  if (request.is_object()) {
    auto it = request.find("arguments");
    if (it != request.end() && it->is_object()) arguments = *it;
  }
  // The local rewrites: a failure in any of them ends the call with a result
  // the agent can read, and nothing is relayed.
  try {
    if (name == "post_channel" && calls.resolveAttachFiles) {
      if (auto refused = calls.resolveAttachFiles(ctx, arguments)) return std::move(*refused);
    }
    if (calls.injectProjectArgs) calls.injectProjectArgs(name, arguments);
    if (calls.injectTrustProfile) calls.injectTrustProfile(name, arguments);
  } catch (const std::exception& e) {
    return mcp::TextResult(fmt::format("prepare {} failed: {}", name, e.what()), true);
  } catch (...) {
    return mcp::TextResult(fmt::format("prepare {} failed", name), true);
  }

  auto result = session->CallTool(ctx, name, arguments);
  if (!result) {
    return mcp::TextResult(fmt::format("upstream {} failed: {}", name, result.error().What()), true);
  }
  // Only a join or leave reads its result; any other goes back as it came.
  if (name != "join_channel" && name != "leave_channel") return std::move(*result);
  auto value = std::move(*result).Value();
  if (!value) return mcp::TextResult(fmt::format("upstream {} failed: {}", name, value.error().What()), true);
  channelSideEffects(name, *value, arguments);
  return std::move(*value);
}

void Proxy::channelSideEffects(const std::string& name, const Json& result, const Json& arguments) {
  if (name != "join_channel" && name != "leave_channel") return;
  bool flagged = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                 result["isError"].get<bool>();
  auto channel = [&] {
    std::string ch = channelFromResult(&result);
    return ch.empty() ? textArg(arguments, "channel") : ch;
  };
  if (name == "join_channel" && !flagged) {
    std::string ch = channel();
    callComponent("feed subscribe", calls.subscribeFeed, ch);
    callComponent("dm-inbox seat", calls.addSeat, ch);
  } else if (name == "leave_channel") {
    std::string ch = channel();
    callComponent("feed unsubscribe", calls.unsubscribeFeed, ch);
    callComponent("dm-inbox seat removal", calls.removeSeat, ch);
  }
  // The heartbeat runs on its own task so that the tool result never waits for it.
  if (calls.beatMembership) {
    spawnTask("membership beat", [beat = calls.beatMembership](const base::Context&) { beat(); });
  }
}

void Proxy::selfBindSpawnChannel(const std::string& ref) {
  std::string channel = spawnChannelFromRef(ref);
  if (channel.empty()) return;
  callComponent("channel rejoin", calls.rejoinChannel, channel);
  callComponent("feed subscribe", calls.subscribeFeed, channel);
  callComponent("dm-inbox seat", calls.addSeat, channel);
  callComponent("membership beat", calls.beatMembership);
}

}  // namespace vostrel::proxy
