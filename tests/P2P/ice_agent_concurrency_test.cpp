// The ICE agent's threads (UDP reading thread, check scheduler, relayed-check
// timer, retransmission timer) against the caller's: check lists rebuilt and
// candidates added while checks run, and an agent freed while its peer keeps
// checking it.
#include <gtest/gtest.h>

#include "ice_agent_test_support.h"

using namespace ice_agent_test;

TEST(ICEAgentConcurrency, CheckListRebuiltWhileChecksRun) {
  Peer a("127.0.0.1", 9), b("127.0.0.1", 9);
  Quiet(a);
  Quiet(b);
  a.agent->DoHostCandidates(a.Port());
  b.agent->DoHostCandidates(b.Port());
  HandOver(a, b);
  a.agent->ProcessCandidates();
  b.agent->ProcessCandidates();
  // Rebuilds and new (unreachable) remote candidates while checks and
  // answers run on the other threads.
  for (int i = 0; i < 30; ++i) {
    if (i % 10 == 0) {
      TjxoICE_Candidate c;
      c.FAddress = "127.0.0.1";
      c.FPort = uint16_t(9 + i);
      c.FComponent = 1;
      c.FFoundation = std::to_string(i);
      // Lower than b's: pairs of equal priority are pruned to one.
      c.FPriority = uint32_t(1000 + i);
      a.agent->AddRTCIceCandidate(c.CandidateText());
    }
    a.agent->ProcessCandidates();
    b.agent->ProcessCandidates();
    a.log.WaitFor("nominated", 1, 10);
  }
  ASSERT_TRUE(a.log.WaitFor("nominated")) << a.log.All();
  ASSERT_TRUE(b.log.WaitFor("nominated")) << b.log.All();
  auto pa = a.Nominated();
  a.turn->WriteData(pa->FRemote->FAddress, pa->FRemote->FPort, TBytes{'x'});
  ASSERT_TRUE(b.log.WaitFor("message")) << b.log.All();
  // A pair that was nominated stays in the rebuilt list.
  a.agent->ProcessCandidates();
  EXPECT_TRUE(a.agent->ICECandidatePairs().CheckList()->Contains(pa));
  StopAgents(a, b);
}

// a's agent goes while checks are in flight, once a has nominated, and once
// data has flowed; b goes on checking a's client, which no agent answers for
// any more. b keeps working: it still takes a's data, and reports no fault.
TEST(ICEAgentConcurrency, AgentFreedWhileItsPeerKeepsChecking) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Peer a("127.0.0.1", 9), b("127.0.0.1", 9);
    Quiet(a);
    Quiet(b);
    a.agent->DoHostCandidates(a.Port());
    b.agent->DoHostCandidates(b.Port());
    HandOver(a, b);
    a.agent->ProcessCandidates();
    b.agent->ProcessCandidates();
    if (round >= 1) {
      ASSERT_TRUE(a.log.WaitFor("nominated")) << a.log.All();
    }
    if (round == 2) {
      const auto pa = a.Nominated();
      a.turn->WriteData(pa->FRemote->FAddress, pa->FRemote->FPort, TBytes{'x'});
      ASSERT_TRUE(b.log.WaitFor("message")) << b.log.All();
    }
    const size_t before = b.log.Count("message");
    // Checks and answers keep arriving at a's client after its agent is gone.
    a.agent.reset();
    b.agent->ProcessCandidates();
    a.turn->WriteData("127.0.0.1", b.Port(), TBytes{'s', 't', 'i', 'l', 'l'});
    ASSERT_TRUE(b.log.WaitFor("message", before + 1)) << b.log.All();
    EXPECT_NE(b.log.All().find("message 127.0.0.1:" + std::to_string(a.Port()) + " still\n"), std::string::npos)
        << b.log.All();
    EXPECT_EQ(b.log.Count("exception"), 0u) << b.log.All();
    StopAgents(a, b);
  }
}
