// Races of the presence and WAMP servers under neNoSync, where the handlers
// of different connections run at once on their own threads (run under
// ThreadSanitizer in CI): members, channels, pending resends and calls stay
// consistent, and what connections own is gone once they are.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "jxoWebSocket_Protocol_Presence_Server.h"
#include "jxoWebSocket_Protocol_WAMP_Server.h"
#include "protocols_test_util.h"

namespace {

using Peers = std::vector<std::shared_ptr<TjxoWSConnection_Memory>>;

// Calls aWork once for each index from 0 to aCount - 1, spread over the threads in steps of
// aThreads: with 8 threads and 24 indexes, thread 3 takes 3, 11 and 19. No index is shared, so
// work may use the peer of its own index without a lock.
template <class Work>
void Together(int aThreads, int aCount, Work&& aWork) {
  std::barrier start(aThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < aThreads; ++t)
    threads.emplace_back([&, t] {
      // Without the barrier the first threads could be done before the last ones start, and the
      // handlers would hardly overlap.
      start.arrive_and_wait();
      for (int i = t; i < aCount; i += aThreads) aWork(i);
    });
  // The threads hold references to aWork and to the barrier, so they must all end before this
  // returns.
  for (auto& th : threads) th.join();
}

Peers MakePeers(int aCount, const char* aProtocol, prototest::FakeServer& aServer) {
  Peers peers;
  for (int i = 0; i < aCount; ++i) {
    peers.push_back(prototest::NewPeer("/", aProtocol));
    peers.back()->Enabled = true;
    // The list is filled on one thread, before any handlers run at once.
    aServer.connections.push_back(peers.back());
  }
  return peers;
}

// aRest goes in after the member object and must start with a comma, such as
// R"(,"channel":{"name":"room"})".
std::string P(const std::string& aMethod, const std::string& aId, const std::string& aRest = {}) {
  return R"({"jsonrpc":"2.0","method":"jxo@presence@)" + aMethod + R"(","member":{"id":")" + aId +
         R"(","name":"n"})" + aRest + "}";
}

}  // namespace

TEST(PresenceConcurrency, MembersJoinPublishAndLeaveAtOnce) {
  constexpr int kPeers = 24;
  prototest::FakeServer server;
  TjxoWSProtocol_Presence_Server presence;
  presence.SetServer(&server);
  TjxoWSAckServer_Options ack;
  // No peer acknowledges anything, so what the server sends stays in the list until its connection
  // goes.
  ack.Enabled = true;
  presence.SetAcknowledgment(ack);
  Peers peers = MakePeers(kPeers, "presence.talvoro", server);
  std::atomic<int> joined{0};
  presence.OnNewChannelMember = [&](TjxoWSConnection*, const std::string&, const TjxoWSPresenceMember&) { ++joined; };
  Together(8, kPeers, [&](int i) {
    auto& c = peers[size_t(i)];
    // The Guid serves as the member id, which keeps ids distinct and lets a thread name its
    // neighbour's member.
    const std::string id = c->Guid();
    presence.DoNotifyConnect(c);
    presence.DoNotifyMessage(c, P("member@new", id));
    presence.DoNotifyMessage(c, P("channel@member@new", id, R"(,"channel":{"name":"room"})"));
    presence.DoNotifyMessage(c, P("publish@msg", id, R"(,"channel":{"name":"room"},"message":{"text":"hi"})"));
    presence.DoNotifyMessage(c, P("get@members", id, R"(,"channel":{"name":"room"})"));
    // Another connection's member cannot be removed from here.
    presence.DoNotifyMessage(c, P("member@remove", peers[size_t((i + 1) % kPeers)]->Guid()));
  });
  EXPECT_EQ(joined.load(), kPeers);
  // The full count also shows that none of the attempts to remove a neighbour's member worked,
  // whichever came first.
  EXPECT_EQ(presence.MemberIds().size(), size_t(kPeers));
  EXPECT_GT(presence.AcknowledgmentList().Count(), size_t(kPeers));
  // As the server does: a connection is marked gone before its handlers hear of it.
  Together(8, kPeers, [&](int i) {
    peers[size_t(i)]->SetDisconnected(true);
    presence.DoNotifyDisconnect(peers[size_t(i)], 1000);
    peers[size_t(i)]->TakeOutput();
  });
  EXPECT_TRUE(presence.MemberIds().empty());
  // The channel has to go with its last member, whichever thread removes that one.
  EXPECT_TRUE(presence.ChannelNames().empty());
  EXPECT_EQ(presence.AcknowledgmentList().Count(), 0u);
  presence.SetServer(nullptr);
}

TEST(WampConcurrency, CallsAnsweredFromOtherThreadsGoWithTheirConnections) {
  constexpr int kPeers = 16;
  prototest::FakeServer server;
  TjxoWSProtocol_WAMP_Server wamp;
  wamp.SetServer(&server);
  Peers peers = MakePeers(kPeers, "WAMP", server);
  // OnCall runs on eight threads at once, and push_back on a shared vector needs the lock.
  std::mutex lock;
  std::vector<std::string> ids;
  wamp.OnCall = [&](TjxoWSConnection*, const std::string& id, const std::string&, const std::string&) {
    std::lock_guard g(lock);
    ids.push_back(id);
  };
  Together(8, kPeers, [&](int i) {
    auto& c = peers[size_t(i)];
    wamp.DoNotifyConnect(c);
    // All peers use the same call ids "c0" to "c3". The 64 pending calls expected below show that
    // equal ids of different connections do not collide.
    for (int k = 0; k < 4; ++k) wamp.DoNotifyMessage(c, "[2,\"c" + std::to_string(k) + "\",\"p\",1]");
    wamp.DoNotifyMessage(c, R"([5,"t"])");
    wamp.DoNotifyMessage(c, R"([7,"t","e"])");
  });
  ASSERT_EQ(ids.size(), size_t(kPeers * 4));
  EXPECT_EQ(wamp.PendingCalls(), size_t(kPeers * 4));
  // Answers from eight threads while the connections go.
  std::thread closer([&] {
    for (auto& c : peers) wamp.DoNotifyDisconnect(c, 1000);
  });
  Together(8, int(ids.size()), [&](int i) {
    // Odd indexes get only a progress result, even ones a final one. Either may arrive before or
    // after the disconnect of its connection and must cope with a call that is already gone.
    if (i % 2)
      wamp.CallProgressResult(ids[size_t(i)], "p");
    else
      wamp.CallResult(ids[size_t(i)], "r");
  });
  closer.join();
  // Answered or dropped with its connection, no call may remain.
  EXPECT_EQ(wamp.PendingCalls(), 0u);
  for (auto& c : peers) c->TakeOutput();
  wamp.SetServer(nullptr);
}
