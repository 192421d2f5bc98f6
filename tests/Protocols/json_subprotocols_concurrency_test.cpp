// Races of the JSON sub-protocols under neNoSync, where the handlers of
// different connections run at once on their own threads (run under
// ThreadSanitizer in CI): room slots and counts stay exact, and what
// connections own is gone once they are.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jxoWebSocket_Protocol_AppRTC_Server.h"
#include "jxoWebSocket_Protocol_WebRTC_Server.h"
#include "jxoWebSocket_Protocol_jxo_Server.h"
#include "protocols_test_util.h"

namespace {

using prototest::NewPeer;
using Peers = std::vector<std::shared_ptr<TjxoWSConnection_Memory>>;

// aWork(i) for every i below aCount, spread over aThreads threads started together.
template <class Work>
void Together(int aThreads, int aCount, Work&& aWork) {
  // Holds each thread until all have been created, so that the calls really overlap instead of the
  // first thread finishing before the last one starts.
  std::barrier start(aThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < aThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Thread t takes t, t + aThreads and so on, so each index is handled exactly once. With 8
      // threads and 9 items, thread 0 does 0 and 8 and the others do one each. Work that touches
      // only its own slot i therefore needs no lock, but anything else it shares does.
      for (int i = t; i < aCount; i += aThreads) aWork(i);
    });
  for (auto& th : threads) th.join();
}

// Adds to the server's connection list without a lock, so call it before the threads that use the
// server start.
Peers MakePeers(int aCount, const char* aProtocol, prototest::FakeServer& aServer) {
  Peers peers;
  for (int i = 0; i < aCount; ++i) {
    peers.push_back(NewPeer("/", aProtocol));
    peers.back()->Enabled = true;
    aServer.connections.push_back(peers.back());
  }
  return peers;
}

TEST(AppRTCRoomsConcurrency, ARoomTakesTwoAndAClientBindsOnce) {
  constexpr int kJoins = 16;
  prototest::FakeServer server;
  TjxoWSProtocol_AppRTC_Server rooms;
  rooms.SetServer(&server);
  std::vector<std::string> replies(kJoins);
  // The vector has its full size beforehand, so each thread writes a different element and nothing
  // is reallocated under the others.
  Together(8, kJoins, [&](int i) { replies[size_t(i)] = rooms.DoHTTPRequest(nullptr, "join/r", ""); });
  std::map<std::string, int> kinds;
  std::vector<std::string> ids;
  for (const auto& r : replies) {
    if (r == R"({"result": "FULL"})") {
      ++kinds["full"];
      continue;
    }
    ++kinds[r.find(R"("is_initiator": "true")") != std::string::npos ? "initiator" : "second"];
    // The searched text is 14 characters long, so this lands on the first of the 32 characters of
    // the id. The ids are collected in the order of the replies, which need not be the order in
    // which the clients joined.
    const size_t at = r.find(R"("client_id": ")") + 14;
    ids.push_back(r.substr(at, 32));
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"full", kJoins - 2}, {"initiator", 1}, {"second", 1}}));
  ASSERT_EQ(ids.size(), 2u);

  // One connection holds the second client; eight race for the first.
  Peers peers = MakePeers(9, "apprtc.talvoro", server);
  rooms.DoNotifyMessage(peers[8], R"({"cmd":"register","roomid":"r","clientid":")" + ids[1] + "\"}");
  Together(8, 8, [&](int i) {
    rooms.DoNotifyMessage(peers[size_t(i)], R"({"cmd":"register","roomid":"r","clientid":")" + ids[0] + "\"}");
  });
  int bound = 0;
  // Only the peer that won the first client has peers[8] as its other side, so the sum counts the
  // winners.
  for (int i = 0; i < 8; ++i) bound += rooms.GetOtherClientGUID(peers[size_t(i)]->Guid()) == peers[8]->Guid();
  EXPECT_EQ(bound, 1);
  // All leave at once; the room goes with the last.
  Together(8, 9, [&](int i) { rooms.DoNotifyDisconnect(peers[size_t(i)], 1000); });
  // Seven of the nine that disconnected never held a place, and their leaving at the same moment
  // must not disturb the count of the two that did.
  EXPECT_FALSE(rooms.RoomExists("r"));
  rooms.SetServer(nullptr);
}

TEST(WebRTCRoomsConcurrency, SimultaneousMembersAreCountedOnceEach) {
  constexpr int kMembers = 32;
  prototest::FakeServer server;
  TjxoWSProtocol_WebRTC_Server rooms;
  rooms.SetServer(&server);
  Peers peers = MakePeers(kMembers, "webrtc.talvoro", server);
  Together(8, kMembers, [&](int i) {
    rooms.DoNotifyMessage(peers[size_t(i)], R"({"jsonrpc":"2.0","method":"jxo@subscribe","params":{"channel":"r"}})");
  });
  // Each member was told a different count: one of them made it two.
  std::map<std::string, int> told;
  for (auto& p : peers)
    for (const std::string& f : prototest::Frames(*p)) {
      auto doc = jxoNewJSONDocument();
      doc->Read(f);
      ++told[doc->GetNode("params")->GetNode("message")->AsString()];
    }
  // 32 different counts for 32 members mean no two joins saw the same number. This check has to
  // come before told["2"], since the index operator would add a missing key and change the size.
  EXPECT_EQ(told.size(), size_t(kMembers));
  EXPECT_EQ(told["2"], 1);
  EXPECT_EQ(rooms.GetMemberCount(rooms.ChannelKey("r")), kMembers);
  Together(8, kMembers, [&](int i) { rooms.DoNotifyDisconnect(peers[size_t(i)], 1000); });
  EXPECT_EQ(rooms.RoomCount(), 0u);
  rooms.SetServer(nullptr);
}

TEST(JsonRpcServerConcurrency, ConnectionsCallPublishAndLeaveAtOnce) {
  constexpr int kPeers = 24;
  prototest::FakeServer server;
  TjxoWSProtocol_jxo_Server protocol;
  protocol.SetServer(&server);
  // Level 1 with a timer that resends all the time from its own thread.
  protocol.TimerUnitMs = 5;
  // The clock stands still at a fixed value. The cast comes before the shift because 1 << 40 does
  // not fit a 32-bit int.
  protocol.Clock = [] { return int64_t(1) << 40; };
  TjxoWSQoS_Options qos;
  qos.Level = qosLevel1;
  qos.Interval = 1;
  qos.Timeout = 0;
  protocol.SetQoS(qos);
  std::atomic<int> calls{0};
  std::vector<std::thread> answers;
  std::mutex answersLock;
  // Runs on several connection threads at once, hence the atomic counter and the lock around the
  // vector. The answering thread takes its own copy of the id, as the reference is only good
  // during this call, and it may answer before this handler has returned.
  protocol.OnRPC = [&](TjxoWSConnection*, const std::string& id, const std::string&, const std::string&) {
    ++calls;
    std::lock_guard g(answersLock);
    answers.emplace_back([&protocol, id] { protocol.RPCResult(id, "r"); });  // answered from another thread
  };
  Peers peers = MakePeers(kPeers, "talvoro", server);
  // Every peer sends the same texts with the same ids, in this order. The release comes last
  // because it refers to the level-2 publish with id 3.
  const std::vector<std::string> texts = {
      R"({"jsonrpc":"2.0","method":"jxo@subscribe","params":{"channel":"a,b"},"id":"1"})",
      R"({"jsonrpc":"2.0","method":"work","params":[],"id":"2"})",
      R"({"jsonrpc":"2.0","method":"jxo@publish","params":{"channel":"a","message":"m","queue":"queueLevel2"}})",
      R"({"jsonrpc":"2.0","method":"jxo@publish","params":{"channel":"b","message":"q"},"qos":"qosLevel2","id":"3"})",
      R"({"jsonrpc":"2.0","method":"jxo@transaction","params":{"channel":"t"}})",
      R"({"jsonrpc":"2.0","method":"work","params":[],"id":"4"})",
      R"({"jsonrpc":"2.0","method":"jxo@pubrel","qos":"qosLevel2","id":"3"})",
  };
  Together(8, kPeers, [&](int i) {
    protocol.DoNotifyConnect(peers[size_t(i)]);
    for (const auto& t : texts) protocol.DoNotifyMessage(peers[size_t(i)], t);
  });
  {
    // All handlers have returned by now, so no more threads are added. Joining under the lock
    // cannot block, because the answering threads do not take it themselves. They must be joined
    // in any case: destroying a joinable std::thread ends the program.
    std::lock_guard g(answersLock);
    for (auto& t : answers) t.join();
  }
  EXPECT_EQ(protocol.PendingCalls(), 0u);
  // Each peer opened one transaction and none finished it, so all 24 are still there until the
  // disconnects below.
  EXPECT_EQ(protocol.TransactionCount(), size_t(kPeers));
  Together(8, kPeers, [&](int i) { protocol.DoNotifyDisconnect(peers[size_t(i)], 1000); });
  // Two of the texts call "work", so 24 peers make 48 calls.
  EXPECT_EQ(calls.load(), 2 * kPeers);
  EXPECT_EQ(protocol.PendingReleases(), 0u);
  EXPECT_EQ(protocol.TransactionCount(), 0u);
  EXPECT_EQ(protocol.QoSList().Count(), 0u);
  // Retained messages belong to the channel, not to the connection: the one each peer queued on
  // "a" is still there after all have left.
  EXPECT_EQ(protocol.RetainedCount("a"), size_t(kPeers));
  // The timer has been running through the checks above; it is stopped before the server is taken
  // away from the protocol.
  protocol.StopQoSTimer();
  protocol.SetServer(nullptr);
}

}  // namespace
