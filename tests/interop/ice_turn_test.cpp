// Two of our ICE agents through a loopback coturn, each knowing only the
// other's relayed candidate: checks travel as Send indications and are
// answered through the relay, role conflicts settle there, both sides
// nominate and data goes both ways.
#include <gtest/gtest.h>

#include <string>

#include "../P2P/ice_agent_test_support.h"
#include "jxoPlatform_Application.h"
#include "test_coturn.h"

using namespace ice_agent_test;

TEST(ICECoturn, RelayedCandidatesOnlyNominateAndCarryDataBothWays) {
  jxo::test::Coturn server;
  ASSERT_TRUE(server.Start("u", "p")) << "coturn did not answer";
  Peer a("127.0.0.1", server.Port()), b("127.0.0.1", server.Port());
  for (Peer* p : {&a, &b}) {
    auto& auth = p->turn->TURNOptions().Authentication;
    auth.Credentials = stauLongTermCredential;
    auth.Username = "u";
    auth.Password = "p";
  }
  // One side gathers host candidates from its allocation alone.
  a.agent->ICEOptions().GatherCandidates.STUN = false;
  a.agent->GatherCandidates();
  b.agent->GatherCandidates();
  ASSERT_TRUE(a.log.WaitFor("candidate relay")) << a.log.All();
  ASSERT_TRUE(b.log.WaitFor("candidate relay")) << b.log.All();
  EXPECT_EQ(a.log.Count("candidate srflx"), 0u);
  EXPECT_EQ(a.log.Count("candidate host"), 1u) << a.log.All();
  auto ra = FirstOfType(a, ictRelay), rb = FirstOfType(b, ictRelay);
  EXPECT_EQ(ra->FRelatedAddress, "127.0.0.1");
  EXPECT_NE(ra->CandidateText().find("typ relay raddr 127.0.0.1 rport " + std::to_string(a.Port())),
            std::string::npos);

  HandOver(a, b, ictRelay);
  a.agent->ProcessCandidates();
  b.agent->ProcessCandidates();
  ASSERT_TRUE(a.log.WaitFor("nominated", 1, 20000)) << a.log.All();
  ASSERT_TRUE(b.log.WaitFor("nominated", 1, 20000)) << b.log.All();
  EXPECT_EQ(a.log.Find("nominated"), "nominated " + rb->GetID());
  EXPECT_EQ(b.log.Find("nominated"), "nominated " + ra->GetID());
  // Answers through the relay carry the indication's peer: the mapped
  // address was our own relayed one, so no peer-reflexive candidate appeared.
  EXPECT_EQ(a.agent->ICECandidatePairs().LocalCandidates().GetItem(ra->GetID()), ra);
  for (auto* p : {&a, &b})
    for (auto& c : p->agent->ICECandidatePairs().LocalCandidates().Items()) EXPECT_NE(c->F_Type, ictPeerReflexive);

  a.turn->SendIndication(rb->FAddress, rb->FPort, std::string("hello from a"));
  b.turn->SendIndication(ra->FAddress, ra->FPort, std::string("hello from b"));
  ASSERT_TRUE(b.log.WaitFor("message", 1, 10000)) << b.log.All();
  ASSERT_TRUE(a.log.WaitFor("message", 1, 10000)) << a.log.All();
  EXPECT_EQ(b.log.Find("message"), "message " + ra->GetID() + " hello from a");
  EXPECT_EQ(a.log.Find("message"), "message " + rb->GetID() + " hello from b");
  EXPECT_EQ(a.log.Count("exception") + b.log.Count("exception"), 0u) << a.log.All() << b.log.All();
  EXPECT_EQ(a.log.Count("failed") + b.log.Count("failed"), 0u) << a.log.All() << b.log.All();
}

// Every candidate goes across, so pairs mix relayed and straight sides: each
// check leaves from its pair's own local candidate (through our relay or
// straight from the socket) and every pair becomes valid, none failing as
// "Non-Symmetric Transport Address".
TEST(ICECoturn, EveryPairIsCheckedFromItsOwnLocalCandidate) {
  jxo::test::Coturn server;
  ASSERT_TRUE(server.Start("u", "p")) << "coturn did not answer";
  Peer a("127.0.0.1", server.Port()), b("127.0.0.1", server.Port());
  for (Peer* p : {&a, &b}) {
    Coturn::Configure(*p);
    p->agent->GatherCandidates();
  }
  for (Peer* p : {&a, &b}) ASSERT_TRUE(p->log.WaitFor("candidate relay")) << p->log.All();
  HandOver(a, b);
  a.agent->ProcessCandidates();
  b.agent->ProcessCandidates();
  auto settled = [](Peer& p) {
    auto pairs = p.agent->ICECandidatePairs().CheckList()->Items();
    for (auto& q : pairs)
      if (!q->FValidPair && q->FState.load() != iccpsFailed) return false;
    return !pairs.empty();
  };
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return settled(a) && settled(b); }, 30000)) << a.log.All() << "--\n" << b.log.All();
  for (Peer* p : {&a, &b}) {
    EXPECT_EQ(p->log.Count("failed"), 0u) << p->log.All();
    size_t mixed = 0;
    for (auto& q : p->agent->ICECandidatePairs().CheckList()->Items()) {
      EXPECT_TRUE(q->FValidPair) << q->FLocal->CandidateText() << " / " << q->FRemote->CandidateText();
      mixed += (q->FLocal->F_Type == ictRelay) != (q->FRemote->F_Type == ictRelay);
    }
    EXPECT_GE(mixed, 4u);  // relay to host and srflx, and back
  }
}
