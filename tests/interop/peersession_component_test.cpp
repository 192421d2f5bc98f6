// Two peer sessions in one process through a loopback coturn and the
// stand-in signalling server: relayed text before and after the channel
// binding (including texts that start with a digit or a blank), a repeated
// "connectivity", datagrams from a known but unchosen candidate and from a
// stranger, a direct path under DTLS, and gathering again while connected.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jxoP2P_DTLS.h"
#include "jxoP2P_ICE_Client.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoP2P_PeerSession.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"
#include "test_certs.h"
#include "test_coturn.h"
#include "test_log.h"
#include "test_signal_relay.h"

namespace {

using jxo::test::EventLog;

bool Pump(const std::function<bool()>& aDone, int64_t aTimeoutMs = 15000) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aTimeoutMs);
}

class Session : public TPeerSession {
 public:
  ~Session() override { Shutdown(); }
  using TPeerSession::DoWSConnectivity;
};

// A session as the program sets it up, recording its events; aAccept picks
// the local candidates that go to the other side.
struct Peer {
  std::unique_ptr<Session> s = std::make_unique<Session>();
  EventLog log;
  std::string accept;
  // A text written from inside the first OnRTCConnect, before the channel
  // binding can have been answered.
  std::string writeOnConnect;
  bool boundAtConnectWrite = true;

  Peer(int aSignalPort, uint16_t aTurnPort, const std::string& aChannel, std::string aAccept)
      : accept(std::move(aAccept)) {
    auto& o = s->RTCOptions();
    o.WebSocket.Port = aSignalPort;
    o.WebSocket.SetChannel(aChannel);
    o.ICE.Port = aTurnPort;
    o.ICE.Username = "u";
    o.ICE.Password = "p";
    s->SetLocalAddresses([] { return std::vector<std::string>{"127.0.0.1"}; });
    s->ICEClient()->OnICECandidateError = [this](TjxoICEClient_Base*, TjxoICE_Candidate_Error* e) {
      log.Add("candidate-error " + std::to_string(e->FCode) + " " + e->FReason);
    };
    s->OnRTCLocalCandidate = [this](TPeerSession_Base*, const std::string& c, bool& a) {
      a = c.find(accept) != std::string::npos;
      log.Add(std::string(a ? "sent " : "kept ") + c);
    };
    // The line goes last: the test thread reads these fields once it sees it.
    s->OnRTCConnect = [this](TPeerSession_Base* sender, const TjxoICE_CandidatePairPtr& p) {
      if (!writeOnConnect.empty()) {
        TjxoTURN_ResponseChannelBind b;
        boundAtConnectWrite = s->RTCChannelBind(b);
        sender->WriteData(writeOnConnect);
        writeOnConnect.clear();
      }
      log.Add(std::string("connect ") + cjxoICECandidateTypeNames[p->FRemote->F_Type]);
    };
    s->OnRTCMessage = [this](TPeerSession_Base*, const TBytes& b) {
      log.Add("message " + std::string(b.begin(), b.end()));
    };
    s->OnRTCException = [this](TPeerSession_Base*, const std::exception& e) {
      log.Add(std::string("exception ") + e.what());
    };
    s->OnRTCCandidatePairFailed = [this](TPeerSession_Base*, const TjxoICE_CandidatePairPtr&, const std::string& r) {
      log.Add("failed " + r);
    };
  }
  // The session's handlers use the fields below it: it goes first.
  ~Peer() { s.reset(); }
  bool Bound() {
    TjxoTURN_ResponseChannelBind b;
    return s->RTCChannelBind(b);
  }
};

TjxoICE_CandidatePtr LocalRelay(Peer& p) {
  for (auto& c : p.s->ICEClient()->ICECandidatePairs().LocalCandidates().Items())
    if (c->F_Type == ictRelay) return c;
  return nullptr;
}

std::string NewChannel() { return "/ps-" + std::to_string(jxo::plat::TickCount64()); }

void UseDTLS(Peer& p, bool aVerify) {
  const auto& certs = jxo::test::GetTestCerts();
  auto& o = p.s->RTCOptions();
  o.DTLS = true;
  o.DTLSOptions.CertFile = certs.serverCert;
  o.DTLSOptions.KeyFile = certs.serverKey;
  o.DTLSOptions.VerifyCertificate = aVerify;
}

class PeerSessionLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program: the signalling parts, made later, deliver on the main thread.
    jxo::plat::Application::Instance().SetIsProgram(true);
    ASSERT_TRUE(turn.Start()) << "coturn did not answer";
  }
  void TearDown() override {
    // Sessions go before the servers they talk to.
    a.reset();
    b.reset();
    jxo::plat::Application::Instance().SetIsProgram(false);
  }
  void Make(const std::string& aAccept) {
    const std::string channel = NewChannel();
    a = std::make_unique<Peer>(relay.Port(), turn.Port(), channel, aAccept);
    b = std::make_unique<Peer>(relay.Port(), turn.Port(), channel, aAccept);
  }
  void Connect() {
    a->s->GatherCandidates();
    ASSERT_TRUE(Pump([&] { return a->log.Count("sent ") > 0; })) << a->log.All();
    b->s->GatherCandidates();
    ASSERT_TRUE(Pump([&] { return a->log.Count("connect") > 0 && b->log.Count("connect") > 0; }))
        << a->log.All() << "--\n" << b->log.All();
  }
  bool Arrives(Peer& aTo, const std::string& aText) {
    return Pump([&] { return aTo.log.Count("message " + aText) > 0; }, 10000);
  }

  // a announces a fingerprint that is not its certificate's: hex pairs name a
  // certificate, which b holds a to whether its own certificate checks are on or
  // off; letters name none, and with checks off the handshake goes ahead.
  void ForgedFingerprint(bool aVerify, char aFill, bool aConnects) {
    UseDTLS(*a, aVerify);
    UseDTLS(*b, aVerify);
    a->s->OnRTCLocalDescription = [aFill](TPeerSession_Base*, std::string& d) {
      const size_t at = d.find("a=fingerprint:sha-256 ") + 22;
      for (size_t i = at; i < at + 95; ++i)
        if (d[i] != ':') d[i] = aFill;
    };
    a->s->GatherCandidates();
    ASSERT_TRUE(Pump([&] { return a->log.Count("sent ") > 0; })) << a->log.All();
    b->s->GatherCandidates();
    if (aConnects) {
      ASSERT_TRUE(Pump([&] { return a->log.Count("connect") > 0 && b->log.Count("connect") > 0; }))
          << a->log.All() << "--\n" << b->log.All();
      a->s->WriteData("1 sealed from a");
      EXPECT_TRUE(Arrives(*b, "1 sealed from a")) << b->log.All();
      return;
    }
    ASSERT_TRUE(Pump([&] { return a->log.Count("exception") + b->log.Count("exception") > 0; }))
        << a->log.All() << "--\n" << b->log.All();
    // The controlled side chose at once; the controlling side never does.
    EXPECT_LE(a->log.Count("connect") + b->log.Count("connect"), 1u) << a->log.All() << "--\n" << b->log.All();
  }

  jxo::test::Coturn turn;
  jxo::test::SignalRelay relay;
  std::unique_ptr<Peer> a, b;
};

TEST_F(PeerSessionLoopback, RelayedTextBeforeAndAfterTheChannelBinding) {
  Make("relay");
  a->writeOnConnect = "1 from a, before the binding";
  b->writeOnConnect = " from b, before the binding";
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (Peer* p : {a.get(), b.get()}) {
    EXPECT_EQ(p->log.Count("kept "), 2u) << p->log.All();  // host and server-reflexive stay home
    EXPECT_EQ(p->log.Count("connect relay"), 1u) << p->log.All();
    EXPECT_FALSE(p->boundAtConnectWrite);  // so that text went as a Send indication
  }
  EXPECT_TRUE(Arrives(*b, "1 from a, before the binding")) << b->log.All();
  EXPECT_TRUE(Arrives(*a, " from b, before the binding")) << a->log.All();

  ASSERT_TRUE(Pump([&] { return a->Bound() && b->Bound(); }));
  a->s->WriteData("2 from a, on the channel");
  b->s->WriteData("from b, on the channel");
  EXPECT_TRUE(Arrives(*b, "2 from a, on the channel")) << b->log.All();
  EXPECT_TRUE(Arrives(*a, "from b, on the channel")) << a->log.All();

  // The server may say "connectivity" again: the established pair stays.
  const auto pairA = a->s->RTCPairConnection(), pairB = b->s->RTCPairConnection();
  a->s->DoWSConnectivity(nullptr);
  b->s->DoWSConnectivity(nullptr);
  a->s->WriteData("after the second connectivity");
  EXPECT_TRUE(Arrives(*b, "after the second connectivity")) << b->log.All();
  EXPECT_EQ(a->s->RTCPairConnection(), pairA);
  EXPECT_EQ(b->s->RTCPairConnection(), pairB);
  EXPECT_EQ(a->log.Count("connect"), 1u);
  EXPECT_EQ(a->log.Count("exception") + b->log.Count("exception"), 0u) << a->log.All() << b->log.All();
}

TEST_F(PeerSessionLoopback, EveryCandidateOfThePeerIsHeardStrangersAreNot) {
  Make("udp");  // every candidate goes across; the host pair wins
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto pair = a->s->RTCPairConnection();
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->FRemote->F_Type, ictHost);
  // b moves first, say to a path through its relay: a, still on the host
  // pair, hears it at once. A stranger's datagram is not heard.
  ASSERT_TRUE(LocalRelay(*b));
  jxo::plat::UdpSocket stranger;
  stranger.Open("127.0.0.1", 0);
  stranger.SendTo(pair->FLocal->FAddress, pair->FLocal->FPort, TBytes{'x'});
  b->s->TURNClient()->SendIndication(pair->FLocal->FAddress, pair->FLocal->FPort, std::string("from the relay"));
  EXPECT_TRUE(Arrives(*a, "from the relay")) << a->log.All();
  b->s->WriteData("straight");
  EXPECT_TRUE(Arrives(*a, "straight")) << a->log.All();
  EXPECT_EQ(a->log.Count("message x"), 0u) << a->log.All();
}

TEST_F(PeerSessionLoopback, DirectPathUnderDTLS) {
  Make("typ host");
  // Checked certificates whose issuer neither side knows: each is held to
  // the fingerprint in the other's description instead.
  UseDTLS(*a, true);
  UseDTLS(*b, true);
  ASSERT_NO_FATAL_FAILURE(Connect());
  // A text whose first byte is a digit can only arrive when it travelled as
  // a DTLS record: in the clear it would be taken for one and fail.
  a->s->WriteData("1 sealed from a");
  EXPECT_TRUE(Arrives(*b, "1 sealed from a")) << b->log.All();
  b->s->WriteData("2 sealed from b");
  EXPECT_TRUE(Arrives(*a, "2 sealed from b")) << a->log.All();
  for (Peer* p : {a.get(), b.get()}) {
    auto pair = p->s->RTCPairConnection();
    ASSERT_TRUE(pair);
    auto c = p->s->DTLS()->FindConnection(pair->FRemote->FAddress, pair->FRemote->FPort);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(p->log.Count("connect host"), 1u) << p->log.All();
  }
  EXPECT_EQ(a->log.Count("exception") + b->log.Count("exception"), 0u) << a->log.All() << b->log.All();
}

TEST_F(PeerSessionLoopback, DTLSPeerWithAnotherFingerprintIsRefused) {
  Make("typ host");
  ForgedFingerprint(true, '0', false);
}

TEST_F(PeerSessionLoopback, DTLSPeerWithAnotherFingerprintIsRefusedWithCertificateChecksOff) {
  Make("typ host");
  ForgedFingerprint(false, '0', false);
}

TEST_F(PeerSessionLoopback, DTLSPeerNamingNoFingerprintConnectsWithCertificateChecksOff) {
  Make("typ host");
  ForgedFingerprint(false, 'Z', true);
}

// The gathering releases the relay that both sides used: both move to the
// new one, and text flows both ways again (the callee gathers, then the caller).
TEST_F(PeerSessionLoopback, GatheringAgainWhileConnectedMovesBothSidesToTheNewRelay) {
  Make("relay");
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(Pump([&] { return a->Bound() && b->Bound(); }));
  int round = 0;
  for (Peer* g : {b.get(), a.get()}) {
    Peer* other = g == a.get() ? b.get() : a.get();
    SCOPED_TRACE(g == a.get() ? "the caller gathers" : "the callee gathers");
    ++round;
    const auto oldG = g->s->RTCPairConnection(), oldOther = other->s->RTCPairConnection();
    g->s->GatherCandidates();
    // The new allocation is refused until the server has dropped the old one.
    ASSERT_TRUE(Pump([&] { return g->log.Count("sent ") == 2; })) << g->log.All();
    const auto relay = LocalRelay(*g);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(Pump([&] {
      auto pg = g->s->RTCPairConnection(), po = other->s->RTCPairConnection();
      return pg && po && pg != oldG && po != oldOther && po->FRemote->FPort == relay->FPort;
    })) << a->log.All() << "--\n" << b->log.All();
    const std::string n = std::to_string(round);
    a->s->WriteData(n + " from a, after the gathering");
    b->s->WriteData(n + " from b, after the gathering");
    EXPECT_TRUE(Arrives(*b, n + " from a, after the gathering")) << b->log.All();
    EXPECT_TRUE(Arrives(*a, n + " from b, after the gathering")) << a->log.All();
  }
  EXPECT_EQ(a->log.Count("candidate-error") + b->log.Count("candidate-error"), 0u) << a->log.All() << b->log.All();
  EXPECT_EQ(a->log.Count("exception") + b->log.Count("exception"), 0u) << a->log.All() << b->log.All();
}

}  // namespace
