// The peer session's own steps, driven without a remote peer: options,
// description redaction, the failed signalling connection, choosing among
// nominated pairs (with and without DTLS) and whose datagrams are delivered.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jxoP2P_DTLS.h"
#include "jxoP2P_ICE_Client.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoP2P_PeerSession.h"
#include "jxoPlatform_UDP.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using jxo::test::EventLog;

class Session : public TPeerSession {
 public:
  ~Session() override { Shutdown(); }
  using TPeerSession::DoICECandidatePairNominated;
  using TPeerSession::DoICEMessage;
  using TPeerSession::DoReadRelayedDTLSRange;
  using TPeerSession::DoSTUNDTLSRead;
};

TjxoICE_CandidatePtr Candidate(TjxoICECandidateType aType, uint16_t aPort, uint16_t aRelatedPort = 0) {
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->F_Type = aType;
  c->FAddress = "127.0.0.1";
  c->FPort = aPort;
  c->FComponent = 1;
  c->FFoundation = std::to_string(aPort);
  if (aType == ictRelay) {
    c->FRelatedAddress = "127.0.0.1";
    c->FRelatedPort = aRelatedPort;
  }
  c->ComputePriority();
  return c;
}

TjxoICE_CandidatePairPtr Pair(const TjxoICE_CandidatePtr& aRemote, uint64_t aPriority,
                              TjxoICEControlRole aRole = iccrControlled) {
  auto p = std::make_shared<TjxoICE_CandidatePair>();
  p->FLocal = Candidate(ictHost, 1);
  p->FRemote = aRemote;
  p->FPriority = aPriority;
  p->FControlRole = aRole;
  return p;
}

uint16_t DeadUdpPort() {
  jxo::plat::UdpSocket s;
  s.Open("127.0.0.1", 0);
  return s.LocalPort();
}

// A session whose TURN server address leads nowhere, recording its events.
struct Fixture {
  EventLog log;  // outlives the session's handlers
  bool acceptNominations = true;
  Session s;
  Fixture() {
    s.RTCOptions().ICE.Port = DeadUdpPort();
    s.OnRTCCandidatePairNominated = [this](TPeerSession_Base*, const TjxoICE_CandidatePairPtr&, bool& a) {
      a = acceptNominations;
    };
    s.OnRTCConnect = [this](TPeerSession_Base*, const TjxoICE_CandidatePairPtr& p) {
      log.Add("connect " + p->FRemote->GetID());
    };
    s.OnRTCMessage = [this](TPeerSession_Base*, const TBytes& b) { log.Add("message " + std::string(b.begin(), b.end())); };
  }
};

TEST(PeerSessionOptions, DefaultsChannelAndAssign) {
  TPeerSession_Options o;
  EXPECT_FALSE(o.DTLS);
  EXPECT_EQ(o.ICE.Host, "127.0.0.1");
  EXPECT_EQ(o.ICE.Port, 3478);
  EXPECT_EQ(o.WebSocket.Host, "127.0.0.1");
  EXPECT_EQ(o.WebSocket.Port, 80);
  EXPECT_FALSE(o.WebSocket.TLS);
  EXPECT_TRUE(o.WebSocket.TLSOptions().VerifyCertificate);
  EXPECT_EQ(o.WebSocket.Channel(), "/");  // reading it empty stores "/"

  o.DTLS = true;
  o.DTLSOptions.CertFile = "c.pem";
  o.ICE.Username = "user";
  o.ICE.Password = "secret";
  o.WebSocket.SetChannel("/room");
  o.WebSocket.TLSOptions().VerifyCertificate = false;
  TPeerSession_Options copy;
  copy.Assign(o);
  EXPECT_TRUE(copy.DTLS);
  EXPECT_EQ(copy.DTLSOptions.CertFile, "c.pem");
  EXPECT_EQ(copy.ICE.Username, "user");
  EXPECT_EQ(copy.ICE.Password, "secret");
  EXPECT_EQ(copy.WebSocket.Channel(), "/room");
  EXPECT_FALSE(copy.WebSocket.TLSOptions().VerifyCertificate);
  EXPECT_THROW(copy.Assign(o.ICE), std::exception);
}

TEST(PeerSessionLog, ICEPasswordIsRedacted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"v=0\\r\\na=ice-pwd:abcdef\\r\\na=x\\r\\n", "v=0\\r\\na=ice-pwd:***\\r\\na=x\\r\\n"},
      {"v=0\r\na=ice-pwd:abcdef\r\na=x", "v=0\r\na=ice-pwd:***\r\na=x"},
      {"a=ice-pwd:one\na=ice-pwd:two", "a=ice-pwd:***\na=ice-pwd:***"},
      {"a=ice-pwd:tail", "a=ice-pwd:***"},
      {"no key here", "no key here"},
  };
  for (auto& c : cases) EXPECT_EQ(jxoRedactICEPassword(c.in), c.out) << c.in;
}

TEST(PeerSession, MissingSignallingServerFailsAndWriteWithoutPairDoesNothing) {
  int before = 0;  // outlives the session that counts it
  Fixture f;
  f.s.OnRTCWebSocketBeforeConnect = [&](TPeerSession_Base*, TjxoWSClient* c) {
    EXPECT_NE(c, nullptr);
    ++before;
  };
  f.s.RTCOptions().WebSocket.Port = jxo::test::FreeTcpPort();
  try {
    f.s.GatherCandidates();
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to WebSocket Server.");
  }
  EXPECT_EQ(before, 1);
  f.s.WriteData("nobody hears this");
  EXPECT_FALSE(f.s.RTCPairConnection());
}

TEST(PeerSession, ChoosingAmongNominatedPairs) {
  Fixture f;
  auto low = Pair(Candidate(ictHost, 4001), 10), same = Pair(Candidate(ictHost, 4002), 10),
       high = Pair(Candidate(ictHost, 4003), 20);
  f.acceptNominations = false;
  f.s.DoICECandidatePairNominated(high);
  EXPECT_FALSE(f.s.RTCPairConnection());
  f.acceptNominations = true;
  f.s.DoICECandidatePairNominated(low);
  f.s.DoICECandidatePairNominated(same);  // equal priority keeps the first
  f.s.DoICECandidatePairNominated(low);
  EXPECT_EQ(f.s.RTCPairConnection(), low);
  f.s.DoICECandidatePairNominated(high);
  f.s.DoICECandidatePairNominated(low);
  EXPECT_EQ(f.s.RTCPairConnection(), high);
  // A better pair over the same addresses (a server-reflexive local
  // candidate equal to its host base) is taken without a second connect.
  auto sameAddresses = Pair(high->FRemote, 30);
  sameAddresses->FLocal->F_Type = ictServerReflexive;
  f.s.DoICECandidatePairNominated(sameAddresses);
  EXPECT_EQ(f.s.RTCPairConnection(), sameAddresses);
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{"connect 127.0.0.1:4001", "connect 127.0.0.1:4003"}));
  f.s.Clear();
  EXPECT_FALSE(f.s.RTCPairConnection());
}

TEST(PeerSession, NominationWithDTLS) {
  Fixture f;
  f.s.RTCOptions().DTLS = true;  // and no certificate: a handshake cannot start
  // No role: nothing happens.
  f.s.DoICECandidatePairNominated(Pair(Candidate(ictHost, 4001), 30, iccrNone));
  EXPECT_FALSE(f.s.RTCPairConnection());
  // Controlling: the handshake fails to start, the pair is not kept pending
  // and the failure goes to the caller.
  EXPECT_THROW(f.s.DoICECandidatePairNominated(Pair(Candidate(ictHost, 4002), 30, iccrControlling)),
               TjxoDTLSException);
  EXPECT_FALSE(f.s.RTCDTLSPairConnection());
  EXPECT_FALSE(f.s.RTCPairConnection());
  // Controlled: chosen at once, the peer runs the handshake.
  auto controlled = Pair(Candidate(ictHost, 4003), 10, iccrControlled);
  f.s.DoICECandidatePairNominated(controlled);
  EXPECT_EQ(f.s.RTCPairConnection(), controlled);
  // A relayed remote is chosen without a handshake, whatever the role: the
  // relay path carries no DTLS.
  auto relayed = Pair(Candidate(ictRelay, 4004, 5004), 20, iccrControlling);
  f.s.DoICECandidatePairNominated(relayed);
  EXPECT_EQ(f.s.RTCPairConnection(), relayed);
  EXPECT_FALSE(f.s.RTCDTLSPairConnection());
}

// Every candidate of the peer is heard, also after a pair is chosen (the
// peer may move to a better pair first); strangers never are. What its relay
// forwards is text even when it starts like a DTLS record, DTLS on or off.
TEST(PeerSession, EveryCandidateOfThePeerIsHeard) {
  Fixture f;
  auto host = Candidate(ictHost, 4001), relay = Candidate(ictRelay, 4100, 4200);
  for (auto& c : {host, relay}) f.s.ICEClient()->AddRTCIceCandidate(c->CandidateText());
  f.s.DoICECandidatePairNominated(Pair(relay, 50));
  ASSERT_TRUE(f.s.RTCPairConnection());
  struct Row {
    const char* ip;
    uint16_t port;
    bool heard;
  } rows[] = {
      {"127.0.0.1", 4001, true},         // the peer's other candidate
      {"127.0.0.1", 4100, true},         // the chosen relay
      {"::ffff:127.0.0.1", 4200, true},  // the relay's related address (its channel data)
      {"127.0.0.1", 4999, false},
      {"127.0.0.2", 4001, false},
  };
  const TBytes text{'h', 'i'}, digit{'1', 'x'};
  for (bool dtls : {false, true}) {
    f.s.RTCOptions().DTLS = dtls;
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.ip) + ":" + std::to_string(r.port) + (dtls ? " DTLS" : ""));
      const size_t before = f.log.Count("message");
      f.s.DoICEMessage(r.ip, r.port, text);
      f.s.DoReadRelayedDTLSRange(r.ip, r.port, digit);
      EXPECT_EQ(f.log.Count("message") - before, r.heard ? 2u : 0u) << f.log.All();
    }
  }
  // Straight from the peer's relay (its channel to us), with DTLS on.
  TjxoUDPSocket from;
  from.SetPeer("127.0.0.1", 4100);
  f.s.DoSTUNDTLSRead(&from, digit);
  EXPECT_EQ(f.log.Count("message 1x"), 7u) << f.log.All();
}

}  // namespace
