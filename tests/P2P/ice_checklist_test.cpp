// Pair priorities, check-list building, response processing and the check
// scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ice_test_support.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoPlatform_Sync.h"

namespace {

// Builds candidates with hand-picked priorities and takes them through pairing, answers and
// scheduling. CreateCheckList combines local and remote candidates into pairs sorted by priority;
// ProcessSTUNResponse finds the pair whose id equals the answer's transaction id and changes its
// state; Tick picks the next pair and hands it to FOnConnectivityCheck. Pairs are shared pointers,
// so the list, its triggered and valid queues and the tests see the same state. Tests that call
// Tick themselves set a very long interval before adding a list, because adding one starts the
// timer.
TjxoICE_CandidatePtr Cand(TjxoICECandidateLocalRemoteType aSide, const std::string& aAddress, uint16_t aPort,
                          uint32_t aPriority, TjxoICECandidateType aType = ictHost) {
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->FLocalRemote = aSide;
  c->FAddress = aAddress;
  c->FPort = aPort;
  c->FComponent = 1;
  c->F_Type = aType;
  c->FPriority = aPriority;
  c->ComputeFoundation();
  return c;
}

// aioice's candidate_pair_priority is the oracle, both roles. (Its and/or
// idiom takes a priority of 0 for "absent", so 0 is left out of the table.)
TEST(ICEPairPriority, MatchesAioice) {
  // For local 1 and remote 2, the controlling side gets 1 * 2^32 + 2 * 2 + 0 = 4294967300 and the
  // controlled side 4294967301, as the last bit tells whether the controlling agent's priority is
  // the larger. The row with 4294967295 fails if the doubling is done in 32 bits.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {2130706431, 16777215}, {16777215, 2130706431}, {1694498815, 1694498815},
      {1, 2},                 {4294967295u, 1},       {1862270975, 2130706430}};
  std::string script =
      "from aioice.candidate import Candidate\n"
      "from aioice.ice import candidate_pair_priority\n"
      "def c(p): return Candidate('1', 1, 'udp', p, '127.0.0.1', 1, 'host')\n"
      "for l, r in [";
  for (auto& [l, r] : cases) script += "(" + std::to_string(l) + "," + std::to_string(r) + "),";
  script +=
      "]:\n"
      "  print(candidate_pair_priority(c(l), c(r), True), candidate_pair_priority(c(l), c(r), False))\n";
  auto lines = ice_test::Lines(ice_test::RunPython(script));
  ASSERT_EQ(lines.size(), std::size(cases)) << "aioice (python3-aiortc) not usable";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    uint64_t controlling, controlled;
    in >> controlling >> controlled;
    // The pair is used without a list, so the test has to set both candidates and the role before
    // it asks for the priority. The result is stored and does not follow a later change of role
    // until it is computed again.
    TjxoICE_CandidatePair pair;
    pair.FLocal = Cand(iclrLocal, "127.0.0.1", 1, cases[i].first);
    pair.FRemote = Cand(iclrRemote, "127.0.0.1", 2, cases[i].second);
    pair.FControlRole = iccrControlling;
    pair.ComputePairPriority();
    EXPECT_EQ(pair.FPriority.load(), controlling) << i;
    // A pair without a role is ranked as if it were controlled.
    for (auto role : {iccrControlled, iccrNone}) {
      pair.FControlRole = role;
      pair.ComputePairPriority();
      EXPECT_EQ(pair.FPriority.load(), controlled) << i;
    }
  }
}

TEST(ICECheckList, BuildSortsPrunesEqualPrioritiesAndStartsControlling) {
  TjxoICE_CandidatePairs set;
  // Set to the opposite role on purpose: building the list has to turn it to controlling, in the
  // set and in each pair.
  set.ApplyControlRole(iccrControlled);
  // Two host candidates of the same priority against one remote: equal pairs.
  set.AddCandidate(Cand(iclrLocal, "127.0.0.1", 1, 2130706431));
  set.AddCandidate(Cand(iclrLocal, "127.0.0.2", 1, 2130706431));
  set.AddCandidate(Cand(iclrLocal, "127.0.0.3", 1, 16777215, ictRelay));
  set.AddCandidate(Cand(iclrRemote, "127.0.0.9", 9, 1694498815));
  auto list = set.CreateCheckList();
  EXPECT_EQ(set.ControlRole(), iccrControlling);
  // Three local candidates and one remote give three pairs. The first two have the same priority,
  // so only one of them stays. Which one is left open: the checks below look at its type, not its
  // address.
  ASSERT_EQ(list->Count(), 2u);
  auto pairs = list->Items();
  EXPECT_GT(pairs[0]->FPriority.load(), pairs[1]->FPriority.load());
  EXPECT_EQ(pairs[0]->FLocal->F_Type, ictHost);
  EXPECT_EQ(pairs[1]->FLocal->FAddress, "127.0.0.3");
  for (auto& p : pairs) {
    EXPECT_EQ(p->FState.load(), iccpsFrozen);
    EXPECT_EQ(p->FControlRole.load(), iccrControlling);
  }
}

TEST(ICECheckList, SixByTwentyKeepsTheHundredBest) {
  TjxoICE_CandidatePairs set;
  // Local priorities run from 1000 to 1005 and all lie below the remote ones, which start at 5000.
  // The smaller priority of a pair weighs most, so the local candidate decides the order and the
  // remote one only orders pairs within it. Of the 120 pairs, the last 20 belong to local priority
  // 1000.
  for (int i = 0; i < 6; ++i) set.AddCandidate(Cand(iclrLocal, "127.0.0.1", 1000 + i, 1000 + i));
  for (int j = 0; j < 20; ++j) set.AddCandidate(Cand(iclrRemote, "127.0.0.2", 2000 + j, 5000 + 10 * j));
  auto list = set.CreateCheckList();
  auto pairs = list->Items();
  ASSERT_EQ(pairs.size(), 100u);
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                             [](auto& a, auto& b) { return a->FPriority.load() > b->FPriority.load(); }));
  // The 20 dropped pairs are those of the lowest local candidate (priority 1000).
  for (auto& p : pairs) EXPECT_NE(p->FLocal->FPort, 1000);

  // Zero means no pairs at all, not "no limit". The new limit also applies to pairs that were
  // already in the list.
  set.FMaxCandidatePairs = 0;
  EXPECT_EQ(set.CreateCheckList()->Count(), 0u);
}

TEST(ICECheckList, EmptyWithoutCandidatesOnOneSide) {
  TjxoICE_CandidatePairs set;
  set.AddCandidate(Cand(iclrLocal, "127.0.0.1", 1, 1));
  EXPECT_EQ(set.CreateCheckList()->Count(), 0u);
}

// One local host candidate, one remote, the pair's check sent as "tx1".
class ICEResponses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both candidates must be in the set before the list is created, since pairs are made only
    // then. Setting the id by hand stands in for sending a check, which is what ties a later
    // answer to this pair.
    local = Cand(iclrLocal, "127.0.0.1", 1000, 2130706431);
    remote = Cand(iclrRemote, "127.0.0.1", 2000, 1694498815);
    set.AddCandidate(local);
    set.AddCandidate(remote);
    list = set.CreateCheckList();
    ASSERT_EQ(list->Count(), 1u);
    pair = list->GetItemByIndex(0);
    pair->SetID("tx1");
    set.FOnCandidatePairNominated = [this](TjxoICE_CandidatePairs*, const TjxoICE_CandidatePairPtr& p) {
      nominated.push_back(p);
    };
    // Failures are kept with their reason, as a failed state alone does not tell a timeout from a
    // rejected address.
    set.FOnCandidatePairFailed = [this](TjxoICE_CandidatePairs*, const TjxoICE_CandidatePairPtr& p,
                                        const std::string& reason) { failed.emplace_back(p, reason); };
  }
  static TjxoICE_CheckResponse Success(const std::string& aTx, const std::string& aIP, uint16_t aPort) {
    TjxoICE_CheckResponse r;
    r.TransactionIdText = aTx;
    r.HasXorMappedAddress = true;
    r.XorMappedAddress = aIP;
    r.XorMappedPort = aPort;
    return r;
  }
  static TjxoICE_CheckResponse Error(const std::string& aTx, uint16_t aCode) {
    TjxoICE_CheckResponse r;
    r.TransactionIdText = aTx;
    r.HasErrorCode = true;
    r.ErrorCode = aCode;
    return r;
  }

  TjxoICE_CandidatePairs set;
  TjxoICE_CandidatePtr local, remote;
  TjxoICE_CheckListPtr list;
  TjxoICE_CandidatePairPtr pair;
  TjxoICE_SocketInfo socket{"127.0.0.1", 2000, "0.0.0.0", 1000};
  std::vector<TjxoICE_CandidatePairPtr> nominated;
  std::vector<std::pair<TjxoICE_CandidatePairPtr, std::string>> failed;
};

TEST_F(ICEResponses, FirstSuccessValidatesSecondNominates) {
  // The return value says whether the answer belonged to one of the pairs, not whether the check
  // went well. Failed checks further down also return true.
  EXPECT_FALSE(set.ProcessSTUNResponse(&socket, Success("other", "127.0.0.1", 1000), "", true));
  // A pair never checked has an empty id; an empty transaction id is no match.
  pair->SetID("");
  EXPECT_FALSE(set.ProcessSTUNResponse(&socket, Success("", "127.0.0.1", 1000), "", true));
  pair->SetID("tx1");

  // The mapped address equals the local candidate, so the checked pair itself becomes valid.
  // Nomination waits for a second success on a pair that is already valid.
  EXPECT_TRUE(set.ProcessSTUNResponse(&socket, Success("tx1", "127.0.0.1", 1000), "", true));
  EXPECT_EQ(pair->FState.load(), iccpsSucceeded);
  EXPECT_TRUE(pair->FValidPair);
  EXPECT_FALSE(pair->FNominated);
  EXPECT_TRUE(list->ValidList().Contains(pair));
  EXPECT_TRUE(nominated.empty());

  // MAPPED-ADDRESS serves when XOR-MAPPED-ADDRESS is absent; not validated here.
  TjxoICE_CheckResponse plain;
  plain.TransactionIdText = "tx1";
  plain.HasMappedAddress = true;
  plain.MappedAddress = "127.0.0.1";
  plain.MappedPort = 1000;
  // With the last argument false the socket addresses are not compared, so a null socket is
  // accepted.
  EXPECT_TRUE(set.ProcessSTUNResponse(nullptr, plain, "", false));
  EXPECT_TRUE(pair->FNominated);
  ASSERT_EQ(nominated.size(), 1u);
  EXPECT_EQ(nominated[0], pair);
  // The lookup goes by the remote address and port together; a different port on the same host
  // gives null.
  EXPECT_EQ(list->GetNominatedCandidatePairFromRemote("127.0.0.1", 2000), pair);
  EXPECT_EQ(list->GetNominatedCandidatePairFromRemote("127.0.0.1", 2001), nullptr);
  EXPECT_TRUE(failed.empty());
}

TEST_F(ICEResponses, NonSymmetricAnswersFail) {
  // Each row breaks one part of the match: peer port, peer address, local address, local port. The
  // last row uses the exact local address, so only port 1001 can be the cause.
  const TjxoICE_SocketInfo wrong[] = {{"127.0.0.1", 2001, "0.0.0.0", 1000},
                                      {"127.0.0.2", 2000, "0.0.0.0", 1000},
                                      {"127.0.0.1", 2000, "127.0.0.5", 1000},
                                      {"127.0.0.1", 2000, "127.0.0.1", 1001}};
  for (const auto& s : wrong) {
    failed.clear();
    pair->FState = iccpsInProgress;
    EXPECT_TRUE(set.ProcessSTUNResponse(&s, Success("tx1", "127.0.0.1", 1000), "", true));
    EXPECT_EQ(pair->FState.load(), iccpsFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second, "Non-Symmetric Transport Address");
  }
  // The local address may also equal the candidate's.
  TjxoICE_SocketInfo exact{"127.0.0.1", 2000, "127.0.0.1", 1000};
  // The last row left the pair failed. A good answer with the same transaction id still takes it
  // to succeeded.
  EXPECT_TRUE(set.ProcessSTUNResponse(&exact, Success("tx1", "127.0.0.1", 1000), "", true));
  EXPECT_EQ(pair->FState.load(), iccpsSucceeded);
}

TEST_F(ICEResponses, UnknownMappedAddressMakesPeerReflexivePairThatIsCheckedNext) {
  ASSERT_TRUE(set.ProcessSTUNResponse(&socket, Success("tx1", "127.0.0.7", 7777), "", true));
  EXPECT_EQ(pair->FState.load(), iccpsSucceeded);
  EXPECT_FALSE(pair->FValidPair);

  auto prflx = set.LocalCandidates().GetItem("127.0.0.7:7777");
  ASSERT_TRUE(prflx);
  EXPECT_EQ(prflx->F_Type, ictPeerReflexive);
  // The new candidate takes over the remote candidate's priority, 1694498815, rather than one
  // computed from its type. Its pair ranks below the first, whose local priority is 2130706431, so
  // it is at index 1 below.
  EXPECT_EQ(prflx->FPriority, remote->FPriority);
  EXPECT_FALSE(prflx->FFoundation.empty());

  ASSERT_EQ(list->Count(), 2u);
  auto added = list->GetItemByIndex(1);
  EXPECT_EQ(added->FLocal, prflx);
  EXPECT_EQ(added->FRemote, remote);
  EXPECT_EQ(added->FState.load(), iccpsSucceeded);
  EXPECT_TRUE(added->FValidPair);
  EXPECT_TRUE(list->ValidList().Contains(added));

  std::vector<TjxoICE_CandidatePairPtr> checks;
  TjxoICE_SchedulingChecks sched;
  sched.FTa = 600000;  // the timer stays out of the way; the test ticks
  // The callback leaves the pair's state alone, so the state seen after the tick is the one the
  // scheduler left.
  sched.FOnConnectivityCheck = [&](TjxoICE_SchedulingChecks*, const TjxoICE_CandidatePairPtr& p) {
    checks.push_back(p);
  };
  sched.AddCheckList(list);
  sched.Tick();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], added);
  EXPECT_EQ(added->FState.load(), iccpsSucceeded);  // valid: its nominating check
  // The tick has taken the pair out of the valid list, so its nominating check is not sent again
  // on each following tick.
  EXPECT_EQ(list->ValidList().Count(), 0u);
  EXPECT_EQ(list->TriggeredChecks().Count(), 0u);
}

TEST_F(ICEResponses, RoleConflictSwitchesRoleAndRequeues) {
  TBytes before = set.TieBreaker();
  ASSERT_EQ(before.size(), 8u);
  // The tie-breaker is eight bytes, none of them 255, and stays the same between calls until a
  // role conflict replaces it.
  for (uint8_t b : before) EXPECT_LT(b, 255);
  EXPECT_EQ(set.TieBreaker(), before);

  ASSERT_TRUE(set.ProcessSTUNResponse(&socket, Error("tx1", 487), "Role Conflict", true));
  EXPECT_EQ(set.ControlRole(), iccrControlled);
  EXPECT_EQ(pair->FControlRole.load(), iccrControlled);
  // The first argument is the controlling agent's priority, which is now the remote's. Both sums
  // share 1694498815 * 2^32 + 2 * 2130706431; only the final one for "controlling is larger" goes,
  // so the value drops by 1.
  EXPECT_EQ(pair->FPriority.load(), jxoICE_PairPriority(remote->FPriority, local->FPriority));
  EXPECT_EQ(pair->FState.load(), iccpsWaiting);
  EXPECT_TRUE(list->TriggeredChecks().Contains(pair));
  EXPECT_NE(set.TieBreaker(), before);
  EXPECT_TRUE(failed.empty());

  // The pair still has its id, so the same error matches again and the role goes back.
  ASSERT_TRUE(set.ProcessSTUNResponse(&socket, Error("tx1", 487), "Role Conflict", true));
  EXPECT_EQ(set.ControlRole(), iccrControlling);
}

TEST_F(ICEResponses, ErrorsAndTimeoutsFailWithTheirReason) {
  struct Case {
    TjxoICEControlRole role;
    uint16_t code;
    bool hasCode;
    const char* reason;
  } cases[] = {{iccrNone, 487, true, "Role Conflict"},
               {iccrControlling, 401, true, "Unauthorized"},
               {iccrControlled, 0, false, "Whatever"}};
  for (const auto& c : cases) {
    failed.clear();
    set.ApplyControlRole(c.role);
    pair->FState = iccpsInProgress;
    TjxoICE_CheckResponse r = Error("tx1", c.code);
    r.HasErrorCode = c.hasCode;
    EXPECT_TRUE(set.ProcessSTUNResponse(&socket, r, c.reason, true));
    EXPECT_EQ(pair->FState.load(), iccpsFailed) << c.reason;
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second, c.reason);
    EXPECT_EQ(set.ControlRole(), c.role);
  }

  failed.clear();
  pair->FState = iccpsInProgress;
  // A STUN header is 20 bytes, with the 12-byte transaction id starting at offset 8. The id "tx1"
  // fills three of them, and the zeros after it must not prevent the match.
  TBytes request(20, 0);
  request[0] = 0x00;
  request[1] = 0x01;
  const std::string tx = "tx1";
  std::copy(tx.begin(), tx.end(), request.begin() + 8);  // zero-filled after
  EXPECT_TRUE(set.RetransmissionTimeout(request, "127.0.0.1", 2000));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].second, "Retransmission Timeout");
  // One byte short of a full header: no id can be read, so the call reports no match.
  EXPECT_FALSE(set.RetransmissionTimeout(TBytes(19, 'a'), "127.0.0.1", 2000));
}

// Real STUN responses, through the codec: a success and a 487 error.
TEST_F(ICEResponses, TakesDecodedSTUNMessages) {
  // Exactly 12 characters, as a transaction id on the wire has that length and nothing has to be
  // padded.
  const std::string tx = "abcdefghijkl";
  pair->SetID(tx);
  // Writes a message to bytes and reads it into a second object, so the checks see what decoding
  // yields and not the attributes as they were filled in.
  auto encode = [&](TjxoStunMessageClass aClass, auto&& fill) {
    TjxoSTUN_Message m;
    m.Header().FMessageType_Class = aClass;
    m.Header().FMessageType_Method = stmmBinding;
    m.Header().FTransactionId.assign(tx.begin(), tx.end());
    fill(m);
    TBytes bytes = m.Write();
    auto read = std::make_unique<TjxoSTUN_Message>();
    read->Read(bytes);
    return read;
  };
  auto success = encode(stmcResponseSuccess, [](TjxoSTUN_Message& m) {
    auto* a = m.Attributes().Add<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    a->FFamily = 1;
    a->FAddress = "127.0.0.1";
    a->FPort = 1000;
  });
  EXPECT_TRUE(set.ProcessSTUNResponse(&socket, *success, "", true));
  EXPECT_TRUE(list->ValidList().Contains(pair));

  auto error = encode(stmcResponseError, [](TjxoSTUN_Message& m) {
    auto* e = m.Attributes().Add<TjxoSTUN_Attribute_ERROR_CODE>();
    e->FCode = 487;
    e->FReason = "Role Conflict";
  });
  // Reduces a decoded message to the plain structure that the other tests fill in by hand. The
  // flags tell which attributes were present.
  TjxoICE_CheckResponse r = jxoICE_CheckResponse(*error);
  EXPECT_EQ(r.TransactionIdText, tx);
  EXPECT_TRUE(r.HasErrorCode);
  EXPECT_EQ(r.ErrorCode, 487);
  EXPECT_FALSE(r.HasXorMappedAddress || r.HasMappedAddress);
  // The pair has already succeeded at this point, yet a role conflict on its id still switches the
  // role.
  EXPECT_TRUE(set.ProcessSTUNResponse(&socket, *error, "Role Conflict", true));
  EXPECT_EQ(set.ControlRole(), iccrControlled);
}

// A rebuild (second "connectivity") keeps pairs that still exist, with their
// check state, and adds the new ones.
TEST_F(ICEResponses, RebuildKeepsExistingPairs) {
  ASSERT_TRUE(set.ProcessSTUNResponse(&socket, Success("tx1", "127.0.0.1", 1000), "", true));
  auto extra = Cand(iclrRemote, "127.0.0.1", 2001, 16777215, ictRelay);
  set.AddCandidate(extra);
  auto again = set.CreateCheckList();
  // The rebuild returns the same list object with new contents, so a scheduler or other holder
  // need not be given it again.
  EXPECT_EQ(again, list);
  ASSERT_EQ(list->Count(), 2u);
  EXPECT_EQ(list->GetItemByIndex(0), pair);
  EXPECT_EQ(pair->FState.load(), iccpsSucceeded);
  EXPECT_TRUE(list->ValidList().Contains(pair));
  EXPECT_EQ(list->GetItemByIndex(1)->FRemote, extra);
  EXPECT_EQ(list->GetItemByIndex(1)->FState.load(), iccpsFrozen);

  // Clear forgets everything, but holders of a pair keep it.
  set.Clear();
  // Clear empties the existing list and its valid queue in place, which the pointer taken before
  // the call shows.
  EXPECT_EQ(list->Count(), 0u);
  EXPECT_EQ(list->ValidList().Count(), 0u);
  EXPECT_EQ(set.LocalCandidates().Count(), 0u);
  // The pair owns a reference to its candidates, so they outlive their removal from the set.
  EXPECT_EQ(pair->FLocal->GetID(), "127.0.0.1:1000");
}

TEST(ICERoleConflict, Table) {
  // The values compare as big-endian numbers, so the leading 1 makes high the larger although low
  // ends in 9. "same" is a copy at another address, so equality has to come from the bytes and not
  // from the pointer.
  const TBytes low{0, 0, 0, 0, 0, 0, 0, 9}, high{1, 0, 0, 0, 0, 0, 0, 0}, same = low;
  struct Case {
    const char* name;
    TjxoICEControlRole ours;
    // A null pointer means that the request did not carry that attribute. On a tie, or with the
    // larger value on our side, we end up controlling whichever role we had. In the row with both
    // attributes, our larger value would cause a switch if the controlling attribute were not
    // there too.
    const TBytes* ourTb;
    const TBytes* controlling;
    const TBytes* controlled;
    TjxoICERoleConflictAction action;
    TjxoICEControlRole newRole;
  } cases[] = {
      {"controlling vs controlling, equal", iccrControlling, &low, &same, nullptr, icrcAnswerRoleConflict,
       iccrControlling},
      {"controlling vs controlling, ours larger", iccrControlling, &high, &low, nullptr, icrcAnswerRoleConflict,
       iccrControlling},
      {"controlling vs controlling, ours smaller", iccrControlling, &low, &high, nullptr, icrcSwitchRole,
       iccrControlled},
      {"controlled vs controlled, ours larger", iccrControlled, &high, nullptr, &low, icrcSwitchRole, iccrControlling},
      {"controlled vs controlled, equal", iccrControlled, &low, nullptr, &same, icrcSwitchRole, iccrControlling},
      {"controlled vs controlled, ours smaller", iccrControlled, &low, nullptr, &high, icrcAnswerRoleConflict,
       iccrControlled},
      {"controlled vs both attributes", iccrControlled, &high, &low, &low, icrcAnswer, iccrControlled},
      {"controlling vs controlled", iccrControlling, &low, nullptr, &high, icrcAnswer, iccrControlling},
      {"controlled vs controlling", iccrControlled, &low, &high, nullptr, icrcAnswer, iccrControlled},
      {"no role", iccrNone, &low, &high, &high, icrcAnswer, iccrNone},
      {"no attributes", iccrControlling, &low, nullptr, nullptr, icrcAnswer, iccrControlling},
  };
  for (const auto& c : cases) {
    TjxoICEControlRole role = iccrNone;
    EXPECT_EQ(jxoICE_RoleConflict(c.ours, *c.ourTb, c.controlling, c.controlled, role), c.action) << c.name;
    EXPECT_EQ(role, c.newRole) << c.name;
  }
}

TEST(ICEScheduler, PicksTriggeredFirstThenHighestFrozenOrWaiting) {
  TjxoICE_CandidatePairs set;
  set.AddCandidate(Cand(iclrLocal, "127.0.0.1", 1, 100));
  // The local priority 100 is the smaller one in each pair, so the remote priority decides the
  // order: pairs[0] has 3000, pairs[2] has 1000.
  for (int j = 0; j < 3; ++j) set.AddCandidate(Cand(iclrRemote, "127.0.0.2", 10 + j, 1000 * (j + 1)));
  auto list = set.CreateCheckList();
  auto pairs = list->Items();
  ASSERT_EQ(pairs.size(), 3u);

  std::vector<TjxoICE_CandidatePairPtr> checks;
  TjxoICE_SchedulingChecks sched(set.ControlRole());
  sched.FTa = 600000;
  sched.FOnConnectivityCheck = [&](TjxoICE_SchedulingChecks*, const TjxoICE_CandidatePairPtr& p) {
    checks.push_back(p);
    // Once in progress, the pair is neither frozen nor waiting, so later ticks pass it over and
    // the test runs out of pairs.
    p->FState = iccpsInProgress;  // as sending the check does
  };
  sched.AddCheckList(list);
  sched.AddCheckList(list);  // no second registration
  EXPECT_EQ(sched.CheckListCount(), 1u);
  EXPECT_TRUE(sched.TimerRunning());

  sched.Tick();
  pairs[2]->FState = iccpsWaiting;
  // The lowest pair goes into the queue, so its being picked before pairs[1] can only come from
  // the queue and not from its priority.
  list->TriggeredChecks().AddItem(pairs[2]);
  sched.Tick();
  sched.Tick();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0], pairs[0]);
  EXPECT_EQ(checks[1], pairs[2]);  // triggered first
  EXPECT_EQ(checks[2], pairs[1]);

  // Nothing left to pick: ticks do nothing. A list that is not running is skipped.
  sched.Tick();
  EXPECT_EQ(checks.size(), 3u);
  // Makes a pair available again; otherwise the next tick would do nothing for lack of pairs, and
  // the list's failed state would go untested.
  pairs[0]->FState = iccpsFrozen;
  list->FState = icclsFailed;
  sched.Tick();
  EXPECT_EQ(checks.size(), 3u);

  // With no list left the timer is stopped; a new list starts it again.
  sched.RemoveCheckList(list);
  // The timer is expected to be stopped only after a tick has run with no lists registered.
  sched.Tick();
  EXPECT_FALSE(sched.TimerRunning());
  sched.AddCheckList(list);
  EXPECT_TRUE(sched.TimerRunning());
  // Adding the list puts it back to running, although it was marked failed above.
  EXPECT_EQ(list->FState.load(), icclsRunning);
}

TEST(ICEScheduler, TimerDrivesChecksAndSurvivesExceptions) {
  TjxoICE_CandidatePairs set;
  set.AddCandidate(Cand(iclrLocal, "127.0.0.1", 1, 100));
  set.AddCandidate(Cand(iclrRemote, "127.0.0.2", 2, 200));
  set.AddCandidate(Cand(iclrRemote, "127.0.0.2", 3, 300));
  auto list = set.CreateCheckList();

  jxo::plat::Event done;
  // The callbacks run on the timer's thread, hence the atomic counters. They and the event are
  // declared outside the inner block, so they outlive the scheduler that uses them.
  std::atomic<int> calls{0}, exceptions{0};
  {
    TjxoICE_SchedulingChecks sched;
    sched.FOnException = [&](TjxoICE_SchedulingChecks*, const std::exception& e) {
      EXPECT_STREQ(e.what(), "send failed");
      ++exceptions;
    };
    sched.FOnConnectivityCheck = [&](TjxoICE_SchedulingChecks*, const TjxoICE_CandidatePairPtr& p) {
      // The state changes before the throw, so the next tick moves on to the other pair. With two
      // pairs this gives exactly two calls, the first of which ends in FOnException while the
      // timer keeps running.
      p->FState = iccpsInProgress;
      if (++calls == 1) throw std::runtime_error("send failed");
      done.Set();
    };
    sched.AddCheckList(list);
    ASSERT_TRUE(done.WaitFor(5000));
  }
  // Read after the scheduler is destroyed, when no callback can change the counters any more.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(exceptions.load(), 1);
}

}  // namespace
