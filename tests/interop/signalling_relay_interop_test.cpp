// The signalling relay on the real WebSocket server in program mode
// (main-thread delivery) against python3-websockets peers over loopback; the
// relay's state is read between the steps.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"

namespace {

bool HavePythonWebsockets() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

// The "RECV ..." lines a peer printed, in order.
std::vector<std::string> Received(jxo::test::ChildProcess& aPeer) {
  std::vector<std::string> out;
  std::istringstream in(aPeer.Output());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RECV ", 0) == 0) out.push_back(line.substr(5));
  return out;
}

struct Peers {
  std::string url;
  std::vector<std::unique_ptr<jxo::test::ChildProcess>> all;
  jxo::test::ChildProcess& Open(const std::string& aPath) {
    all.push_back(std::make_unique<jxo::test::ChildProcess>());
    all.back()->Start(
        {"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/signalling_peer.py", url + aPath});
    return *all.back();
  }
  ~Peers() {
    for (auto& p : all) p->CloseStdin();
    for (auto& p : all) p->Stop();
  }
};

TEST(SignallingRelayInterop, PythonPeersFollowTheMessageSequence) {
  if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  TjxoWSPServer_RTCPeerConnection relay;  // outlives the server that routes to it
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neAsynchronous);  // as in the signalling server program
  server.Options().CleanDisconnect = true;
  server.SetPort(0);  // a free port
  server.AddBinding("127.0.0.1", 0);
  server.RegisterProtocol(&relay);
  server.SetActive(true);
  Peers peers;
  peers.url = "ws://127.0.0.1:" + std::to_string(server.BoundPort());
  auto has = [](jxo::test::ChildProcess& p, const std::string& text) {
    return [&p, text] { return p.Output().find(text) != std::string::npos; };
  };
  auto pump = [](const std::function<bool()>& done) {
    return jxo::plat::Application::Instance().WaitPumping(done, 20000);
  };
  // Steps run on the main thread (inside the pump), so the state can be read here.
  auto callerState = [&relay](size_t pending) {
    return [&relay, pending] {
      auto ch = relay.Channels().GetChannel("/room");
      return ch && ch->Caller() && !ch->Caller()->SDP.empty() && ch->Caller()->CandidatesPending().size() == pending;
    };
  };

  auto& c = peers.Open("/room");
  ASSERT_TRUE(pump(has(c, "RECV sdp-offer"))) << c.Output();
  EXPECT_NE(c.Output().find("OPEN rtcpeerconnection.talvoro"), std::string::npos);
  c.WriteStdin("SEND offer v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\nSEND candidate x\nSEND candidate y\n"
               "SEND candidate z \xC3\xA9\n");
  ASSERT_TRUE(pump(callerState(3))) << c.Output();

  auto& e = peers.Open("/room");
  ASSERT_TRUE(pump(has(e, "RECV sdp-answer"))) << e.Output();
  EXPECT_EQ(Received(e), (std::vector<std::string>{"remote-offer v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n",
                                                   "remote-candidate z \xC3\xA9", "remote-candidate y",
                                                   "remote-candidate x", "sdp-answer"}));

  // A third peer is closed with 1000 and hears nothing.
  auto& x = peers.Open("/room");
  ASSERT_TRUE(pump(has(x, "CLOSED 1000"))) << x.Output();
  EXPECT_TRUE(Received(x).empty());

  // Paths that differ in case or query are channels of their own.
  auto& upper = peers.Open("/Room");
  auto& query = peers.Open("/room?x=1");
  ASSERT_TRUE(pump(has(upper, "RECV sdp-offer")));
  ASSERT_TRUE(pump(has(query, "RECV sdp-offer")));

  e.WriteStdin("SEND answer answer-sdp\n");
  ASSERT_TRUE(pump(has(c, "RECV remote-answer answer-sdp"))) << c.Output();
  e.WriteStdin("SEND candidate e1\n");
  ASSERT_TRUE(pump([&] { return has(c, "RECV connectivity")() && has(e, "RECV connectivity")(); }));
  EXPECT_EQ(Received(c), (std::vector<std::string>{"sdp-offer", "remote-answer answer-sdp", "remote-candidate e1",
                                                   "connectivity"}));

  // The caller leaves: the callee hears "bye".
  c.WriteStdin("QUIT\n");
  ASSERT_TRUE(pump(has(e, "RECV bye"))) << e.Output();
  EXPECT_EQ(Received(e).back(), "bye");
  EXPECT_EQ(e.Output().find("BAD"), std::string::npos);
  e.WriteStdin("QUIT\n");
  ASSERT_TRUE(pump([&] { return relay.Channels().GetChannel("/room") == nullptr; }));
  peers.all.clear();
  server.SetActive(false);
  server.UnRegisterProtocol(&relay);
}

}  // namespace
