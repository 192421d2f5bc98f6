// Check lists rebuilt, cleared and re-prioritised while the scheduler picks
// pairs and responses arrive on other threads (run under ASan and TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "jxoP2P_ICE_Types.h"
#include "jxoPlatform_Sync.h"

namespace {

TjxoICE_CandidatePtr Cand(TjxoICECandidateLocalRemoteType aSide, uint16_t aPort, TjxoICECandidateType aType) {
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->FLocalRemote = aSide;
  c->FAddress = "127.0.0.1";
  c->FPort = aPort;
  c->FComponent = 1;
  c->F_Type = aType;
  c->ComputePriority();
  c->ComputeFoundation();
  return c;
}

void AddAll(TjxoICE_CandidatePairs& aSet, uint16_t aBase) {
  aSet.AddCandidate(Cand(iclrLocal, aBase, ictHost));
  aSet.AddCandidate(Cand(iclrLocal, aBase + 1, ictServerReflexive));
  aSet.AddCandidate(Cand(iclrLocal, aBase + 2, ictRelay));
  for (uint16_t j = 0; j < 4; ++j)
    aSet.AddCandidate(Cand(iclrRemote, aBase + 10 + j, static_cast<TjxoICECandidateType>(j)));
}

TEST(ICECheckListConcurrency, RebuildWhileChecksAndResponsesRun) {
  TjxoICE_CandidatePairs set;
  AddAll(set, 1000);
  auto list = set.CreateCheckList();

  // Checks "sent" by the scheduler wait here for an answer from the responder.
  std::mutex sentLock;
  std::deque<TjxoICE_CandidatePairPtr> sent;
  std::atomic<uint64_t> txCounter{0}, nominated{0}, failed{0}, checks{0};
  set.FOnCandidatePairNominated = [&](TjxoICE_CandidatePairs*, const TjxoICE_CandidatePairPtr&) { ++nominated; };
  set.FOnCandidatePairFailed = [&](TjxoICE_CandidatePairs*, const TjxoICE_CandidatePairPtr& p, const std::string&) {
    ++failed;
    p->FState = iccpsWaiting;  // keep the churn going
  };

  TjxoICE_SchedulingChecks sched(set.ControlRole());
  sched.FTa = 1;
  sched.FOnConnectivityCheck = [&](TjxoICE_SchedulingChecks*, const TjxoICE_CandidatePairPtr& p) {
    ++checks;
    (void)set.TieBreaker();
    p->SetID("tx" + std::to_string(++txCounter));
    p->FState = iccpsInProgress;
    std::lock_guard g(sentLock);
    sent.push_back(p);
  };
  sched.AddCheckList(list);

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) sched.Tick();
  });
  std::thread responder([&] {
    std::mt19937 rng(7);
    while (!stop) {
      TjxoICE_CandidatePairPtr p;
      {
        std::lock_guard g(sentLock);
        if (!sent.empty()) {
          p = sent.front();
          sent.pop_front();
        }
      }
      if (!p) {
        std::this_thread::yield();
        continue;
      }
      TjxoICE_CheckResponse r;
      r.TransactionIdText = p->GetID();
      const TjxoICE_SocketInfo socket{p->FRemote->FAddress, p->FRemote->FPort, "0.0.0.0", p->FLocal->FPort};
      switch (rng() % 5) {
        case 0:
        case 1:
          r.HasXorMappedAddress = true;
          r.XorMappedAddress = "127.0.0.1";
          r.XorMappedPort = p->FLocal->FPort;
          set.ProcessSTUNResponse(&socket, r, "", true);
          break;
        case 2:  // an address we do not know: a peer-reflexive pair appears
          r.HasXorMappedAddress = true;
          r.XorMappedAddress = "127.0.0.2";
          r.XorMappedPort = static_cast<uint16_t>(5000 + rng() % 50);
          set.ProcessSTUNResponse(&socket, r, "", false);
          break;
        case 3:
          r.HasErrorCode = true;
          r.ErrorCode = 487;
          set.ProcessSTUNResponse(&socket, r, "Role Conflict", true);
          break;
        default: {
          TBytes request(20, 0);
          std::string tx = r.TransactionIdText.substr(0, 12);
          std::copy(tx.begin(), tx.end(), request.begin() + 8);
          set.RetransmissionTimeout(request, "127.0.0.1", 1);
        }
      }
    }
  });
  std::thread churn([&] {
    // The scheduler's list registration comes and goes while ticks run.
    for (int i = 0; i < 200 && !stop; ++i) {
      sched.RemoveCheckList(list);
      sched.AddCheckList(list);
      std::this_thread::yield();
    }
  });

  // The main thread rebuilds: new candidates, role changes, full clears.
  for (int i = 0; i < 400; ++i) {
    if (i % 50 == 49) {
      set.Clear();
      AddAll(set, static_cast<uint16_t>(1000 + i));
    } else if (i % 7 == 0) {
      set.AddCandidate(Cand(iclrRemote, static_cast<uint16_t>(3000 + i), ictRelay));
    }
    if (i % 3 == 0) set.ApplyControlRole(i % 2 ? iccrControlled : iccrControlling);
    set.CreateCheckList();
    std::this_thread::yield();
  }
  churn.join();
  // On a loaded machine the ticker may not have run yet: give it time to check.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       checks == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  stop = true;
  ticker.join();
  responder.join();

  EXPECT_GT(checks.load(), 0u);
  // After a final rebuild, every queued pair is one of the list's pairs.
  set.CreateCheckList();
  for (auto& q : {list->TriggeredChecks().Items(), list->ValidList().Items()})
    for (auto& p : q) EXPECT_TRUE(list->Contains(p));
  EXPECT_LE(list->Count(), 100u);
}

// The scheduler goes away while its timer is in the middle of a tick (in the
// pause between two lists): destruction ends the tick and waits for it.
TEST(ICECheckListConcurrency, SchedulerDestroyedDuringTick) {
  for (int round = 0; round < 3; ++round) {
    TjxoICE_CandidatePairs a, b;
    AddAll(a, 1000);
    AddAll(b, 2000);
    jxo::plat::Event inTick;
    auto sched = std::make_unique<TjxoICE_SchedulingChecks>();
    sched->FTa = 50;
    sched->FOnConnectivityCheck = [&](TjxoICE_SchedulingChecks*, const TjxoICE_CandidatePairPtr& p) {
      p->FState = iccpsInProgress;
      inTick.Set();
    };
    sched->AddCheckList(a.CreateCheckList());
    sched->AddCheckList(b.CreateCheckList());
    ASSERT_TRUE(inTick.WaitFor(5000));
    sched.reset();
  }
}

}  // namespace
