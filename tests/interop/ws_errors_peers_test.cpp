// What a real client sees when it breaks the rules: python3-websockets
// clients send bad frames, an over-long message and a compressed message that
// inflates past the limit to our server, and read the close code that comes
// back (with CleanDisconnect off the server drops the socket unannounced,
// which the client reads as 1006). A client's own close of any valid code is
// answered cleanly either way, and the server's own close reaches the client
// with its code.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "../WebSocket/server_test_util.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"

namespace {

const std::string kPeers = std::string(JXO_TEST_DATA_DIR) + "/ws_peers/";

bool HavePython() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

// Starts python3-websockets on the cases and returns the close code it saw for each.
std::map<std::string, std::string> Provoke(uint16_t aPort, const std::vector<std::string>& aCases) {
  std::vector<std::string> args = {"/usr/bin/python3", kPeers + "provoke_client.py",
                                   "ws://127.0.0.1:" + std::to_string(aPort) + "/"};
  args.insert(args.end(), aCases.begin(), aCases.end());
  jxo::test::ChildProcess client;
  client.Start(args);
  std::map<std::string, std::string> seen;
  if (!client.WaitForOutput("DONE", 60000)) {
    ADD_FAILURE() << client.Output();
    return seen;
  }
  const std::string out = client.Output();
  static const std::regex line("CASE (\\S+) (\\S+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    seen[(*it)[1]] = (*it)[2];
  EXPECT_EQ(client.Wait(10000), 0) << out;
  return seen;
}

TEST(WsErrorsPeers, PythonClientsSeeTheCloseCodeOfWhatTheyBroke) {
  if (!HavePython()) GTEST_SKIP() << "python3-websockets missing";
  struct Case {
    const char* name;
    const char* clean;  // what the client sees with CleanDisconnect on
    const char* plain;  // and with it off (the server's default)
  };
  const Case cases[] = {
      {"utf8", "1007", "1006"},      {"opcode3", "1002", "1006"},    {"rsv1", "1002", "1006"},
      {"longping", "1002", "1006"},  {"fragping", "1002", "1006"},   {"orphan", "1002", "1006"},
      {"unmasked", "1002", "1006"},  {"close999", "1002", "1006"},   {"close1005", "1002", "1006"},
      {"close1byte", "1002", "1006"}, {"closeutf8", "1007", "1006"}, {"toobig", "1009", "1006"},
      {"bomb", "1009", "1006"},      {"close1000", "1000", "1000"},  {"close1001", "1000", "1000"},
      {"close3000", "1000", "1000"}, {"close4999", "1000", "1000"}, {"serverclose", "4001", "4001"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "CleanDisconnect" : "no CleanDisconnect");
    TjxoWebSocketServer server;
    server.SetNotifyEvents(neNoSync);
    server.Extensions().PerMessage_Deflate().Enabled = true;
    server.Options().ValidateUTF8 = true;
    server.Options().CleanDisconnect = clean;
    server.MaxMessageSize = 65536;
    server.OnMessage = [](TjxoWSConnection* c, const std::string& t) {
      if (t == "close:4001")
        c->Close(4001);
      else
        c->WriteData(t);
    };
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    srvtest::UseTestEngine(server);
    server.SetActive(true);
    auto seen = Provoke(server.BoundPort(), names);
    for (const Case& c : cases) EXPECT_EQ(seen[c.name], clean ? c.clean : c.plain) << c.name;
    server.SetActive(false);
  }
}

}  // namespace
