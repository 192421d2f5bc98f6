// The broker client without a network: envelopes reach the carried objects
// whose name they carry (in any letter case), an empty ID reaches the
// broker's own events, an unknown one nobody; moving a carried object to
// another broker leaves the old one's list; sends need a client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_Broker_Server.h"
#include "jxoWebSocket_Protocol_Client.h"
#include "test_carried.h"

namespace {

// A carried client object that logs what reaches it (delivered at once).
class Carried : public jxo::test::LoggingCarried<TjxoWSProtocol_Client_Base> {
 public:
  Carried(const std::string& aName, std::vector<std::string>& aLog) : LoggingCarried(aName, aLog) {
    SetNotifyEvents(neNoSync);
  }
};

struct BrokerClient : ::testing::Test {
  std::vector<std::string> log;
  Carried alpha{"alpha", log}, beta{"beta", log};
  TjxoWSProtocol_Broker_Client broker;
  std::shared_ptr<TjxoWSConnection_Memory> conn = std::make_shared<TjxoWSConnection_Memory>();

  BrokerClient() {
    broker.OnMessage = [this](TjxoWSConnection*, const std::string& t) { log.push_back("broker text " + t); };
    broker.DoRegisterProtocol(&alpha);
    broker.DoRegisterProtocol(&beta);
    alpha.SetBroker(&broker);
    beta.SetBroker(&broker);
  }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }
};

TEST_F(BrokerClient, EnvelopesReachTheObjectsTheyName) {
  EXPECT_EQ(broker.Protocol, "broker.talvoro");
  EXPECT_EQ(broker.NotifyEvents(), neNoSync);
  struct Case {
    std::string envelope;
    std::vector<std::string> reached;
  } cases[] = {
      {"006.alphahello", {"alpha text hello"}},
      {"004BETAhi", {"beta text hi"}},                // the name alone, another letter case
      {"005gammalost", {}},                           // nobody carries it
      {"000for the broker", {"broker text 000for the broker"}},  // the whole text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    conn->MsgReceived = c.envelope;
    broker.DoEventMessage(conn);
    EXPECT_EQ(Take(), c.reached);
    EXPECT_EQ(conn->MsgReceived, c.envelope);  // the connection's text is left as it came
  }
  jxo::plat::MemoryStream& bin = conn->MsgBinaryReceived();
  bin.Clear();
  jxo::plat::MemoryStream payload(std::string("\x01\x02", 2));
  jxo::plat::MemoryStream wrapped = jxoBrokerBinaryEnvelope(beta.BrokerID(), payload);
  bin.CopyFrom(wrapped);
  broker.DoEventBinary(conn);
  EXPECT_EQ(Take(), std::vector<std::string>{"beta binary " + std::string("\x01\x02", 2)});
}

TEST_F(BrokerClient, ConnectAndDisconnectWalkTheObjectsLastToFirst) {
  broker.DoEventConnect(conn);
  EXPECT_EQ(broker.Connection(), conn);
  broker.DoEventDisconnect(conn);
  EXPECT_FALSE(broker.Connection());
  EXPECT_EQ(Take(), (std::vector<std::string>{"beta connect", "alpha connect", "beta before", "alpha before",
                                              "beta after", "alpha after"}));
}

TEST_F(BrokerClient, MovingAndDestroyingLeaveNoStaleEntries) {
  {
    TjxoWSProtocol_Broker_Client other;
    alpha.SetBroker(&other);
    EXPECT_EQ(broker.ProtocolObjects(), std::vector<TjxoWSProtocol_Client_Base*>{&beta});
    EXPECT_EQ(other.ProtocolObjects(), std::vector<TjxoWSProtocol_Client_Base*>{&alpha});
  }
  EXPECT_EQ(alpha.Broker(), nullptr);  // the broker went and told it
  {
    Carried gone("gone", log);
    gone.SetBroker(&broker);
  }
  EXPECT_EQ(broker.ProtocolObjects().size(), 1u);
  // Without a client nothing is sent, with or without a broker.
  alpha.WriteData("nowhere");
  beta.WriteData("nowhere");
  EXPECT_TRUE(Take().empty());
}

}  // namespace
