// The STUN and TURN clients against a scripted server on loopback: the cases
// a real server will not produce on demand (foreign sources, bad checks,
// redirects, stale nonces) and the TURN bookkeeping on an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_Helpers.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_UDP.h"
#include "stun_peer_request.h"
#include "test_log.h"

namespace {

using jxo::test::EventLog;
using jxo::test::PeerRequest;

// For state that the reading thread settles just after it fired an event.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so a state that is already reached returns at
  // once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A scripted STUN/TURN server on 127.0.0.1.
struct FakeServer {
  jxo::plat::UdpSocket s;
  // The sender of the datagram received last. Send answers to this address, so a request must have
  // been received before anything can be sent.
  std::string client;
  uint16_t clientPort = 0;
  FakeServer() { s.Open("127.0.0.1", 0); }
  uint16_t Port() const { return s.LocalPort(); }
  // The next request; false on time-out. Long-term integrity is checked with "p".
  bool Next(TjxoSTUN_Message& m, int ms = 5000) {
    TBytes data;
    if (!s.ReceiveFrom(data, client, clientPort, ms)) return false;
    // Set before Read, which checks the integrity and asks for the password while it parses; the
    // result is left in m.FMessageIntegrity.
    m.OnRequestMessageIntegrityPassword = [](TjxoSTUN_Message*, const std::string&, const std::string&,
                                             std::string& pw) { pw = "p"; };
    m.Read(data);
    return true;
  }
  // Copies method and transaction id, because the client finds the request by that id. The caller
  // chooses the class and adds the attributes.
  static void Answer(const TjxoSTUN_Message& req, TjxoSTUN_Message& resp, TjxoStunMessageClass cls) {
    resp.Header().FMessageType_Class = cls;
    resp.Header().FMessageType_Method = req.Header().FMessageType_Method;
    resp.Header().FTransactionId = req.Header().FTransactionId;
  }
  static void Sign(TjxoSTUN_Message& resp, const std::string& realm) {
    // Nothing is computed here: these fields tell Write to sign the message, so they must be set
    // before Send.
    resp.FMessageIntegrity = stisMessageIntegrityValid;
    resp.FUsername = "u";
    resp.FRealm = realm;
    resp.FPassword = "p";
  }
  // Writes the message anew in each call, so the same response can be sent twice.
  void Send(TjxoSTUN_Message& resp) { s.SendTo(client, clientPort, resp.Write()); }
  // Answers req with a long-term credential challenge (401) or a stale nonce (438).
  void SendChallenge(const TjxoSTUN_Message& req, uint16_t code, const std::string& realm, const std::string& nonce) {
    TjxoSTUN_Message resp;
    Answer(req, resp, stmcResponseError);
    auto* e = resp.Attributes().Add<TjxoSTUN_Attribute_ERROR_CODE>();
    e->FCode = code;
    // Any code other than 438 gets the reason "Unauthorized".
    e->FReason = code == 438 ? "Stale Nonce" : "Unauthorized";
    resp.Attributes().Add<TjxoSTUN_Attribute_REALM>()->FRealm = realm;
    resp.Attributes().Add<TjxoSTUN_Attribute_NONCE>()->FNonce = nonce;
    Send(resp);
  }
};

// Turns the client's answers, errors and exceptions into log lines. The handlers refer to the log,
// so it must outlive the client; the tests declare it first.
void Hook(TjxoSTUNClient_Base& c, EventLog& log) {
  c.OnSTUNResponseSuccess = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseBinding* b) {
    log.Add("success " + b->FRemoteIP + ":" + std::to_string(b->FRemotePort));
  };
  c.OnSTUNResponseError = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseError* e) {
    log.Add("error " + std::to_string(e->FCode));
  };
  c.OnSTUNException = [&log](void*, const std::exception& e) { log.Add(std::string("exception ") + e.what()); };
}

TEST(STUNClient, ResponsesAreCheckedAndMatched) {
  FakeServer srv;
  EventLog log;
  TjxoSTUNClient_Base c;
  Hook(c, log);
  // A repeated request would wait in the server's socket and be taken for the next one by a later
  // Next.
  c.RetransmissionOptions().Enabled = false;
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());
  ASSERT_TRUE(c.SendRequest());
  TjxoSTUN_Message req;
  ASSERT_TRUE(srv.Next(req));
  EXPECT_EQ(req.Attributes().Count(), 0u);  // no SOFTWARE by default
  // Adds an IPv4 address (family 1) with port 5555, which the "success" lines then show.
  auto mapped = [](TjxoSTUN_Message& r) {
    auto* x = r.Attributes().Add<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    x->FFamily = 1;
    x->FAddress = "127.0.0.1";
    x->FPort = 5555;
  };
  // Unknown transaction: nothing.
  TjxoSTUN_Message unknown;
  FakeServer::Answer(req, unknown, stmcResponseSuccess);
  // Replaces the id that Answer copied, so the response matches no outstanding request.
  unknown.Header().FTransactionId = jxoSTUN_NewTransactionId();
  mapped(unknown);
  srv.Send(unknown);
  // Bad fingerprint: reported, the request stays outstanding.
  TjxoSTUN_Message bad;
  FakeServer::Answer(req, bad, stmcResponseSuccess);
  bad.FFingerprint = stfsFingerprintValid;
  TBytes badBytes = bad.Write();
  // The fingerprint is the last attribute, so flipping one bit of the last byte spoils the
  // checksum and leaves the rest of the message well formed.
  badBytes.back() ^= 1;
  srv.s.SendTo(srv.client, srv.clientPort, badBytes);
  ASSERT_TRUE(log.WaitFor("exception", 1, 5000));
  EXPECT_EQ(c.Requests().Count(), 1u);
  // The right transaction from another source (say another address of the
  // server): not an answer; the first such drop is reported, so that a
  // time-out has a reason, and again after Clear.
  jxo::plat::UdpSocket other;
  // It has the server's IP address and differs in the port alone, so the source check has to
  // compare ports as well.
  other.Open("127.0.0.1", 0);
  const std::string dropped = "exception STUN answer from 127.0.0.1:" + std::to_string(other.LocalPort()) +
                              " dropped: the request went to 127.0.0.1:" + std::to_string(srv.Port());
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      c.Clear();
      ASSERT_TRUE(c.SendRequest());
      ASSERT_TRUE(srv.Next(req));
    }
    TjxoSTUN_Message spoof;
    FakeServer::Answer(req, spoof, stmcResponseSuccess);
    mapped(spoof);
    other.SendTo(srv.client, srv.clientPort, spoof.Write());
    // Two identical drops in each round, but the expected list has one line for them per round.
    other.SendTo(srv.client, srv.clientPort, spoof.Write());
    TjxoSTUN_Message ok;
    FakeServer::Answer(req, ok, stmcResponseSuccess);
    mapped(ok);
    // The success also shows that the dropped answers left the request outstanding.
    srv.Send(ok);
    // The log is never emptied, so the count to wait for grows with the rounds.
    ASSERT_TRUE(log.WaitFor("success", round + 1, 5000));
  }
  // The unknown transaction has no line here: it is ignored silently, unlike the bad fingerprint
  // and the wrong source.
  std::vector<std::string> want = {"exception Invalid Fingerprint", dropped, "success 127.0.0.1:5555", dropped,
                                   "success 127.0.0.1:5555"};
  EXPECT_EQ(log.Lines(), want);
  EXPECT_EQ(c.Requests().Count(), 0u);
}

TEST(STUNClient, LongTermChallengeThenCredentialsAtOnce) {
  FakeServer srv;
  EventLog log;
  TjxoSTUNClient_Base c;
  Hook(c, log);
  c.RetransmissionOptions().Enabled = false;
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());
  c.STUNOptions().Software = true;
  c.STUNOptions().Authentication.Credentials = stauLongTermCredential;
  c.STUNOptions().Authentication.Username = "u";
  c.STUNOptions().Authentication.Password = "p";
  ASSERT_TRUE(c.SendRequest());
  TjxoSTUN_Message first;
  ASSERT_TRUE(srv.Next(first));
  // Realm and nonce are not known before the challenge, so the first request goes out unsigned.
  EXPECT_EQ(first.Attributes().GetAttribute(stmaMesssage_Integrity), nullptr);
  srv.SendChallenge(first, 401, "r", "n1");
  TjxoSTUN_Message second;
  // The client sends this request by itself in answer to the challenge; the test does not call
  // SendRequest again.
  ASSERT_TRUE(srv.Next(second));
  EXPECT_EQ(second.FMessageIntegrity, stisMessageIntegrityValid);
  // The integrity attribute covers what stands before it, so it must be last. The count of 5 rules
  // out further attributes.
  const TjxoStunMessageAttribute order[] = {stmaSoftware, stmaUsername, stmaRealm, stmaNonce, stmaMesssage_Integrity};
  ASSERT_EQ(second.Attributes().Count(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(second.Attributes()[i]->FAttributeType, order[i]) << i;
  EXPECT_EQ(c.Realm(), "r");
  EXPECT_EQ(c.Nonce(), "n1");
  // An unsigned success to a signed request is refused; a signed one is taken.
  TjxoSTUN_Message unsigned_;
  FakeServer::Answer(second, unsigned_, stmcResponseSuccess);
  srv.Send(unsigned_);
  // The refusal must leave the request outstanding, or the signed answer that follows would find
  // nothing to match.
  ASSERT_TRUE(log.WaitFor("exception Invalid Message Integrity", 1, 5000));
  TjxoSTUN_Message ok;
  FakeServer::Answer(second, ok, stmcResponseSuccess);
  FakeServer::Sign(ok, "r");
  srv.Send(ok);
  ASSERT_TRUE(log.WaitFor("success", 1, 5000));
  // The same answer again, as a retransmitted request gets: its request is
  // answered already, so it is dropped, not refused.
  srv.Send(ok);
  ASSERT_TRUE(c.SendRequest());
  TjxoSTUN_Message third;
  ASSERT_TRUE(srv.Next(third));
  // The realm and nonce of the earlier challenge are used again, so this request is signed from
  // the start and needs no new 401.
  EXPECT_EQ(third.FMessageIntegrity, stisMessageIntegrityValid);
  TjxoSTUN_Message thirdOk;
  FakeServer::Answer(third, thirdOk, stmcResponseSuccess);
  FakeServer::Sign(thirdOk, "r");
  srv.Send(thirdOk);
  ASSERT_TRUE(log.WaitFor("success", 2, 5000));
  // The repeated answer was sent before the third one and so was read before "success" appeared
  // twice. The single exception is the unsigned answer, which proves that the repeat was dropped
  // in silence.
  EXPECT_EQ(log.Count("exception"), 1u) << log.All();

  // A peer's challenge to a request sent to it is that peer's error: it is
  // reported, and the server's realm and nonce stay, and nobody is asked again.
  FakeServer peer;
  // Goes out through the same client but to another port, so the client has to tell the peer's
  // answer from its server's.
  PeerRequest::Send(c, peer.Port());
  TjxoSTUN_Message toPeer;
  ASSERT_TRUE(peer.Next(toPeer));
  peer.SendChallenge(toPeer, 401, "peer-realm", "peer-nonce");
  ASSERT_TRUE(log.WaitFor("error 401", 1, 5000));
  EXPECT_EQ(c.Realm(), "r");
  EXPECT_EQ(c.Nonce(), "n1");
  TjxoSTUN_Message none;
  EXPECT_FALSE(srv.Next(none, 100));
  EXPECT_FALSE(peer.Next(none, 100));
}

TEST(STUNClient, RedirectMovesToAlternateServer) {
  // The new server is asked what the old one was asked; a TURN client's own
  // switch turns redirects of its methods off; and only the server moves the
  // client: a peer that answers a request sent to it with a redirect is an
  // error, not a new server.
  struct Case {
    const char* name;
    bool turn;
    bool follow;
    bool toPeer;
    TjxoStunMessageMethod method;
  };
  for (const Case& k : {Case{"binding", false, true, false, stmmBinding},
                        Case{"allocate", true, true, false, stmmAllocate},
                        Case{"allocate, redirects off", true, false, false, stmmAllocate},
                        Case{"binding to a peer", false, true, true, stmmBinding},
                        Case{"turn client's binding to a peer", true, true, true, stmmBinding}}) {
    SCOPED_TRACE(k.name);
    FakeServer a, b, peer;
    EventLog log;
    // Both clients exist in each round and c refers to the one under test; the other is never
    // asked to send.
    TjxoSTUNClient_Base stun;
    TjxoTURNClient_Base turn;
    TjxoSTUNClient_Base& c = k.turn ? static_cast<TjxoSTUNClient_Base&>(turn) : stun;
    Hook(c, log);
    c.RetransmissionOptions().Enabled = false;
    // Has an effect only where the TURN client is the one under test; the plain STUN case follows
    // the redirect regardless.
    turn.TURNOptions().FollowAlternateServer = k.follow;
    c.SetHost("127.0.0.1");
    c.SetPort(a.Port());
    // Whoever received the request must also send the redirect, since an answer from another
    // source would be dropped.
    FakeServer& asked = k.toPeer ? peer : a;
    if (k.toPeer) {
      PeerRequest::Send(c, peer.Port());
    } else if (k.turn) {
      turn.Allocate();
    } else {
      ASSERT_TRUE(c.SendRequest());
    }
    TjxoSTUN_Message req;
    ASSERT_TRUE(asked.Next(req));
    ASSERT_EQ(req.Header().FMessageType_Method, k.method);
    TjxoSTUN_Message redirect;
    FakeServer::Answer(req, redirect, stmcResponseError);
    redirect.Attributes().Add<TjxoSTUN_Attribute_ERROR_CODE>()->FCode = 300;
    // The redirect names b, so a request that arrives there proves that the client followed it.
    auto* alt = redirect.Attributes().Add<TjxoSTUN_Attribute_ALTERNATE_SERVER>();
    alt->FFamily = 1;
    alt->FAddress = "127.0.0.1";
    alt->FPort = b.Port();
    asked.Send(redirect);
    // A redirect that is not followed is reported as an error, the port stays that of a, and b
    // hears nothing.
    if (!k.follow || k.toPeer) {
      ASSERT_TRUE(log.WaitFor("error 300", 1, 5000));
      EXPECT_EQ(c.Port(), a.Port());
      TjxoSTUN_Message none;
      EXPECT_FALSE(b.Next(none, 100));
      continue;
    }
    TjxoSTUN_Message moved;
    ASSERT_TRUE(b.Next(moved));
    EXPECT_EQ(moved.Header().FMessageType_Method, k.method);
    // REQUESTED-TRANSPORT belongs to Allocate alone, so this shows that the new server gets the
    // complete request and not just its method.
    EXPECT_EQ(moved.Attributes().GetAttribute(stmaRequested_Transport) != nullptr, k.method == stmmAllocate);
    EXPECT_EQ(c.Port(), b.Port());
    // A redirect that is followed stays internal: the application sees neither an error nor an
    // exception.
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(TURNClient, ChannelsPermissionsAndFraming) {
  EventLog log;
  TjxoTURNClient_Base c;
  Hook(c, log);
  FakeServer srv;
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());
  auto& ch = c.Allocation()->Channels();
  // Numbers start at 0x4000. The same peer address and port gets its existing number back, and
  // another port gets the next one.
  EXPECT_EQ(ch.CreateChannel("127.0.0.1", 5000, 0), 0x4000);
  EXPECT_EQ(ch.CreateChannel("127.0.0.1", 5000, 0), 0x4000);
  EXPECT_EQ(ch.CreateChannel("127.0.0.1", 5001, 0), 0x4001);
  // Adds 4094 channels to the two above, which fills the range of 4096 numbers from 0x4000 to
  // 0x4FFF.
  for (int i = 2; i < 4096; ++i) ch.CreateChannel("127.0.0.2", uint16_t(i), 0);
  EXPECT_EQ(ch.Count(), 4096u);
  // With the list full this fails before a request is built, so the server sees nothing.
  c.ChannelBind("127.0.0.3", 1);
  c.SendIndication("127.0.0.5", 9, std::string("x"));
  c.SendChannelData(0x4000, std::string("x"));  // listed, not yet bound: expired
  // The first call took the expired channel off the list, so the same number is now reported as
  // nonexistent instead of expired.
  c.SendChannelData(0x4000, std::string("x"));
  std::vector<std::string> want = {"exception Cannot create a new channel, list is full.",
                                   "exception Invalid Permission for IP Address: 127.0.0.5.",
                                   "exception Channel ID :16384 has expired.",
                                   "exception Channel ID: 16384 not exists."};
  EXPECT_EQ(log.Lines(), want);
  TjxoSTUN_Message none;
  EXPECT_FALSE(srv.Next(none, 200));  // nothing was sent

  TjxoTURNChannelData d;
  d.FChannelID = 0x4000;
  d.FData = {1, 2, 3, 4, 5};
  TBytes frame = d.Write();
  // A header of 4 bytes, 5 data bytes and 3 of padding. The length field counts the data only and
  // so holds 5.
  ASSERT_EQ(frame.size(), 12u);
  EXPECT_EQ(jxoSTUN_ReadWord(frame, 2), 5);
  EXPECT_EQ(frame[9] | frame[10] | frame[11], 0);
  EXPECT_TRUE(TjxoTURNChannelData::AllDataReceived(frame));
  // The header and 5 data bytes need at least 9 bytes, so 8 are not a complete frame.
  EXPECT_FALSE(TjxoTURNChannelData::AllDataReceived(std::span(frame).first(8)));
  TjxoTURNChannelData r;
  // The header announces 5 bytes but only 3 follow it; reading must stop at the end of the input.
  r.Read(std::span(frame).first(7));  // cut short: only what is there
  EXPECT_EQ(r.FData, (TBytes{1, 2, 3}));
}

TEST(TURNClient, LifecycleOnInjectedClock) {
  FakeServer srv;
  EventLog log;
  uint64_t now = 1000000;
  // Guards now, which the test changes while the client may read the clock on another thread.
  std::mutex clockLock;
  TjxoTURNClient_Base c;
  Hook(c, log);
  c.SetClock([&] {
    std::lock_guard g(clockLock);
    return now;
  });
  auto setNow = [&](uint64_t v) {
    std::lock_guard g(clockLock);
    now = v;
  };
  c.RetransmissionOptions().Enabled = false;
  c.TURNOptions().AutoRefresh.Enabled = false;  // ticks are driven by hand
  c.TURNOptions().Authentication.Credentials = stauLongTermCredential;
  c.TURNOptions().Authentication.Username = "u";
  c.TURNOptions().Authentication.Password = "p";
  c.OnTURNAllocate = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation*) { log.Add("allocate"); };
  c.OnTURNRefresh = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseRefresh* r) {
    log.Add("refresh " + std::to_string(r->FLifetime));
  };
  c.OnTURNCreatePermission = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseCreatePermission*) {
    log.Add("permission");
  };
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());

  c.Allocate();
  TjxoSTUN_Message a1, a2;
  ASSERT_TRUE(srv.Next(a1));
  srv.SendChallenge(a1, 401, "r", "n1");
  ASSERT_TRUE(srv.Next(a2));
  EXPECT_EQ(a2.Header().FMessageType_Method, stmmAllocate);
  EXPECT_EQ(a2.FMessageIntegrity, stisMessageIntegrityValid);
  TjxoSTUN_Message ok;
  FakeServer::Answer(a2, ok, stmcResponseSuccess);
  auto* relayed = ok.Attributes().Add<TjxoSTUN_Attribute_XOR_RELAYED_ADDRESS>();
  relayed->FFamily = 1;
  relayed->FAddress = "127.0.0.1";
  relayed->FPort = 50000;
  ok.Attributes().Add<TjxoSTUN_Attribute_LIFETIME>()->FLifetime = 600;
  FakeServer::Sign(ok, "r");
  srv.Send(ok);
  // The permission below belongs to the allocation, so the client must have accepted this answer
  // first.
  ASSERT_TRUE(log.WaitFor("allocate", 1, 5000));

  // Permission: a stale nonce is answered with one new request that names
  // every address again, not only the first.
  c.CreatePermission("127.0.0.9, 127.0.0.10");
  TjxoSTUN_Message p0;
  ASSERT_TRUE(srv.Next(p0));
  srv.SendChallenge(p0, 438, "r", "n1b");
  TjxoSTUN_Message p1;
  ASSERT_TRUE(srv.Next(p1));
  EXPECT_EQ(p1.Header().FMessageType_Method, stmmCreatePermission);
  EXPECT_EQ(p1.Attributes().Get<TjxoSTUN_Attribute_NONCE>(stmaNonce)->FNonce, "n1b");
  // Collected in message order, so a missing, repeated or exchanged address fails the comparison.
  std::vector<std::string> peers;
  for (size_t i = 0; i < p1.Attributes().Count(); ++i)
    if (p1.Attributes()[i]->FAttributeType == stmaXOR_Peer_Address) peers.push_back(p1.Attributes()[i]->FAddress);
  EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.9", "127.0.0.10"}));
  // Refreshed from half its 300 s lifetime on.
  TjxoSTUN_Message pok;
  FakeServer::Answer(p1, pok, stmcResponseSuccess);
  FakeServer::Sign(pok, "r");
  srv.Send(pok);
  ASSERT_TRUE(log.WaitFor("permission", 1, 5000));
  // With the allocation's refresh switched off, a tick can send nothing but permission requests.
  c.TURNOptions().AutoRefresh.Allocations.Enabled = false;
  // The permission was granted at 1000000, so 149 s have passed, one second short of half its
  // lifetime, and the tick must send nothing.
  setNow(1000000 + 149000);
  c.OnAutoRefreshEvent();
  TjxoSTUN_Message none;
  EXPECT_FALSE(srv.Next(none, 200));
  // At exactly 150 s the refresh is due; the border itself counts.
  setNow(1000000 + 150000);
  c.OnAutoRefreshEvent();
  for (int i = 0; i < 2; ++i) {  // one per address
    TjxoSTUN_Message again;
    ASSERT_TRUE(srv.Next(again));
    EXPECT_EQ(again.Header().FMessageType_Method, stmmCreatePermission);
  }
  // The allocation itself: every lifetime/50 = 12 s.
  c.TURNOptions().AutoRefresh.Allocations.Enabled = true;
  c.TURNOptions().AutoRefresh.Permissions.Enabled = false;
  // The clock need not move: 150 s have passed since the allocation, far more than 12 s.
  c.OnAutoRefreshEvent();
  TjxoSTUN_Message refresh;
  ASSERT_TRUE(srv.Next(refresh));
  EXPECT_EQ(refresh.Header().FMessageType_Method, stmmRefresh);

  // 438 to a Refresh: the new nonce is kept, nothing is sent, nothing reported.
  srv.SendChallenge(refresh, 438, "r", "n2");
  EXPECT_FALSE(srv.Next(none, 300));
  // Read after the silent wait, which gave the client time to take in the challenge.
  EXPECT_EQ(c.Nonce(), "n2");

  // A release has no next request: a 438 sends it again, once.
  c.Refresh(0);
  TjxoSTUN_Message staleRelease, resent;
  ASSERT_TRUE(srv.Next(staleRelease));
  EXPECT_EQ(staleRelease.Attributes().Get<TjxoSTUN_Attribute_NONCE>(stmaNonce)->FNonce, "n2");
  srv.SendChallenge(staleRelease, 438, "r", "n3");
  ASSERT_TRUE(srv.Next(resent));
  EXPECT_EQ(resent.Header().FMessageType_Method, stmmRefresh);
  // The repeat must keep the lifetime of 0; any other value would prolong the allocation instead
  // of releasing it.
  EXPECT_EQ(resent.Attributes().Get<TjxoSTUN_Attribute_LIFETIME>(stmaLifetime)->FLifetime, 0u);
  EXPECT_EQ(resent.Attributes().Get<TjxoSTUN_Attribute_NONCE>(stmaNonce)->FNonce, "n3");
  // A second 438 must not cause a further repeat, or a server that keeps answering so would hold
  // the client in a loop. The nonce is stored all the same.
  srv.SendChallenge(resent, 438, "r", "n4");
  EXPECT_FALSE(srv.Next(none, 300));
  EXPECT_EQ(c.Nonce(), "n4");

  c.Refresh(0);
  TjxoSTUN_Message release;
  ASSERT_TRUE(srv.Next(release));
  // The next release starts with the nonce of the last challenge, so it can be accepted without
  // another exchange.
  EXPECT_EQ(release.Attributes().Get<TjxoSTUN_Attribute_NONCE>(stmaNonce)->FNonce, "n4");
  TjxoSTUN_Message rok;
  FakeServer::Answer(release, rok, stmcResponseSuccess);
  rok.Attributes().Add<TjxoSTUN_Attribute_LIFETIME>()->FLifetime = 0;
  FakeServer::Sign(rok, "r");
  srv.Send(rok);
  ASSERT_TRUE(log.WaitFor("refresh 0", 1, 5000));
  // The event is logged before the allocation is dropped, so its absence has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return !c.HasAllocation(); }));
  EXPECT_FALSE(c.AutoRefreshRunning());
  // rfind gives npos when the prefix is missing and 0 when it is there. Two misses add up to 2 *
  // npos, wrapped alike on both sides, while a single hit gives plain npos and fails.
  for (auto& l : log.Lines()) EXPECT_EQ(l.rfind("error", 0) + l.rfind("exception", 0), 2 * std::string::npos) << l;
}

}  // namespace

namespace {

TEST(STUNClient, UnansweredRequestTimesOutAndIsForgotten) {
  FakeServer srv;
  EventLog log;
  TjxoSTUNClient_Base c;
  Hook(c, log);
  TjxoUDPRetransmission_Options o;
  o.Enabled = true;
  // Here 2 counts the transmissions in all: the server receives the first request and one repeat,
  // and then nothing more.
  o.MaxRetries = 2;
  o.RTO = 10;
  c.SetRetransmissionOptions(o);
  c.OnRetransmissionTimeout = [&](void*, const TBytes& b, const std::string&, uint16_t) {
    // 20 bytes are a STUN header without attributes, which is all that this request consists of.
    log.Add("timeout " + std::to_string(b.size()));
  };
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());
  ASSERT_TRUE(c.SendRequest());
  // The server reads nothing until the client has given up. The datagrams wait in its socket, so
  // they can be counted afterwards.
  ASSERT_TRUE(log.WaitFor("timeout", 1, 5000));
  TjxoSTUN_Message first, retry, none;
  ASSERT_TRUE(srv.Next(first));
  ASSERT_TRUE(srv.Next(retry));
  // An equal id marks the second datagram as a repeat of the same request and not a new one.
  EXPECT_EQ(first.Header().TransactionIdText(), retry.Header().TransactionIdText());
  EXPECT_FALSE(srv.Next(none, 300));
  // The time-out also removes the request, so a late answer would no longer match it.
  EXPECT_EQ(c.Requests().Count(), 0u);
  std::vector<std::string> want = {"timeout 20"};
  EXPECT_EQ(log.Lines(), want);
}

}  // namespace

namespace {

// Relayed data is taken from the TURN server only; ChannelData arrives
// without its header; other first bytes go to the unknown-message event.
TEST(TURNClient, DemultiplexesBySourceAndFirstByte) {
  FakeServer srv;
  jxo::plat::UdpSocket stranger;
  // Same IP address as the server but another port, so the source check cannot rest on the address
  // alone.
  stranger.Open("127.0.0.1", 0);
  EventLog log;
  TjxoTURNClient_Base c;
  Hook(c, log);
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());
  c.OnTURNChannelData = [&](void*, TjxoUDPSocket*, TjxoTURNChannelData* d) {
    log.Add("chdata " + std::to_string(d->FChannelID) + " " + std::string(d->FData.begin(), d->FData.end()));
  };
  c.OnTURNDataIndication = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseDataIndication* d) {
    log.Add("data " + std::string(d->FData.begin(), d->FData.end()));
  };
  c.OnSTUNUnknownMessage = [&](void*, const TBytes& b) { log.Add("unknown " + std::to_string(b.size())); };
  c.OnDTLSRead = [&](void*, TjxoUDPSocket*, const TBytes& b) { log.Add("dtls " + std::to_string(b.size())); };
  c.WriteData(TBytes{'h', 'i'});  // opens the socket; the server learns our address
  TBytes hello;
  // Received directly, because Next would parse these two bytes as a STUN message. It fills in the
  // client's address for the sends below.
  ASSERT_TRUE(srv.s.ReceiveFrom(hello, srv.client, srv.clientPort, 5000));

  TjxoTURNChannelData d;
  // 0x4001 is 16385 in the log. The frame is a 4-byte header and 3 data bytes, padded to 8.
  d.FChannelID = 0x4001;
  d.FData = {'a', 'b', 'c'};
  TjxoSTUN_Message ind;
  ind.Header().FMessageType_Class = stmcIndication;
  ind.Header().FMessageType_Method = stmmData;
  ind.Header().FTransactionId = jxoSTUN_NewTransactionId();
  auto* peer = ind.Attributes().Add<TjxoSTUN_Attribute_XOR_PEER_ADDRESS>();
  peer->FFamily = 1;
  peer->FAddress = "127.0.0.1";
  peer->FPort = 7;
  ind.Attributes().Add<TjxoSTUN_Attribute_DATA>()->FData = {'x'};
  // Written once and sent from both sockets, so the source is the only difference between the two.
  const TBytes indBytes = ind.Write();
  // From a stranger: the indication is dropped, the ChannelData is not ours.
  stranger.SendTo(srv.client, srv.clientPort, indBytes);
  // Reported as "unknown 8", the size of the whole frame, since the header means nothing when it
  // comes from elsewhere.
  stranger.SendTo(srv.client, srv.clientPort, d.Write());
  // From the server.
  srv.s.SendTo(srv.client, srv.clientPort, indBytes);
  srv.s.SendTo(srv.client, srv.clientPort, d.Write());
  // A first byte of 22 lies in the DTLS range of 20 to 63, so these 4 bytes go to the DTLS event.
  srv.s.SendTo(srv.client, srv.clientPort, TBytes{22, 254, 253, 0});
  // 200 fits none of the known kinds. This is the last datagram, so its log line ends the wait.
  srv.s.SendTo(srv.client, srv.clientPort, TBytes{200, 1});
  ASSERT_TRUE(log.WaitFor("unknown 2", 1, 5000));
  ASSERT_TRUE(log.WaitFor("dtls", 1, 5000));
  // The stranger's indication has no line, because it is dropped without a report.
  std::vector<std::string> want = {"unknown 8", "data x", "chdata 16385 abc", "dtls 4", "unknown 2"};
  EXPECT_EQ(log.Lines(), want);
}

}  // namespace

namespace {

// Grants an allocation of 600 s. The relay port tells a test which of several allocations it is
// looking at. The answer is unsigned and so fits a client without credentials.
void AnswerAllocate(FakeServer& srv, const TjxoSTUN_Message& aRequest, uint16_t aRelayPort) {
  TjxoSTUN_Message ok;
  FakeServer::Answer(aRequest, ok, stmcResponseSuccess);
  auto* relayed = ok.Attributes().Add<TjxoSTUN_Attribute_XOR_RELAYED_ADDRESS>();
  relayed->FFamily = 1;
  relayed->FAddress = "127.0.0.1";
  relayed->FPort = aRelayPort;
  ok.Attributes().Add<TjxoSTUN_Attribute_LIFETIME>()->FLifetime = 600;
  srv.Send(ok);
}

// Gathering again releases the allocation and makes a new one at once, while
// answers for the old one may still be on their way: they must not bind a
// channel or a permission on the new one, nor release it.
TEST(TURNClient, LateAnswersForAReleasedAllocationTouchNotTheNewOne) {
  FakeServer srv;
  EventLog log;
  TjxoTURNClient_Base c;
  Hook(c, log);
  c.RetransmissionOptions().Enabled = false;
  c.TURNOptions().AutoRefresh.Enabled = false;
  // The handlers log what reaches the application, so a late answer that is wrongly accepted adds
  // a line of its own.
  c.OnTURNAllocate = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation*) { log.Add("allocate"); };
  c.OnTURNRefresh = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseRefresh* r) {
    log.Add("refresh " + std::to_string(r->FLifetime));
  };
  c.OnTURNCreatePermission = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseCreatePermission*) {
    log.Add("permission");
  };
  c.OnTURNChannelBind = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseChannelBind* b) {
    log.Add("bind " + std::to_string(b->FChannel) + " " + b->FIPAddress);
  };
  c.SetHost("127.0.0.1");
  c.SetPort(srv.Port());
  // A success without attributes is enough for a channel binding and a permission. It goes to the
  // sender of the latest request, which is the same client throughout.
  auto answer = [&](const TjxoSTUN_Message& req) {
    TjxoSTUN_Message ok;
    FakeServer::Answer(req, ok, stmcResponseSuccess);
    srv.Send(ok);
  };

  c.Allocate();
  TjxoSTUN_Message a1, bind1, perm1, release, a2, bind2;
  ASSERT_TRUE(srv.Next(a1));
  AnswerAllocate(srv, a1, 50000);
  ASSERT_TRUE(log.WaitFor("allocate", 1, 5000));
  // This request and the permission below are kept unanswered, so that both are still open when
  // the release goes out.
  c.ChannelBind("127.0.0.7", 7000);
  ASSERT_TRUE(srv.Next(bind1));
  c.CreatePermission("127.0.0.8");
  ASSERT_TRUE(srv.Next(perm1));
  c.Refresh(0);
  ASSERT_TRUE(srv.Next(release));
  ASSERT_EQ(release.Header().FMessageType_Method, stmmRefresh);

  // The binding is confirmed after our release went out; the new allocation
  // is confirmed before the release is.
  answer(bind1);
  // Called while the release is still unanswered, so for a while the client waits for answers
  // about both allocations.
  c.Allocate();
  ASSERT_TRUE(srv.Next(a2));
  AnswerAllocate(srv, a2, 50002);
  ASSERT_TRUE(log.WaitFor("allocate", 2, 5000));  // answers are read in order
  // The late answer was sent before the one for the new allocation, so it has been read by now,
  // and a count of 0 is final.
  EXPECT_EQ(log.Count("bind"), 0u) << log.All();
  EXPECT_FALSE(c.IsChannelBound(0x4000, "127.0.0.7", 7000));

  TjxoSTUN_Message released;
  // This confirms the end of the old allocation. The event is still reported as "refresh 0", but
  // the new allocation must survive it.
  FakeServer::Answer(release, released, stmcResponseSuccess);
  released.Attributes().Add<TjxoSTUN_Attribute_LIFETIME>()->FLifetime = 0;
  srv.Send(released);
  answer(perm1);
  c.ChannelBind("127.0.0.9", 9000);
  ASSERT_TRUE(srv.Next(bind2));
  auto* number = bind2.Attributes().Get<TjxoSTUN_Attribute_CHANNEL_NUMBER>(stmaChannel_Number);
  ASSERT_TRUE(number);
  EXPECT_EQ(number->FChannel, 0x4000);  // the new allocation's first channel
  answer(bind2);
  // The answers to the release and the old permission were sent earlier and so have been read too;
  // the checks below need no further wait.
  ASSERT_TRUE(log.WaitFor("bind", 1, 5000));

  ASSERT_TRUE(c.HasAllocation());
  auto a = c.Allocation();
  // Port 50002 belongs to the second allocation, so the late release answer did not remove or
  // replace it.
  EXPECT_EQ(a->FRelayedPort, 50002);
  EXPECT_TRUE(c.IsChannelBound(0x4000, "127.0.0.9", 9000));
  EXPECT_FALSE(c.IsChannelBound(0x4000, "127.0.0.7", 7000));
  EXPECT_FALSE(a->Permissions().IsValidPermission("127.0.0.8"));
  // No permission was requested for this address: a confirmed channel binding grants one to its
  // peer.
  EXPECT_TRUE(a->Permissions().IsValidPermission("127.0.0.9"));
  std::vector<std::string> want = {"allocate", "allocate", "refresh 0", "bind 16384 127.0.0.9"};
  EXPECT_EQ(log.Lines(), want);
}

}  // namespace
