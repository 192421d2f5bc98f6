// Two of our signalling clients on WebSocket clients against the running
// SignalServer program: roles, descriptions and candidates relayed unchanged,
// "connectivity", and "bye" closing the peer that stays.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Client.h"
#include "signalserver_process.h"
#include "test_log.h"

namespace {

// One peer: a WebSocket client with the signalling client attached, events
// reported on its reading thread.
struct Peer {
  // Handlers are set before the test connects, so the first message, the relay's request for an
  // offer or answer, already finds them.
  explicit Peer(const std::string& aDescription) {
    client.SetNotifyEvents(neNoSync);
    rtc.SetClient(&client);
    rtc.OnRTCLocalDescription = [this, aDescription](auto*, TjxoWSConnection*, TjxoICERTCSdpType t, std::string& sdp) {
      // Filling sdp supplies the reply. The same text serves either role, since the relay decides
      // through t whether this peer offers or answers.
      sdp = aDescription;
      log.Add(t == sdptOffer ? "sdp-offer" : "sdp-answer");
    };
    rtc.OnRTCRemoteDescription = [this](auto*, TjxoWSConnection*, TjxoICERTCSdpType t, const std::string& sdp) {
      log.Add(std::string(t == sdptOffer ? "remote-offer " : "remote-answer ") + sdp);
    };
    rtc.OnRTCRemoteCandidate = [this](auto*, TjxoWSConnection*, const std::string& c) {
      log.Add("remote-candidate " + c);
    };
    rtc.OnRTCConnectivity = [this](auto*, TjxoWSConnection*) { log.Add("connectivity"); };
    // The bool is left as it was passed in, and the test below expects the client to close by
    // itself after "bye".
    rtc.OnRTCRemoteDisconnect = [this](auto*, TjxoWSConnection*, bool&) { log.Add("bye"); };
    // The connection's events go to the attached sub-protocol object.
    rtc.OnDisconnect = [this](TjxoWSConnection*, int) { log.Add("disconnected"); };
  }
  // Disconnects first, while log and rtc still exist for the handlers, and only then detaches rtc
  // from the client.
  ~Peer() {
    client.SetActive(false);
    rtc.SetClient(nullptr);
  }
  // Members are destroyed in reverse order: rtc goes first, so the log its handlers write to and
  // the client it was attached to both outlive it.
  TjxoWSClient client;
  jxo::test::EventLog log;
  TjxoWSProtocol_RTCPeerConnection_Client rtc;
};

TEST(SignalServerClients, TwoPeersSignalThroughTheProgram) {
  ASSERT_TRUE(sigtest::HaveBinary()) << "build the SignalServer target first";
  if (!sigtest::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  sigtest::Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  sigtest::Driver sync;  // tells when the server has handled what was sent
  sync.Start(server.Url());

  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=caller\r\n";
  const std::string answer = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=callee\r\n";
  const std::string a1 = "candidate:1 1 UDP 16777215 127.0.0.1 40001 typ relay raddr 10.0.0.1 rport 5000";
  const std::string a2 = "candidate:2 1 UDP 16777214 127.0.0.1 40002 typ relay raddr 10.0.0.1 rport 5001";
  const std::string b1 = "candidate:3 1 UDP 16777215 127.0.0.1 40003 typ relay raddr 10.0.0.2 rport 6000";

  // Held by pointer so that the test can end this peer midway with reset().
  auto caller = std::make_unique<Peer>(offer);
  caller->client.SetURL(server.Url() + "/call?id=7");
  ASSERT_TRUE(caller->client.Connect(10000));
  EXPECT_EQ(caller->client.Connection()->Protocol, "rtcpeerconnection.talvoro");
  ASSERT_TRUE(caller->log.WaitFor("sdp-offer"));
  caller->rtc.AddIceCandidate(a1);
  caller->rtc.AddIceCandidate(a2);
  // Both candidates must be stored before the callee joins, or it could receive them one by one as
  // a1, a2 instead of newest first.
  ASSERT_TRUE(sync.Sync());

  Peer callee(answer);
  callee.client.SetURL(server.Url() + "/call?id=7");
  ASSERT_TRUE(callee.client.Connect(10000));
  // Sending b1 before the relay has handled the answer would leave it pending; the answer would
  // then release it without the "connectivity" awaited below.
  ASSERT_TRUE(caller->log.WaitFor("remote-answer")) << caller->log.All();
  callee.rtc.AddIceCandidate(b1);
  ASSERT_TRUE(callee.log.WaitFor("connectivity")) << callee.log.All();
  ASSERT_TRUE(caller->log.WaitFor("connectivity")) << caller->log.All();
  // "connectivity" comes last for both peers, so having waited for it, the whole history can be
  // compared. The pending a2 precedes a1.
  EXPECT_EQ(callee.log.Lines(), (std::vector<std::string>{"remote-offer " + offer, "remote-candidate " + a2,
                                                          "remote-candidate " + a1, "sdp-answer", "connectivity"}));
  EXPECT_EQ(caller->log.Lines(), (std::vector<std::string>{"sdp-offer", "remote-answer " + answer,
                                                           "remote-candidate " + b1, "connectivity"}));

  // The caller leaves: the callee hears "bye", and its client closes the connection.
  caller.reset();
  ASSERT_TRUE(callee.log.WaitFor("bye")) << callee.log.All();
  ASSERT_TRUE(callee.log.WaitFor("disconnected")) << callee.log.All();
  EXPECT_FALSE(callee.client.Active());
  ASSERT_TRUE(sync.Sync());
  const std::string log = server.proc.Output();
  size_t disconnects = 0;
  for (size_t at = log.find("Disconnected ("); at != std::string::npos; at = log.find("Disconnected (", at + 1))
    ++disconnects;
  // A lower bound: caller and callee make two, and the driver's sync probes may add lines of their
  // own.
  EXPECT_GE(disconnects, 2u) << log;
}

}  // namespace
