// Upgrades that race to redeem one session id on their own connection
// threads: exactly one gets in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_test_util.h"
#include "test_log.h"

using namespace srvtest;

namespace {

TEST(ServerAuthConcurrency, OneSessionIdLetsOneUpgradeIn) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.Authentication().Enabled = true;
  server.Authentication().AuthUsers.Add("user=pw");
  server.OnConnect = [&](TjxoWSConnection*) { log.Add("connect"); };
  Listen(server);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient issue(server.BoundPort());
    issue.Send("GET /jxo/req/auth/session/user/pw HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(issue.WaitClosed());
    const std::string& reply = issue.Data();
    const size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    const std::string id = reply.substr(body + 4, 32);

    std::vector<std::unique_ptr<RawClient>> racers;
    for (int i = 0; i < 8; ++i) racers.push_back(std::make_unique<RawClient>(server.BoundPort()));
    for (auto& r : racers) r->Send(Upgrade("/jxo/auth/session/" + id, ""));
    int accepted = 0;
    for (auto& r : racers) {
      r->ReadUntil("\r\n\r\n");
      accepted += r->Data().rfind("HTTP/1.1 101", 0) == 0;
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(log.WaitFor("connect", size_t(round + 1)));
  }
  EXPECT_EQ(log.Count("connect"), 3u);
}

}  // namespace
