#include "proxy/relay.h"

#include <optional>

#include <gtest/gtest.h>

#include "mcp/server.h"

namespace vostrel::proxy {
namespace {

TEST(ChannelFromResult, TakesTheFirstTextItemNamingAChannel) {
  struct Case {
    const char* name;
    std::optional<Json> result;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"plain text", mcp::TextResult("hello"), ""},
      {"object without channel", mcp::TextResult(R"({"ok":true})"), ""},
      {"empty channel", mcp::TextResult(R"({"channel":""})"), ""},
      {"non-text channel", mcp::TextResult(R"({"channel":5})"), ""},
      {"second item", Json{{"content", Json::array({{{"type", "text"}, {"text", "[1]"}},
                                                     {{"type", "image"}, {"text", R"({"channel":"x"})"}},
                                                     {{"type", "text"}, {"text", R"({"channel":"y"})"}}})}},
       "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channelFromResult(c.result ? &*c.result : nullptr), c.want);
  }
}

}  // namespace
}  // namespace vostrel::proxy
