// One peer session against a scripted python3-websockets signalling server
// and a loopback coturn: what the session sends, in which order, and how it
// takes the server's commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_ICE_Client.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoP2P_PeerSession.h"
#include "test_coturn.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using jxo::test::ChildProcess;
using jxo::test::EventLog;

// The "RECV ..." lines the server printed, in order.
std::vector<std::string> Received(ChildProcess& p) {
  std::vector<std::string> out;
  std::istringstream in(p.Output());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RECV ", 0) == 0) out.push_back(line.substr(5));
  return out;
}

struct ScriptedServer {
  ChildProcess p;
  int port = 0;
  bool Start() {
    p.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/p2p/signalling_server.py"});
    if (!p.WaitForOutput("PORT ", 10000) || !p.WaitForOutput("\n", 10000)) return false;
    const std::string out = p.Output();
    port = std::stoi(out.substr(out.find("PORT ") + 5));
    return port > 0;
  }
  void Send(const std::string& aCmd, const std::string& aData = {}) { p.WriteStdin("SEND " + aCmd + " " + aData + "\n"); }
  ~ScriptedServer() {
    p.WriteStdin("QUIT\n");
    p.Stop();
  }
};

// One session on the scripted server, gathering through a loopback coturn;
// the application empties its first local description when asked to.
class PeerSessionSignalling : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(turn.Start()) << "coturn did not answer";
    ASSERT_TRUE(server.Start()) << server.p.Output();
    auto& o = s.RTCOptions();
    o.WebSocket.Port = server.port;  // the channel stays empty: path "/"
    o.ICE.Port = turn.Port();
    o.ICE.Username = "u";
    o.ICE.Password = "p";
    s.SetLocalAddresses([] { return std::vector<std::string>{"127.0.0.1"}; });
    s.OnRTCWebSocketBeforeConnect = [this](TPeerSession_Base*, TjxoWSClient*) { ++beforeConnect; };
    s.OnRTCLocalCandidate = [this](TPeerSession_Base*, const std::string& c, bool& accept) {
      accept = c.find("relay") != std::string::npos;
      log.Add("local " + c);
    };
    s.OnRTCLocalDescription = [this](TPeerSession_Base*, std::string& d) {
      if (descriptions++ == 0 && emptyFirst) d.clear();
      log.Add("description");
    };
    s.OnRTCRemoteCandidate = [this](TPeerSession_Base*, const std::string& c, bool& accept) {
      accept = c.find("accept-me") != std::string::npos;
      log.Add("remote " + c);
    };
    s.OnRTCWebSocketRemoteDisconnect = [this](TPeerSession_Base*, TjxoWSConnection*, bool&) { log.Add("bye"); };
  }
  // Connected, and every local candidate made (the relayed one is sent).
  void Gather() {
    s.GatherCandidates();
    ASSERT_TRUE(server.p.WaitForOutput("OPEN / " "rtcpeerconnection.talvoro", 5000)) << server.p.Output();
    ASSERT_TRUE(log.WaitFor("local ", 3)) << log.All();
  }

  jxo::test::Coturn turn;
  ScriptedServer server;
  EventLog log;
  std::atomic<int> beforeConnect{0}, descriptions{0};  // outlive the session's handlers
  bool emptyFirst = false;
  TPeerSession s;
};

TEST_F(PeerSessionSignalling, DescriptionFirstThenHeldCandidatesAndTheServersCommands) {
  ASSERT_NO_FATAL_FAILURE(Gather());
  // The candidates wait for our description.
  server.Send("sdp-offer");
  ASSERT_TRUE(server.p.WaitForOutput("RECV candidate", 10000)) << server.p.Output();
  auto got = Received(server.p);
  ASSERT_EQ(got.size(), 2u) << server.p.Output();
  EXPECT_EQ(got[0].rfind("offer v=0", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("candidate ", 0), 0u) << got[1];
  EXPECT_NE(got[1].find("typ relay"), std::string::npos) << got[1];

  // Gathering again while connected does not reconnect.
  s.GatherCandidates();
  ASSERT_TRUE(log.WaitFor("local ", 5)) << log.All();
  EXPECT_EQ(beforeConnect.load(), 1);
  EXPECT_EQ(server.p.Output().find("OPEN", server.p.Output().find("OPEN") + 1), std::string::npos);

  // Remote candidates go to the agent only when accepted.
  const std::string refused = R"({"candidate":"1 1 udp 2130706431 127.0.0.1 4000 typ host generation 0"})";
  const std::string taken = R"({"candidate":"2 1 udp 2130706431 127.0.0.1 4001 typ host generation 0","id":"accept-me"})";
  server.Send("remote-candidate", refused);
  server.Send("remote-candidate", taken);
  ASSERT_TRUE(log.WaitFor("remote ", 2)) << log.All();
  // The agent takes it just after the event; the refused one came first.
  auto& list = s.ICEClient()->ICECandidatePairs().RemoteCandidates();
  for (int i = 0; i < 5000 && list.Count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto remote = list.Items();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]->FPort, 4001);

  // "bye": the event, then the connection closes.
  server.Send("bye");
  ASSERT_TRUE(log.WaitFor("bye")) << log.All();
  EXPECT_TRUE(server.p.WaitForOutput("CLOSED", 5000)) << server.p.Output();
}

// An emptied description is not sent, and the candidates do not wait for it.
TEST_F(PeerSessionSignalling, EmptiedDescriptionHoldsNoCandidate) {
  emptyFirst = true;
  ASSERT_NO_FATAL_FAILURE(Gather());
  server.Send("sdp-offer");
  ASSERT_TRUE(server.p.WaitForOutput("RECV candidate", 10000)) << server.p.Output();
  // A later description still goes.
  server.Send("sdp-offer");
  ASSERT_TRUE(server.p.WaitForOutput("RECV offer", 10000)) << server.p.Output();
  auto got = Received(server.p);
  ASSERT_EQ(got.size(), 2u) << server.p.Output();
  EXPECT_EQ(got[0].rfind("candidate ", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("typ relay"), std::string::npos) << got[0];
  EXPECT_EQ(got[1].rfind("offer v=0", 0), 0u) << got[1];
  EXPECT_EQ(descriptions.load(), 2);
}

}  // namespace
