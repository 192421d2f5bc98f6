// The ICE agent on loopback: two agents checking each other, incoming checks
// from a plain socket (authentication, role conflicts, plain Binding
// requests), gathering from a scripted server and the application-data filter.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "ice_agent_test_support.h"
#include "jxoP2P_Helpers.h"
#include "jxoP2P_STUN_Message.h"
#include "jxoPlatform_UDP.h"
#include "stun_peer_request.h"
#include "test_timing.h"

using namespace ice_agent_test;

namespace {

TBytes FromHex(const std::string& h) {
  TBytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TBytes Rfc5769Request() {
  std::ifstream f(std::string(JXO_TEST_DATA_DIR) + "/rfc5769.txt");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("2.1 request : ", 0) == 0) return FromHex(line.substr(14));
  return {};
}

const std::string kVectorPassword = "VOkJxbRl1RmTxUk/WvJxBt";

std::string Description(const std::string& ufrag, const std::string& pwd) {
  return "v=0\r\na=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
}

// A plain socket standing in for a remote agent or a STUN server.
struct Wire {
  jxo::plat::UdpSocket s;
  Wire() { s.Open("127.0.0.1", 0); }
  uint16_t Port() const { return s.LocalPort(); }
  void Send(uint16_t port, const TBytes& b) { s.SendTo("127.0.0.1", port, b); }
  std::optional<TBytes> Receive(int ms) {
    TBytes data;
    std::string from;
    uint16_t fromPort = 0;
    if (!s.ReceiveFrom(data, from, fromPort, ms)) return std::nullopt;
    return data;
  }
};

struct Answer {
  TjxoStunMessageClass cls = stmcRequest;
  std::string mapped;  // "x ip:port" (x: X for XOR-MAPPED-ADDRESS, M for MAPPED-ADDRESS)
  bool integrity = false;
  bool fingerprint = false;
  uint16_t error = 0;
  TBytes txid;
};

Answer Parse(const TBytes& b, const std::string& password) {
  TjxoSTUN_Message m;
  m.OnRequestMessageIntegrityKey = [password](TjxoSTUN_Message*, const std::string&, TBytes& key) {
    key.assign(password.begin(), password.end());
  };
  m.Read(b);
  Answer a;
  a.cls = m.Header().FMessageType_Class;
  a.txid = m.Header().FTransactionId;
  a.integrity = m.FMessageIntegrity == stisMessageIntegrityValid;
  a.fingerprint = m.FFingerprint == stfsFingerprintValid;
  if (auto* x = m.Attributes().GetAttribute(stmaXOR_Mapped_Address))
    a.mapped = "X " + x->FAddress + ":" + std::to_string(x->FPort);
  else if (auto* p = m.Attributes().GetAttribute(stmaMapped_Address))
    a.mapped = "M " + p->FAddress + ":" + std::to_string(p->FPort);
  if (auto* e = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code)) a.error = e->FCode;
  return a;
}

// The 2.1 vector with its integrity recomputed under an empty key, as
// someone who knows no password could.
TBytes ForgedWithEmptyKey() {
  TBytes b = Rfc5769Request();
  const size_t mi = 76, fp = 100;
  TBytes head(b.begin(), b.begin() + mi);
  head[2] = 0;
  head[3] = uint8_t(mi - 20 + 24);
  const TBytes mac = jxoHMACSHA1(head, TBytes{});
  std::copy(mac.begin(), mac.end(), b.begin() + mi + 4);
  TBytes crcInput(b.begin(), b.begin() + fp);
  const uint32_t crc = jxoSTUN_CRC32(crcInput) ^ kjxoSTUN_FingerprintXor;
  for (int i = 0; i < 4; ++i) b[fp + 4 + i] = uint8_t(crc >> (24 - 8 * i));
  return b;
}

TBytes BareRequest(uint32_t cookie) {
  TjxoSTUN_Message m;
  m.Header().FMessageType_Class = stmcRequest;
  m.Header().FMessageType_Method = stmmBinding;
  m.Header().FMagicCookie = cookie;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  return m.Write();
}

TBytes UseCandidateWithoutIntegrity() {
  TjxoSTUN_Message m;
  m.Header().FMessageType_Class = stmcRequest;
  m.Header().FMessageType_Method = stmmBinding;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.Attributes().Add<TjxoSTUN_Attribute_USERNAME>()->FUsername = "evtj:h6vY";
  m.Attributes().Add<TjxoSTUN_Attribute_ICE_CONTROLLING>()->FTieBreaker = TBytes(8, 0xFF);
  m.Attributes().Add<TjxoSTUN_Attribute_USE_CANDIDATE>();
  return m.Write();
}

// A check as a remote agent with ufrag "rem" sends it to local ufrag "evtj".
TBytes Check(TjxoStunMessageAttribute role, uint8_t tieBreaker, const std::string& password) {
  TjxoSTUN_Message m;
  m.FMessageType = stmtClientRequest;
  m.Header().FMessageType_Class = stmcRequest;
  m.Header().FMessageType_Method = stmmBinding;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.FCredentials = stauShortTermCredential;
  m.FFingerprint = stfsFingerprintValid;
  m.OnICERequestMessageIntegrityPassword = [password](TjxoSTUN_Message*, TjxoSTUN_Message*, std::string& pw) {
    pw = password;
  };
  m.Attributes().Add<TjxoSTUN_Attribute_USERNAME>()->FUsername = "evtj:rem";
  m.Attributes().Add<TjxoSTUN_Attribute_PRIORITY>()->FPriority = 1862270975;
  if (role == stmaICE_Controlling)
    m.Attributes().Add<TjxoSTUN_Attribute_ICE_CONTROLLING>()->FTieBreaker = TBytes(8, tieBreaker);
  else
    m.Attributes().Add<TjxoSTUN_Attribute_ICE_CONTROLLED>()->FTieBreaker = TBytes(8, tieBreaker);
  return m.Write();
}

// The candidate text of a remote peer's candidate on 127.0.0.1 (a relayed
// one names 127.0.0.1:aRelatedPort as its related address).
std::string RemoteCandidateText(uint16_t aPort, TjxoICECandidateType aType = ictHost, uint16_t aRelatedPort = 0) {
  TjxoICE_Candidate c;
  c.F_Type = aType;
  c.FAddress = "127.0.0.1";
  c.FPort = aPort;
  if (aType == ictRelay) {
    c.FRelatedAddress = "127.0.0.1";
    c.FRelatedPort = aRelatedPort;
  }
  c.FComponent = 1;
  c.FFoundation = std::to_string(aPort);
  c.ComputePriority();
  return c.CandidateText();
}

}  // namespace

TEST(ICEAgent, TwoAgentsNominateOnLoopbackAndExchangeDatagrams) {
  Peer a("127.0.0.1", 9), b("127.0.0.1", 9);
  a.agent->DoHostCandidates(a.Port());
  b.agent->DoHostCandidates(b.Port());
  ASSERT_EQ(a.log.Find("candidate"), "candidate host 127.0.0.1:" + std::to_string(a.Port()));
  HandOver(a, b);
  // Both start controlling; the role conflict settles itself.
  a.agent->ProcessCandidates();
  b.agent->ProcessCandidates();
  ASSERT_TRUE(a.log.WaitFor("nominated")) << a.log.All();
  ASSERT_TRUE(b.log.WaitFor("nominated")) << b.log.All();
  EXPECT_EQ(a.log.Find("nominated"), "nominated 127.0.0.1:" + std::to_string(b.Port()));
  EXPECT_EQ(b.log.Find("nominated"), "nominated 127.0.0.1:" + std::to_string(a.Port()));

  auto pa = a.Nominated(), pb = b.Nominated();
  a.turn->WriteData(pa->FRemote->FAddress, pa->FRemote->FPort, TBytes{'h', 'i', ' ', 'b'});
  b.turn->WriteData(pb->FRemote->FAddress, pb->FRemote->FPort, TBytes{'h', 'i', ' ', 'a'});
  ASSERT_TRUE(b.log.WaitFor("message"));
  ASSERT_TRUE(a.log.WaitFor("message"));
  EXPECT_EQ(b.log.Find("message"), "message 127.0.0.1:" + std::to_string(a.Port()) + " hi b");
  EXPECT_EQ(a.log.Find("message"), "message 127.0.0.1:" + std::to_string(b.Port()) + " hi a");
  EXPECT_EQ(a.log.Count("failed") + b.log.Count("failed"), 0u) << a.log.All() << b.log.All();
  EXPECT_EQ(a.log.Count("exception") + b.log.Count("exception"), 0u) << a.log.All() << b.log.All();
  StopAgents(a, b);
}

// Incoming requests from a plain socket; the agent's ufrag is "evtj" unless a
// row says otherwise, its password the vector's.
TEST(ICEAgent, IncomingRequestsAreAnsweredOnlyWhenAuthenticatedOrBare) {
  struct Row {
    const char* name;
    std::string localUfrag, localPwd;
    TBytes request;
    std::string expect;  // "" for no answer, else the mapped-address kind "X"/"M"
    bool integrity;
  };
  const std::vector<Row> rows = {
      {"RFC 5769 2.1 request with our credentials", "evtj", kVectorPassword, Rfc5769Request(), "X", true},
      {"same request, another password", "evtj", "another-password-000000", Rfc5769Request(), "", false},
      {"same request, another ufrag", "abcd", kVectorPassword, Rfc5769Request(), "", false},
      {"MAC made with an empty key", "abcd", kVectorPassword, ForgedWithEmptyKey(), "", false},
      {"USE-CANDIDATE without integrity", "evtj", kVectorPassword, UseCandidateWithoutIntegrity(), "", false},
      {"bare request, magic cookie", "evtj", kVectorPassword, BareRequest(kjxoSTUN_MagicCookie), "X", false},
      {"bare request, classic cookie", "evtj", kVectorPassword, BareRequest(0x01020304), "M", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Peer p("127.0.0.1", 9);
    p.agent->SetLocalDescription(sdptOffer, Description(r.localUfrag, r.localPwd));
    p.agent->SetRemoteDescription(sdptAnswer, Description("h6vY", "remote-password-0000000"));
    Wire w;
    w.Send(p.Port(), r.request);
    if (r.expect.empty()) {
      // Datagrams are handled in order: the answer to a bare request that
      // follows comes first when the one before was ignored.
      const TBytes bare = BareRequest(kjxoSTUN_MagicCookie);
      w.Send(p.Port(), bare);
      auto got = w.Receive(5000);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Parse(*got, kVectorPassword).txid, TBytes(bare.begin() + 8, bare.begin() + 20));
      continue;
    }
    auto got = w.Receive(5000);
    ASSERT_TRUE(got.has_value());
    const Answer a = Parse(*got, kVectorPassword);
    EXPECT_EQ(a.cls, stmcResponseSuccess);
    EXPECT_EQ(a.txid, TBytes(r.request.begin() + 8, r.request.begin() + 20));
    EXPECT_EQ(a.mapped, r.expect + " 127.0.0.1:" + std::to_string(w.Port()));
    EXPECT_EQ(a.integrity, r.integrity);
    EXPECT_EQ(a.fingerprint, r.integrity);
  }
}

TEST(ICEAgent, RoleConflictsFollowTheTieBreakers) {
  // Our tie-breaker bytes are 0..254 each: 0x00.. never beats ours, 0xFF.. always does.
  struct Row {
    TjxoICERTCSdpType ourType;
    TjxoStunMessageAttribute theirs;
    uint8_t tieBreaker;
    uint16_t expectError;
    TjxoICEControlRole roleAfter;
  };
  const std::vector<Row> rows = {
      {sdptOffer, stmaICE_Controlling, 0x00, 487, iccrControlling},
      {sdptOffer, stmaICE_Controlling, 0xFF, 0, iccrControlled},
      {sdptAnswer, stmaICE_Controlled, 0x00, 0, iccrControlling},
      {sdptAnswer, stmaICE_Controlled, 0xFF, 487, iccrControlled},
      {sdptOffer, stmaICE_Controlled, 0x00, 0, iccrControlling},
      {sdptAnswer, stmaICE_Controlling, 0xFF, 0, iccrControlled},
  };
  const std::string pwd = "local-password-000000000";
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.ourType) + "/" + std::to_string(r.theirs) + "/" + std::to_string(r.tieBreaker));
    Peer p("127.0.0.1", 9);
    p.agent->SetLocalDescription(r.ourType, Description("evtj", pwd));
    p.agent->SetRemoteDescription(sdptOffer, Description("rem", "remote-password-0000000"));
    Wire w;
    w.Send(p.Port(), Check(r.theirs, r.tieBreaker, pwd));
    auto got = w.Receive(5000);
    ASSERT_TRUE(got.has_value());
    const Answer a = Parse(*got, pwd);
    EXPECT_EQ(a.error, r.expectError);
    EXPECT_EQ(a.cls, r.expectError ? stmcResponseError : stmcResponseSuccess);
    // The 487 carries no integrity; a success carries ours.
    EXPECT_EQ(a.integrity, r.expectError == 0);
    EXPECT_EQ(p.agent->ICECandidatePairs().ControlRole(), r.roleAfter);
  }
}

TEST(ICEAgent, GatheringFromAScriptedServer) {
  Wire server;
  Peer p("127.0.0.1", server.Port());
  p.agent->ICEOptions().GatherCandidates.TURN = false;
  p.agent->GatherCandidates();
  auto req = server.Receive(5000);
  ASSERT_TRUE(req.has_value());
  TjxoSTUN_Message in;
  in.Read(*req);
  ASSERT_EQ(in.Header().FMessageType_Method, stmmBinding);
  TjxoSTUN_Message out;
  out.Header().FMessageType_Class = stmcResponseSuccess;
  out.Header().FMessageType_Method = stmmBinding;
  out.Header().FTransactionId = in.Header().FTransactionId;
  auto* x = out.Attributes().Add<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  x->FAddress = "192.0.2.7";
  x->FPort = 40000;
  x->FFamily = 1;
  server.Send(p.Port(), out.Write());
  ASSERT_TRUE(p.log.WaitFor("candidate", 2));
  EXPECT_EQ(p.log.Find("candidate host"), "candidate host 127.0.0.1:" + std::to_string(p.Port()));
  EXPECT_EQ(p.log.Find("candidate srflx"), "candidate srflx 192.0.2.7:40000");
  EXPECT_NE(p.Candidates().back()->CandidateText().find("typ srflx generation 0"), std::string::npos);

  // Both kinds off: gathering only clears.
  p.agent->ICEOptions().GatherCandidates.STUN = false;
  p.agent->GatherCandidates();
  EXPECT_EQ(p.agent->ICECandidatePairs().LocalCandidates().Count(), 0u);
  EXPECT_FALSE(server.Receive(200).has_value());
}

// Only the server's answers gather: a peer's answer that no check awaits
// makes no server-reflexive candidate (nor host candidates again), and a
// peer's error is no candidate error.
TEST(ICEAgent, PeerAnswersThatNoCheckAwaitsGatherNothing) {
  Wire server, peer;
  Peer p("127.0.0.1", server.Port());
  for (TjxoStunMessageClass cls : {stmcResponseSuccess, stmcResponseError}) {
    jxo::test::PeerRequest::Send(*p.turn, peer.Port());
    auto req = peer.Receive(5000);
    ASSERT_TRUE(req.has_value());
    TjxoSTUN_Message in;
    in.Read(*req);
    TjxoSTUN_Message out;
    out.Header().FMessageType_Class = cls;
    out.Header().FMessageType_Method = stmmBinding;
    out.Header().FTransactionId = in.Header().FTransactionId;
    if (cls == stmcResponseSuccess) {
      auto* x = out.Attributes().Add<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>();
      x->FAddress = "127.0.0.1";
      x->FPort = 40000;
      x->FFamily = 1;
    } else {
      out.Attributes().Add<TjxoSTUN_Attribute_ERROR_CODE>()->FCode = 487;
    }
    peer.Send(p.Port(), out.Write());
  }
  // Handled in order: once a bare request that follows is answered, both
  // answers have been dealt with.
  peer.Send(p.Port(), BareRequest(kjxoSTUN_MagicCookie));
  ASSERT_TRUE(peer.Receive(5000).has_value());
  EXPECT_EQ(p.log.Count("candidate"), 0u) << p.log.All();
}

TEST(ICEAgent, ApplicationDataOnlyFromKnownRemoteCandidates) {
  Peer p("127.0.0.1", 9);
  Wire w;
  const TBytes hello{'h', 'e', 'l', 'l', 'o'};
  w.Send(p.Port(), hello);
  // Handled in order: once a bare request that follows is answered, the
  // stranger's datagram has been dealt with.
  w.Send(p.Port(), BareRequest(kjxoSTUN_MagicCookie));
  ASSERT_TRUE(w.Receive(5000).has_value());
  // Relayed data from a stranger goes nowhere either, nor (below) a relayed DTLS record.
  p.agent->DoReadRelayedData(nullptr, hello, "127.0.0.1", 1);
  EXPECT_EQ(p.log.Count("message"), 0u);

  p.agent->AddRTCIceCandidate(RemoteCandidateText(w.Port()));
  w.Send(p.Port(), hello);
  ASSERT_TRUE(p.log.WaitFor("message"));
  EXPECT_EQ(p.log.Find("message"), "message 127.0.0.1:" + std::to_string(w.Port()) + " hello");
  p.agent->DoReadRelayedData(nullptr, TBytes{0x17, 0xfe, 0xfd}, "127.0.0.1", w.Port());
  p.agent->DoReadRelayedData(nullptr, TBytes{'r', 'e', 'l'}, "127.0.0.1", w.Port());
  ASSERT_TRUE(p.log.WaitFor("message", 2));
  EXPECT_EQ(p.log.Count("message"), 2u);
  EXPECT_NE(p.log.All().find("message 127.0.0.1:" + std::to_string(w.Port()) + " rel\n"), std::string::npos);

  // Data on a channel bound to a relayed candidate's related address is that peer's.
  p.agent->AddRTCIceCandidate(RemoteCandidateText(4000, ictRelay, 4242));
  p.agent->DoReadRelayedData(nullptr, TBytes{'c', 'h'}, "127.0.0.1", 4242);
  ASSERT_TRUE(p.log.WaitFor("message", 3));
  EXPECT_NE(p.log.All().find("message 127.0.0.1:4242 ch\n"), std::string::npos);
}

// The relay never answers a Send indication: an unanswered check from our
// relayed candidate is re-sent and then fails, it does not stay in progress.
// Channel data from the server reaches the peer's text whether the server
// is named by its address or by a host name.
TEST(ICEAgent, ChannelDataFromTheServerNamedEitherWay) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Wire server, peer;
    Peer p(host, server.Port());
    p.turn->Allocation()->Channels().CreateUpdateChannel("127.0.0.1", peer.Port(), 0x4000);
    p.agent->AddRTCIceCandidate(RemoteCandidateText(peer.Port()));
    TjxoTURNChannelData d;
    d.FChannelID = 0x4000;
    d.FData = {'h', 'i'};
    server.Send(p.Port(), d.Write());
    ASSERT_TRUE(p.log.WaitFor("message", 1, 5000)) << p.log.All();
    EXPECT_EQ(p.log.Find("message"), "message 127.0.0.1:" + std::to_string(peer.Port()) + " hi");
  }
}

TEST(ICEAgent, UnansweredRelayedCheckFailsWithTimeout) {
  Peer p("127.0.0.1", 9);
  p.agent->FRelayedCheckInterval = 20;
  p.agent->FRelayedCheckMaxSends = 3;
  p.agent->DoNewLocalCandidate(ictRelay, "127.0.0.1", 40000, "127.0.0.1", p.Port());
  p.agent->SetLocalDescription(sdptOffer, p.sdp.AsString());
  p.agent->SetRemoteDescription(sdptAnswer, Description("rem", "remote-password-0000000"));
  p.agent->AddRTCIceCandidate(RemoteCandidateText(9));
  p.agent->ProcessCandidates();
  ASSERT_TRUE(p.log.WaitFor("failed", 1, 10000)) << p.log.All();
  EXPECT_EQ(p.log.Find("failed"), "failed Retransmission Timeout");
  auto pair = p.agent->ICECandidatePairs().CheckList()->GetItemByIndex(0);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->FState.load(), iccpsFailed);
}

// Checks need the remote password: without one nothing is sent and the
// reason is reported once, however often the pair comes up.
TEST(ICEAgent, NoRemotePasswordIsReportedOnceAndSendsNothing) {
  Wire remote;
  Peer p("127.0.0.1", 9);
  p.agent->DoHostCandidates(p.Port());
  p.agent->SetLocalDescription(sdptOffer, p.sdp.AsString());
  p.agent->AddRTCIceCandidate(RemoteCandidateText(remote.Port()));
  p.agent->ProcessCandidates();
  ASSERT_TRUE(p.log.WaitFor("exception"));
  EXPECT_NE(p.log.Find("exception").find("Unknown Credentials Key"), std::string::npos);
  EXPECT_FALSE(remote.Receive(400).has_value());
  EXPECT_EQ(p.log.Count("exception"), 1u);
  // With the password the check goes out.
  p.agent->SetRemoteDescription(sdptAnswer, Description("rem", "remote-password-0000000"));
  auto check = remote.Receive(5000);
  ASSERT_TRUE(check.has_value());
  TjxoSTUN_Message m;
  m.Read(*check);
  auto* user = m.Attributes().Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->FUsername, "rem:" + p.sdp.ICE_Ufrag());
  EXPECT_TRUE(m.Attributes().GetAttribute(stmaICE_Controlling));
}

// A server that never answers: the gathering request's time-out is reported.
TEST(ICEAgent, UnansweredGatheringRequestIsReported) {
  Wire silent;
  Peer p("127.0.0.1", silent.Port());
  TjxoUDPRetransmission_Options o;
  o.Enabled = true;
  o.RTO = 20;
  o.MaxRetries = 1;
  p.turn->SetRetransmissionOptions(o);
  // A request to a peer that goes unanswered (a check whose pair is gone) is
  // no gathering failure.
  Wire silentPeer;
  jxo::test::PeerRequest::Send(*p.turn, silentPeer.Port());
  p.agent->ICEOptions().GatherCandidates.TURN = false;
  p.agent->GatherCandidates();
  ASSERT_TRUE(p.log.WaitFor("candidate-error", 1, 10000)) << p.log.All();
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return p.turn->UDPClient().Retransmissions().Count() == 0; }, 10000));
  EXPECT_FALSE(p.log.WaitFor("candidate-error", 2, 300)) << p.log.All();
  EXPECT_EQ(p.log.Find("candidate-error"), "candidate-error 0 Retransmission Timeout");
  EXPECT_EQ(p.log.Count("candidate "), 0u);
}
