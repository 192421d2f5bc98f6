// Races of the signalling relay and the acknowledgment list (run under
// ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Sync.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "protocols_test_util.h"

namespace {

using prototest::NewPeer;
using prototest::Signals;

std::string Msg(const std::string& aCommand, const std::string& aData) {
  TjxoWSMessageRTCPeerConnection m;
  m.Command = aCommand;
  m.Data = aData;
  return m.Write();
}

// Under neNoSync the steps of different connections run on their own threads
// at once; two peers arriving at one path still become one caller and one callee.
TEST(SignallingRelayConcurrency, SimultaneousPairsGetOneCallerAndOneCallee) {
  constexpr int kPairs = 200, kThreads = 16;
  TjxoWSPServer_RTCPeerConnection protocol;
  ASSERT_EQ(protocol.NotifyEvents(), neNoSync);
  std::vector<std::shared_ptr<TjxoWSConnection_Memory>> peers;
  for (int i = 0; i < 2 * kPairs; ++i) peers.push_back(NewPeer("/pair/" + std::to_string(i / 2)));

  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int j = t; j < 2 * kPairs; j += kThreads) protocol.DoNotifyConnect(peers[j]);
    });
  for (auto& th : threads) th.join();

  std::vector<std::vector<std::string>> got(peers.size());
  for (size_t j = 0; j < peers.size(); ++j) got[j] = Signals(*peers[j]);
  for (int i = 0; i < kPairs; ++i) {
    auto& a = got[2 * i];
    auto& b = got[2 * i + 1];
    const bool aCalls = a == std::vector<std::string>{"sdp-offer"};
    const bool bCalls = b == std::vector<std::string>{"sdp-offer"};
    ASSERT_NE(aCalls, bCalls) << "pair " << i;
    EXPECT_EQ(aCalls ? b : a, std::vector<std::string>{"sdp-answer"}) << "pair " << i;
    auto channel = protocol.Channels().GetChannel("/pair/" + std::to_string(i));
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->Caller() && channel->Callee());
    EXPECT_EQ(channel->Caller()->GUID, peers[aCalls ? 2 * i : 2 * i + 1]->Guid());
  }
  EXPECT_EQ(protocol.Channels().Count(), kPairs);

  // Whole exchanges and departures at once: every channel ends empty.
  threads.clear();
  std::barrier again(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      again.arrive_and_wait();
      for (int j = t; j < 2 * kPairs; j += kThreads) {
        auto& p = peers[j];
        protocol.DoNotifyMessage(p, Msg("offer", "o" + std::to_string(j)));
        protocol.DoNotifyMessage(p, Msg("answer", "a" + std::to_string(j)));
        for (int k = 0; k < 3; ++k) protocol.DoNotifyMessage(p, Msg("candidate", std::to_string(j * 10 + k)));
        protocol.DoNotifyDisconnect(p, 1000);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(protocol.Channels().Count(), 0);
}

// A peer whose writes block until released, like one that stopped reading.
class StalledPeer : public TjxoWSConnection_Memory {
 public:
  // Frames go out as one gathered write; single writes pass through it too.
  void WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) override {
    entered.Set();
    release.WaitFor(10000);
    TjxoWSConnection_Memory::WriteBytesV(aPieces, aCount);
  }
  jxo::plat::Event entered, release;
};

TEST(SignallingRelayConcurrency, StalledPeerHoldsUpNoOtherChannel) {
  TjxoWSPServer_RTCPeerConnection protocol;
  auto stalled = std::make_shared<StalledPeer>();
  stalled->URL = "/slow";
  std::thread slow([&] { protocol.DoNotifyConnect(stalled); });
  ASSERT_TRUE(stalled->entered.WaitFor(5000));
  // The other channel's whole exchange runs while that write still blocks.
  auto c = NewPeer("/fast"), e = NewPeer("/fast");
  protocol.DoNotifyConnect(c);
  protocol.DoNotifyMessage(c, Msg("offer", "o"));
  protocol.DoNotifyConnect(e);
  EXPECT_EQ(Signals(*c), std::vector<std::string>{"sdp-offer"});
  EXPECT_EQ(Signals(*e), (std::vector<std::string>{"remote-offer:o", "sdp-answer"}));
  stalled->release.Set();
  slow.join();
  EXPECT_EQ(Signals(*stalled), std::vector<std::string>{"sdp-offer"});
  EXPECT_EQ(protocol.Outbox().Pending(), 0u);
}

TEST(AckListConcurrency, AddDeleteAndTicksRace) {
  std::atomic<int> resent{0};  // outlives the list's timer
  TjxoWSAckMessageList list;
  list.Timeout = -1;
  list.Interval = 1;
  list.TimerUnitMs = 10;
  list.OnMessage = [&](TjxoWSConnection*, const std::string& id) {
    ++resent;
    list.Delete(id);  // an acknowledgment arriving from the handler
  };
  list.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto m = std::make_unique<TjxoWSAckMessage>();
        m->ID = std::to_string(t) + "-" + std::to_string(i);
        m->Text = m->ID;
        list.Add(std::move(m));
        if (i % 3 == 0) list.Delete(std::to_string(t) + "-" + std::to_string(i));
        if (i % 50 == 0) list.Tick();
      }
    });
  for (auto& th : threads) th.join();
  list.Tick();
  list.Stop();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_GT(resent.load(), 0);
}

}  // namespace
