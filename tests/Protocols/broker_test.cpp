// The broker: envelopes, dispatch to the carried protocols, and the carried
// protocols' sends through broker connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jxoWebSocket_Protocol_Broker_Server.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "protocols_test_util.h"
#include "test_carried.h"

namespace {

using prototest::FakeServer;
using prototest::Frames;
using prototest::NewPeer;

// A carried protocol that records what reaches it.
using Carried = jxo::test::LoggingCarried<TjxoWSProtocol_Subscription_Server_Base>;

// The text envelope is three decimal digits giving the length of the ID, then the ID, then the
// text. In "012presence.tal{\"a\":1}" the 12 covers "presence.tal", and what follows is the text.
// A wire string that ends too early is not an error: it yields what is there, down to two empty
// fields for "1".
TEST(BrokerEnvelope, TextReadAndWrite) {
  struct Case {
    std::string wire, id, text;
  };
  const std::vector<Case> cases = {
      {"012presence.tal{\"a\":1}", "presence.tal", "{\"a\":1}"},
      {"000hello", "", "hello"},
      {"010abc", "abc", ""},                           // shorter than announced
      {"1", "", ""},
      {"002\xC3\xA9xrest", "\xC3\xA9x", "rest"},       // counted in characters, not bytes
      {"002\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80", "z"},  // one character outside the BMP counts two
  };
  for (const Case& c : cases) {
    TjxoWSBrokerMessage m;
    m.Read(c.wire);
    EXPECT_EQ(m.ID, c.id) << c.wire;
    EXPECT_EQ(m.Text, c.text) << c.wire;
  }
  TjxoWSBrokerMessage w;
  // "G.presence.tal" has 14 characters, so Write puts "014" in front.
  w.ID = "G.presence.tal";
  w.Text = "{}";
  EXPECT_EQ(w.Write(), "014G.presence.tal{}");
  // The largest ID three digits can announce is 999 characters long, so 1000 has to raise rather
  // than write a prefix that Read would split in the wrong place.
  w.ID = std::string(1000, 'x');
  EXPECT_ANY_THROW(w.Write());  // three digits cannot announce it

  TjxoWSBrokerMessage bad;
  // A prefix that is not a number raises, unlike the merely short "1" above, which reads as empty.
  EXPECT_ANY_THROW(bad.Read("x12abc"));
}

// The binary header works like the text one but with ten digits for the length, and both Write and
// Read change the stream itself: one puts the header before the payload, the other takes it off
// again.
TEST(BrokerEnvelope, BinaryHeaderRoundTripAndHostileLength) {
  jxo::plat::MemoryStream s(std::string("\x01\x02\x03", 3));
  TjxoWSBrokerBinary w;
  w.ID = "files.talvoro";
  w.Write(s);
  // The total is 10 digits, 13 characters of ID and 3 bytes of payload, 26 in all.
  EXPECT_EQ(s.ToBytes(), std::string("0000000013files.talvoro\x01\x02\x03", 26));
  TjxoWSBrokerBinary r;
  r.Read(s);
  EXPECT_EQ(r.ID, "files.talvoro");
  EXPECT_EQ(s.ToBytes(), std::string("\x01\x02\x03", 3));

  // A length beyond the bytes present is no header: nothing is taken off.
  jxo::plat::MemoryStream lie(std::string("9999999999ab"));
  // The reader still holds "files.talvoro" from the read before, so the empty ID below also shows
  // that a failed read clears the old one.
  r.Read(lie);
  EXPECT_EQ(r.ID, "");
  EXPECT_EQ(lie.ToBytes(), "9999999999ab");
}

// A broker registered at a fake server, carrying three protocols, two of which differ only in
// letter case. Events of the broker and of the carried protocols go into one log, so the tests can
// compare the order between them as well as the content.
struct BrokerFixture : ::testing::Test {
  void SetUp() override {
    server.RegisterProtocol(&broker);
    broker.OnMessage = [this](TjxoWSConnection*, const std::string& t) { log.push_back("broker text " + t); };
    broker.OnConnect = [this](TjxoWSConnection*) { log.push_back("broker connect"); };
    broker.OnDisconnect = [this](TjxoWSConnection*, int code) {
      log.push_back("broker disconnect " + std::to_string(code));
    };
    broker.OnError = [this](TjxoWSConnection*, const std::string& e) { log.push_back("broker error " + e); };
    broker.RegisterProtocol(&presence);
    broker.RegisterProtocol(&alsoPresence);
    broker.RegisterProtocol(&files);
  }
  void TearDown() override {
    // The carried protocols leave while the broker is still registered, the reverse of the order
    // in SetUp.
    for (auto* p : {&presence, &alsoPresence, &files}) broker.UnRegisterProtocol(p);
    server.UnRegisterProtocol(&broker);
  }

  // Declared before the carried protocols because they write to it: members are destroyed in
  // reverse order, so the log outlives them.
  std::vector<std::string> log;
  FakeServer server;
  TjxoWSProtocol_Broker_Server broker;
  Carried presence{"presence.talvoro", log};
  Carried alsoPresence{"PRESENCE.talvoro", log};
  Carried files{"files.talvoro", log};
};

TEST_F(BrokerFixture, RegistrationSetsBrokerAndServer) {
  EXPECT_EQ(presence.Broker(), &broker);
  // The carried protocol was never registered at the server itself; it reaches it through its
  // broker.
  EXPECT_EQ(presence.EffectiveServer(), &server);
  EXPECT_EQ(broker.ProtocolObjects(), (std::vector<TjxoWSProtocol_Server_Base*>{&presence, &alsoPresence, &files}));
  broker.UnRegisterProtocol(&files);
  EXPECT_EQ(files.Broker(), nullptr);
  EXPECT_EQ(files.Server(), nullptr);
  EXPECT_EQ(broker.ProtocolObjects().size(), 2u);
}

TEST_F(BrokerFixture, MessagesReachEveryMatchingObject) {
  auto c = NewPeer("/", "broker.talvoro");
  broker.DoNotifyMessage(c, "016presence.talvoro{\"m\":1}");  // two objects match, last registered first
  broker.DoNotifyMessage(c, "013FILES.TALVORObody");           // letter case of the ID does not matter
  broker.DoNotifyMessage(c, "007unknownlost");                  // no such object: nobody
  broker.DoNotifyMessage(c, "000own text");                     // no ID: the broker's own event, whole text
  broker.DoNotifyMessage(c, "");                                // nothing at all
  jxo::plat::MemoryStream bin(std::string("0000000013files.talvoroBIN"));
  broker.DoNotifyBinary(c, bin);
  EXPECT_EQ(log, (std::vector<std::string>{"PRESENCE.talvoro text {\"m\":1}", "presence.talvoro text {\"m\":1}",
                                           "files.talvoro text body", "broker text 000own text",
                                           "files.talvoro binary BIN"}));
  log.clear();
  // A malformed prefix, which makes the envelope's Read raise, ends here as the broker's error
  // event. The single log entry shows that neither a carried protocol nor the broker's message
  // event saw the text as well.
  broker.DoNotifyMessage(c, "x1yabc");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("broker error Error reading Broker Message: ", 0), 0u) << log[0];
}

// Connecting tells the carried protocols first and the broker last. Disconnecting takes two
// passes, one before the broker's event and one after it, and each pass goes from the last
// registered object to the first.
TEST_F(BrokerFixture, ConnectAndDisconnectWalkTheObjectsAroundTheBrokersEvent) {
  auto c = NewPeer("/", "broker.talvoro");
  broker.DoNotifyConnect(c);
  broker.DoNotifyDisconnect(c, 1000);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "files.talvoro connect", "PRESENCE.talvoro connect", "presence.talvoro connect",
                     "broker connect", "files.talvoro before", "PRESENCE.talvoro before",
                     "presence.talvoro before", "broker disconnect 1000", "files.talvoro after",
                     "PRESENCE.talvoro after", "presence.talvoro after"}));
}

TEST_F(BrokerFixture, CarriedSendsAreWrappedOnlyForBrokerConnections) {
  // The different letter case is deliberate: the connection must still count as a broker
  // connection.
  auto viaBroker = NewPeer("/", "Broker.Talvoro");
  auto direct = NewPeer("/", "presence.talvoro");
  server.connections = {viaBroker, direct};
  // Recipients of a carried protocol are the broker connections.
  std::vector<TjxoWSConnectionPtr> got;
  presence.DoGetRecipients("", {}, got);
  EXPECT_EQ(got, (std::vector<TjxoWSConnectionPtr>{viaBroker}));

  EXPECT_TRUE(presence.DoWriteToConnection(viaBroker, "{}"));
  // A direct connection gets the bare text, since its peer speaks the carried protocol without an
  // envelope.
  EXPECT_TRUE(presence.DoWriteToConnection(direct, "{}"));
  EXPECT_TRUE(presence.WriteData(viaBroker->Guid(), "w"));
  EXPECT_TRUE(presence.WriteData(direct->Guid(), "w"));
  EXPECT_FALSE(presence.WriteData("gone", "w"));
  // An object without Guid sends under ".Protocol".
  EXPECT_EQ(Frames(*viaBroker), (std::vector<std::string>{"017.presence.talvoro{}", "017.presence.talvorow"}));
  EXPECT_EQ(Frames(*direct), (std::vector<std::string>{"{}", "w"}));

  presence.Guid = "G";
  presence.Broadcast("hi", "room");
  // The broadcast is handed to the server once, under the broker's protocol name and already
  // wrapped: "G.presence.talvoro" has 18 characters, hence "018". The channel stays outside the
  // envelope.
  EXPECT_EQ(server.broadcasts, (std::vector<std::string>{"broker.talvoro|room|018G.presence.talvorohi|0|0"}));
}

TEST(Broker, DestroyingEitherSideLeavesNoDanglingReference) {
  FakeServer server;
  std::vector<std::string> log;
  Carried kept("presence.talvoro", log);
  {
    TjxoWSProtocol_Broker_Server broker;
    server.RegisterProtocol(&broker);
    broker.RegisterProtocol(&kept);
    {
      Carried gone("files.talvoro", log);
      broker.RegisterProtocol(&gone);
    }
    // The destroyed protocol has taken itself off the broker's list, without a call to
    // UnRegisterProtocol.
    EXPECT_EQ(broker.ProtocolObjects(), (std::vector<TjxoWSProtocol_Server_Base*>{&kept}));
    server.UnRegisterProtocol(&broker);
  }
  // The other direction: the broker is gone first, and its destruction has cleared the pointer in
  // the protocol that outlives it.
  EXPECT_EQ(kept.Broker(), nullptr);
  kept.SetServer(nullptr);
}

}  // namespace
