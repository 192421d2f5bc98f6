// The signalling sub-protocol client on a WebSocket client against a scripted
// python3-websockets signalling server: the exact JSON of "offer", "answer"
// and "candidate", the events of the server's commands and "bye".
#include <gtest/gtest.h>

#include <mutex>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Client.h"
#include "test_process.h"

namespace {

class SignallingClient : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(SignallingClient, ScriptedServerRun) {
  jxo::test::ChildProcess py;
  py.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/client/signal_server.py"});
  ASSERT_TRUE(py.WaitForOutput("PORT ", 15000)) << py.Output();
  py.WaitForOutput("\n", 2000);
  const std::string out = py.Output();
  const int port = std::stoi(out.substr(out.find("PORT ") + 5));

  // What the handlers use outlives the client and its sub-protocol object.
  std::mutex lock;
  std::vector<std::string> seen;
  auto note = [&](const std::string& s) {
    std::lock_guard g(lock);
    seen.push_back(s);
  };
  bool messageRaised = false;

  TjxoWSProtocol_RTCPeerConnection_Client rtc;  // outlives the client that delivers to it
  TjxoWSClient client;
  client.SetNotifyEvents(GetParam());
  rtc.SetClient(&client);
  EXPECT_EQ(rtc.NotifyEvents(), GetParam());
  std::string protocol;  // as the first command finds it: the exchange may be over before Connect returns
  rtc.OnRTCLocalDescription = [&](auto*, TjxoWSConnection* c, TjxoICERTCSdpType t, std::string& sdp) {
    sdp = t == sdptOffer ? "v=0 offer" : "v=0 answer";
    if (t == sdptOffer) {
      std::lock_guard g(lock);
      protocol = c ? c->Protocol : "no connection";
    }
    note(t == sdptOffer ? "local offer" : "local answer");
  };
  rtc.OnRTCRemoteDescription = [&](auto*, TjxoWSConnection*, TjxoICERTCSdpType t, const std::string& sdp) {
    note(std::string(t == sdptOffer ? "remote offer " : "remote answer ") + sdp);
  };
  rtc.OnRTCRemoteCandidate = [&](auto* sender, TjxoWSConnection*, const std::string& c) {
    note("candidate " + c);
    sender->AddIceCandidate("candidate:mine");
  };
  rtc.OnRTCConnectivity = [&](auto*, TjxoWSConnection*) { note("connectivity"); };
  rtc.OnRTCRemoteDisconnect = [&](auto*, TjxoWSConnection*, bool& disconnect) {
    EXPECT_TRUE(disconnect);
    note("bye");
  };
  client.OnMessage = [&](TjxoWSConnection*, const std::string&) { messageRaised = true; };

  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(client.Connect(10000));
  // The main thread runs the events in neAsynchronous: pump while the script runs.
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] { return py.Output().find("CLOSED") != std::string::npos; }, 15000))
      << py.Output();
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return !client.Active(); }, 10000));
  jxo::plat::Application::Instance().WaitPumping([] { return false; }, 50);  // drain what was posted

  const std::string log = py.Output();
  for (const char* cmd : {"OK offer", "OK answer", "OK candidate"}) EXPECT_NE(log.find(cmd), std::string::npos) << log;
  EXPECT_EQ(log.find("BAD"), std::string::npos) << log;
  std::lock_guard g(lock);
  EXPECT_EQ(protocol, "rtcpeerconnection.talvoro");
  EXPECT_EQ(seen, (std::vector<std::string>{"local offer", "local answer", "remote offer v=0 remote offer",
                                            "candidate candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "connectivity",
                                            "bye"}));
  EXPECT_FALSE(messageRaised);  // the sub-protocol takes its messages
}

INSTANTIATE_TEST_SUITE_P(Modes, SignallingClient, ::testing::Values(neNoSync, neAsynchronous),
                         [](const auto& info) { return std::string(info.param == neNoSync ? "NoSync" : "Async"); });

}  // namespace
