// The broker envelopes on the wire against python3-websockets, which frames
// and parses them itself: a python client reaching the objects our server's
// broker carries, and our broker client carrying the signalling client for a
// scripted python server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "broker_answering.h"
#include "jxoBase_Helpers.h"
#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Protocol_Broker_Server.h"
#include "jxoWebSocket_Protocol_Client.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Client.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"
#include "test_pyscript.h"

namespace {

const std::string kScript = std::string(JXO_TEST_DATA_DIR) + "/protocols/broker_peer.py";

// What handlers saw, from whatever thread they ran on.
struct Notes {
  std::mutex lock;
  std::vector<std::string> items;
  void Add(const std::string& s) {
    std::lock_guard g(lock);
    items.push_back(s);
  }
  std::vector<std::string> All() {
    std::lock_guard g(lock);
    return items;
  }
};

std::string Hex(const std::string& aBytes) {
  return jxoBytesToHex(std::span(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size()), false);
}

TEST(BrokerPeers, PythonClientReachesTheCarriedObjects) {
  Answering alpha("alpha"), beta("beta");
  alpha.Guid = "5F2D8C1E9A4B4E7F8D3C2B1A0F9E8D7C";  // answers go out as Guid.Protocol
  Notes own, errors;
  TjxoWSProtocol_Broker_Server broker;
  broker.OnMessage = [&](TjxoWSConnection*, const std::string& t) { own.Add(t); };
  broker.OnError = [&](TjxoWSConnection*, const std::string& e) { errors.Add(e); };
  TjxoWebSocketServer server;
  ServeThroughBroker(server, broker, {&alpha, &beta});

  jxo::test::ChildProcess py;
  py.Start({"/usr/bin/python3", kScript, "client", "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/"});
  ASSERT_TRUE(py.WaitForOutput("CLOSED", 15000)) << py.Output();

  const std::string out = py.Output();
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
  EXPECT_EQ(out.find("NOT CLOSED"), std::string::npos) << out;
  const std::string expected = "PROTOCOL broker.talvoro\n"
                               "TEXT " + alpha.BrokerID() + " alpha:one\n"
                               "TEXT " + beta.BrokerID() + " beta:two\n"
                               "BINARY " + beta.BrokerID() + " " + Hex("beta:" + std::string("\x00\x01\xff", 3)) + "\n"
                               "TEXT " + alpha.BrokerID() + " alpha:three\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  // An envelope without an ID goes whole to the broker's own event; one that
  // names nobody reaches no one; one that is no envelope is reported.
  EXPECT_EQ(own.All(), std::vector<std::string>{"000to the broker"});
  ASSERT_EQ(errors.All().size(), 1u);
  EXPECT_EQ(errors.All()[0].rfind("Error reading Broker Message: ", 0), 0u) << errors.All()[0];
  server.SetActive(false);
}

// A carried client object that keeps what it receives.
class Collecting : public TjxoWSProtocol_Client_Base {
 public:
  Collecting(const std::string& aName, Notes& aNotes) {
    Protocol = aName;
    OnMessage = [&aNotes](TjxoWSConnection*, const std::string& t) { aNotes.Add("text " + t); };
    OnBinary = [&aNotes](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      aNotes.Add("binary " + Hex(s.ToBytes()));
    };
  }
  ~Collecting() override { BeginDestroy(); }
};

TEST(BrokerPeers, OurBrokerClientCarriesTheSignallingClient) {
  jxo::test::PyScript py("protocols/broker_peer.py", {"server"});
  Notes seen;
  // Outlive the client that delivers to them.
  TjxoWSProtocol_RTCPeerConnection_Client rtc;
  rtc.Guid = "0B7E5A3C2D1F4E6A9C8B7A6F5E4D3C2B";  // the server answers under the ID it was sent
  Collecting alpha("alpha", seen);
  TjxoWSProtocol_Broker_Client broker;
  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  broker.SetClient(&client);
  broker.RegisterProtocol(&rtc);
  broker.RegisterProtocol(&alpha);
  broker.OnMessage = [&](TjxoWSConnection*, const std::string& t) { seen.Add("broker " + t); };
  rtc.OnRTCLocalDescription = [&](auto*, TjxoWSConnection*, TjxoICERTCSdpType t, std::string& sdp) {
    sdp = t == sdptOffer ? "v=0 offer" : "v=0 answer";
    seen.Add("local description");
  };
  rtc.OnRTCRemoteCandidate = [&](auto*, TjxoWSConnection*, const std::string& c) { seen.Add("candidate " + c); };
  rtc.OnRTCRemoteDisconnect = [&](auto*, TjxoWSConnection*, bool&) { seen.Add("bye"); };

  client.SetURL("ws://127.0.0.1:" + std::to_string(py.Port()) + "/");
  ASSERT_TRUE(client.Connect(10000));
  // The server waits for a binary envelope from a carried object after its text to the broker.
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] { return seen.All().size() >= 4; }, 15000))
      << py.Output();
  jxo::plat::MemoryStream bytes(std::string("\x01\x02\xff", 3));
  alpha.WriteData(bytes);
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] { return py.Output().find("CLOSED") != std::string::npos; }, 15000))
      << py.Output();
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return !client.Active(); }, 10000));

  const std::string out = py.Output();
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
  EXPECT_NE(out.find("TEXT " + rtc.BrokerID() + " {\"cmd\":\"offer\""), std::string::npos) << out;
  EXPECT_NE(out.find("BINARY " + alpha.BrokerID() + " 0102ff\n"), std::string::npos) << out;
  // The envelope that names nobody carried a "bye": had it been delivered, the
  // session would have ended before the binary and the broker's own text.
  EXPECT_EQ(seen.All(), (std::vector<std::string>{"local description",
                                                  "candidate candidate:1 1 UDP 1 127.0.0.1 5000 typ host",
                                                  "binary 0102", "broker 000hello", "bye"}));
}

}  // namespace
