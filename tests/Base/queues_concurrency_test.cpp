// Keyed lists shared by connection threads: lookups racing deletions never
// see a freed item nor a stale cached one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxoBase_Connections.h"
#include "jxoWebSocket_Classes_Queues.h"

namespace {

TEST(QueuesConcurrency, ConnectionLookupsRaceDeletes) {
  TjxoCacheQueueListConnections list;
  list.SetCacheSize(4);
  constexpr int kConnections = 200;
  std::vector<std::shared_ptr<TjxoTCPConnection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_shared<TjxoTCPConnection>());
    list.AddItem(std::make_shared<TjxoQueueItemConnection>(conns.back()));
  }
  std::vector<std::string> guids;
  for (auto& c : conns) guids.push_back(c->Guid());
  conns.clear();  // the list holds the only references now

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      size_t i = size_t(r);
      while (!stop.load()) {
        const std::string& g = guids[i % guids.size()];
        if (auto c = list.GetConnection(g)) {
          EXPECT_EQ(c->Guid(), g);  // alive while held
        }
        i += 7;
      }
    });
  std::thread deleter([&] {
    for (const auto& g : guids) EXPECT_TRUE(list.DeleteItem(g));
  });
  deleter.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(list.Count(), 0);
  for (const auto& g : guids) EXPECT_EQ(list.GetConnection(g), nullptr) << "no stale cache entry";
}

TEST(QueuesConcurrency, ChannelsSubscribeUnsubscribeAndCollect) {
  TjxoQueueListChannels channels;
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto c = std::make_shared<TjxoTCPConnection>();
      const std::string channel = "ch" + std::to_string(t % 2);
      for (int k = 0; k < kRounds; ++k) {
        EXPECT_TRUE(channels.AddItem(std::make_shared<TjxoQueueItemChannel>(channel, c)));
        EXPECT_FALSE(channels.AddItem(std::make_shared<TjxoQueueItemChannel>(channel, c)));
        std::vector<TjxoConnectionPtr> subscribers;
        channels.GetConnections(channel, subscribers);
        EXPECT_NE(std::find(subscribers.begin(), subscribers.end(), c), subscribers.end());
        std::vector<std::shared_ptr<TjxoQueueItemChannel>> mine;
        channels.GetChannels(c->Guid(), mine);
        EXPECT_EQ(mine.size(), 1u);
        channels.DeleteItem(c->Guid());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(channels.Count(), 0);
  EXPECT_EQ(channels.Queues().size(), 2u);
}

}  // namespace
