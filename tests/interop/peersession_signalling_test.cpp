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

TEST(PeerSessionSignalling, DescriptionFirstThenHeldCandidatesAndTheServersCommands) {
  jxo::test::Coturn turn;
  ASSERT_TRUE(turn.Start()) << "coturn did not answer";
  ScriptedServer server;
  ASSERT_TRUE(server.Start()) << server.p.Output();

  EventLog log;
  std::atomic<int> beforeConnect{0}, descriptions{0};  // outlive the session's handlers
  TPeerSession s;
  auto& o = s.RTCOptions();
  o.WebSocket.Port = server.port;  // the channel stays empty: path "/"
  o.ICE.Port = turn.Port();
  o.ICE.Username = "u";
  o.ICE.Password = "p";
  s.SetLocalAddresses([] { return std::vector<std::string>{"127.0.0.1"}; });
  s.OnRTCWebSocketBeforeConnect = [&](TPeerSession_Base*, TjxoWSClient*) { ++beforeConnect; };
  s.OnRTCLocalCandidate = [&](TPeerSession_Base*, const std::string& c, bool& accept) {
    accept = c.find("relay") != std::string::npos;
    log.Add("local " + c);
  };
  // The first description is emptied by the application: nothing goes out.
  s.OnRTCLocalDescription = [&](TPeerSession_Base*, std::string& d) {
    if (descriptions++ == 0) d.clear();
    log.Add("description");
  };
  s.OnRTCRemoteCandidate = [&](TPeerSession_Base*, const std::string& c, bool& accept) {
    accept = c.find("accept-me") != std::string::npos;
    log.Add("remote " + c);
  };
  s.OnRTCWebSocketRemoteDisconnect = [&](TPeerSession_Base*, TjxoWSConnection*, bool&) { log.Add("bye"); };

  s.GatherCandidates();
  ASSERT_TRUE(server.p.WaitForOutput("OPEN / " "rtcpeerconnection.talvoro", 5000)) << server.p.Output();
  ASSERT_TRUE(log.WaitFor("local ", 3)) << log.All();
  server.Send("sdp-offer");
  ASSERT_TRUE(log.WaitFor("description", 1));
  // The candidates wait for a description that was sent.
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

}  // namespace
