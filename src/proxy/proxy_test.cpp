// Which handle the proxy's DM inbox serves: the boot bearer's, a bound
// agent's, never a silent fall back to the deployer's.
#include "proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/home.h"
#include "testing/log_capture.h"

namespace vostrel::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DMInboxBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    p.calls.startInbox = [this](const std::string& handle) {
      started.push_back(handle);
      return true;
    };
  }
  Proxy p{"http://127.0.0.1:1"};
  std::vector<std::string> started;
  testing::LogCapture log;
};

TEST_F(DMInboxBinding, StartTakesTheBearersHandle) {
  const std::string noHandle = "[vostrel-proxy] dm-inbox: no handle in bearer claims, subscriber not started\n";
  struct Case {
    const char* name;
    std::string bearer;
    std::vector<std::string> started;
    std::vector<std::string> log;
  } cases[] = {
      {"an agent's bearer", testing::MakeTestJWT({{"handle", "ada"}}), {"ada"}, {}},
      {"a domain is cut off", testing::MakeTestJWT({{"handle", "ada"}, {"domain", "lab"}}), {"ada"}, {}},
      {"the deployer's own bearer", testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}}), {"dee"}, {}},
      {"no handle claim", testing::MakeTestJWT({{"deployer_id", "dee"}}), {}, {noHandle}},
      {"a bearer that is no token", "opaque", {}, {noHandle}},
      {"no bearer", "", {}, {noHandle}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    log.Clear();
    p.startDMInbox(c.bearer);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(log.Lines(), c.log);
  }
}

TEST_F(DMInboxBinding, BindRefusesAnEmptyHandle) {
  p.bindDMInboxHandle("");
  EXPECT_THAT(started, IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("[vostrel-proxy] dm-inbox: empty agent handle — not binding (refusing a "
                                       "silent deployer-inbox fallback)\n"));
  log.Clear();
  p.bindDMInboxHandle("ada");
  EXPECT_THAT(started, ElementsAre("ada"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(DeployerBearer, OnlyTheDeployersOwnToken) {
  struct Case {
    const char* name;
    std::string bearer;
    bool deployer;
  } cases[] = {
      {"handle and deployer id agree", testing::MakeTestJWT({{"handle", "dee"}, {"deployer_id", "dee"}}), true},
      {"with a domain", testing::MakeTestJWT({{"handle", "dee"}, {"domain", "lab"}, {"deployer_id", "dee"}}), true},
      {"an agent of that deployer", testing::MakeTestJWT({{"handle", "ada"}, {"deployer_id", "dee"}}), false},
      {"an agent without a deployer", testing::MakeTestJWT({{"handle", "ada"}}), false},
      {"a deployer id without a handle", testing::MakeTestJWT({{"deployer_id", "dee"}}), false},
      {"empty claims", testing::MakeTestJWT({{"handle", ""}, {"deployer_id", ""}}), false},
      {"no token", "opaque", false},
      {"no bearer", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Proxy::isDeployerBearer(c.bearer), c.deployer) << c.name;
}

}  // namespace
}  // namespace vostrel::proxy
