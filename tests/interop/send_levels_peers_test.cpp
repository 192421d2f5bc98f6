// Queued sends as a real client receives them: the server queues text on the
// last level and binary on the first, whole and cut into fragments, with
// permessage-deflate agreed. A python3-websockets client must read every
// message whole, the first level's before the last level's, and only the
// whole messages compressed (a message cut to a size goes out plain).
#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "../WebSocket/server_test_util.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"

namespace {

TEST(SendLevelsPeers, PythonClientReadsLowerLevelsFirstAndEveryFragmentedMessageWhole) {
  if (jxo::test::RunProgram({"/usr/bin/python3", "-c", "import websockets"}) != 0)
    GTEST_SKIP() << "python3-websockets missing";
  std::mutex lock;
  std::vector<std::variant<std::string, std::string>> held;  // text, binary
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.Extensions().PerMessage_Deflate().Enabled = true;
  server.QueueOptions().Text.Level = qmLevel2;
  server.QueueOptions().Binary.Level = qmLevel0;
  server.OnMessage = [&](TjxoWSConnection* c, const std::string& t) {
    std::lock_guard g(lock);
    if (t != "go") {
      held.emplace_back(std::in_place_index<0>, t);
      return;
    }
    // In the order received: t1 cut, b1 whole, t2 whole, b2 cut.
    for (size_t i = 0; i < held.size(); ++i) {
      const int size = i == 0 ? 1000 : i == 3 ? 4096 : 0;
      if (held[i].index() == 0) {
        c->WriteData(std::get<0>(held[i]), size);
      } else {
        jxo::plat::MemoryStream s(std::get<1>(held[i]));
        c->WriteData(s, size);
      }
    }
  };
  server.OnBinary = [&](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
    std::lock_guard g(lock);
    held.emplace_back(std::in_place_index<1>, s.ToBytes());
  };
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  srvtest::UseTestEngine(server);
  server.SetActive(true);

  jxo::test::ChildProcess client;
  client.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/ws_peers/levels_client.py",
                "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/"});
  ASSERT_TRUE(client.WaitForOutput("DONE", 20000)) << client.Output();
  const std::string out = client.Output();
  EXPECT_NE(out.find("ORDER b1 b2 t1 t2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("COMPRESSED 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CLOSE 1000\n"), std::string::npos) << out;
  EXPECT_EQ(client.Wait(10000), 0);
  server.SetActive(false);
}

}  // namespace
