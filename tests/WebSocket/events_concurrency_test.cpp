#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "components_test_util.h"

using namespace comptest;

namespace {

auto& App() { return jxo::plat::Application::Instance(); }

// Waits without running posts, so that they stay queued.
bool WaitQueued(size_t aCount) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (App().PendingCount() < aCount) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PostedModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(PostedModes, ManyNetworkThreadsKeepEachConnectionsOrder) {
  constexpr int kThreads = 4, kMessages = 300;
  std::map<TjxoWSConnection*, int> last;  // main thread only
  int delivered = 0, outOfOrder = 0, disconnects = 0;
  TestBase comp;
  comp.SetNotifyEvents(GetParam());
  comp.OnMessage = [&](TjxoWSConnection* c, const std::string& t) {
    const int n = std::stoi(t);
    auto it = last.find(c);
    if (it != last.end() && n != it->second + 1) ++outOfOrder;
    last[c] = n;
    ++delivered;
  };
  comp.OnDisconnect = [&](TjxoWSConnection*, int) { ++disconnects; };
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<TjxoWSConnection_Memory>> conns;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) conns.push_back(NewConnection());
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        conns[size_t(t)]->MsgReceived = std::to_string(i);
        comp.DoEventMessage(conns[size_t(t)]);
      }
      comp.DoEventDisconnect(conns[size_t(t)]);
      ++finished;
    });
  ASSERT_TRUE(Pump([&] { return finished == kThreads && disconnects == kThreads; }, 20000));
  for (auto& th : threads) th.join();
  EXPECT_EQ(delivered, kThreads * kMessages);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(comp.Frees.load(), kThreads);
}

std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  return info.param == neAsynchronous ? "Asynchronous" : "Synchronous";
}

INSTANTIATE_TEST_SUITE_P(All, PostedModes, ::testing::Values(neAsynchronous, neSynchronous), ModeName);

// In neAsynchronous a connection's reading thread waits once that
// connection's messages fill its backlog; another connection goes on, and
// everything arrives in order once the main thread runs.
TEST(EventBacklog, ABusyConnectionWaitsAndOthersGoOn) {
  constexpr int kLimit = TjxoWSComponent_Base::MaxPendingPerConnection, kMore = 10;
  TestBase comp;
  comp.SetNotifyEvents(neAsynchronous);
  std::map<TjxoWSConnection*, std::vector<int>> got;  // main thread only
  comp.OnMessage = [&](TjxoWSConnection* c, const std::string& t) { got[c].push_back(std::stoi(t)); };
  auto busy = NewConnection(), quiet = NewConnection();
  const size_t before = App().PendingCount();
  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int i = 0; i < kLimit + kMore; ++i) {
      busy->MsgReceived = std::to_string(i);
      comp.DoEventMessage(busy);
      ++sent;
    }
  });
  ASSERT_TRUE(WaitQueued(before + kLimit));
  std::thread other([&] {
    quiet->MsgReceived = "0";
    comp.DoEventMessage(quiet);
  });
  other.join();  // not held up by the busy connection
  // Nothing runs the main queue yet: the busy reader is still waiting.
  EXPECT_EQ(sent.load(), kLimit);
  EXPECT_EQ(comp.PendingNotifications(), size_t(kLimit + 1));
  ASSERT_TRUE(Pump([&] { return sent == kLimit + kMore && got[busy.get()].size() == size_t(kLimit + kMore); }));
  flood.join();
  std::vector<int> want(kLimit + kMore);
  for (int i = 0; i < kLimit + kMore; ++i) want[size_t(i)] = i;
  EXPECT_EQ(got[busy.get()], want);
  EXPECT_EQ(got[quiet.get()], std::vector<int>{0});
}

// Discarding drops the messages that wait (and so frees a waiting reader);
// connects and disconnects still come, and the connection is freed once.
TEST(EventBacklog, DiscardDropsWaitingMessagesOnly) {
  constexpr int kLimit = TjxoWSComponent_Base::MaxPendingPerConnection;
  Recorder rec;
  TestBase comp;
  comp.SetNotifyEvents(neAsynchronous);
  rec.Bind(comp);
  auto conn = NewConnection();
  const size_t before = App().PendingCount();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    comp.DoEventConnect(conn);
    for (int i = 0; i < kLimit; ++i) {
      conn->MsgReceived = "dropped";
      comp.DoEventMessage(conn);
    }
    conn->MsgReceived = "kept";  // waits for room: the backlog is full
    comp.DoEventMessage(conn);
    comp.DoEventDisconnect(conn);
    done = true;
  });
  ASSERT_TRUE(WaitQueued(before + 1 + kLimit));
  comp.DiscardPendingMessages();
  ASSERT_TRUE(Pump([&] { return done.load() && rec.Count() == 3; }));
  reader.join();
  App().ProcessPending();
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"connect", "message kept", "disconnect 0"}));
  EXPECT_EQ(comp.Frees.load(), 1);
}

// Deliveries are queued on the main thread and a network thread waits for a
// synchronous one when the component goes: nothing is delivered afterwards,
// the waiter is released, the pending disconnect frees its connection.
TEST(EventLifetime, DestroyWithQueuedDeliveriesAndASynchronousWaiter) {
  Recorder rec;
  auto comp = std::make_unique<TestBase>();
  comp->SetNotifyEvents(neAsynchronous);
  rec.Bind(*comp);
  auto conn = NewConnection();
  auto leaving = NewConnection();
  const size_t before = App().PendingCount();
  for (int i = 0; i < 5; ++i) {
    conn->MsgReceived = "queued";
    comp->DoEventMessage(conn);
  }
  comp->DoEventDisconnect(leaving);
  comp->SetNotifyEvents(neSynchronous);
  std::atomic<bool> returned{false};
  auto waiterConn = NewConnection();
  std::thread waiter([&] {
    waiterConn->MsgReceived = "sync";
    comp->DoEventMessage(waiterConn);
    returned = true;
  });
  ASSERT_TRUE(WaitQueued(before + 7));
  EXPECT_FALSE(returned.load());
  comp.reset();
  ASSERT_TRUE(Pump([&] { return returned.load(); }));
  waiter.join();
  App().ProcessPending();
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_TRUE(leaving->Freed());
}

// The component goes on another thread while the main thread is draining it.
TEST(EventLifetime, DestroyOnAnotherThreadWhileDraining) {
  Recorder rec;
  auto comp = std::make_unique<TestBase>();
  comp->SetNotifyEvents(neAsynchronous);
  rec.Bind(*comp);
  auto conn = NewConnection();
  for (int i = 0; i < 2000; ++i) {
    conn->MsgReceived = std::to_string(i);
    comp->DoEventMessage(conn);
  }
  std::atomic<bool> destroyed{false};
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rec.Count() < 10 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    comp.reset();
    destroyed = true;
  });
  ASSERT_TRUE(Pump([&] { return destroyed.load(); }));
  killer.join();
  const size_t seen = rec.Count();
  App().ProcessPending();
  EXPECT_EQ(rec.Count(), seen);
  EXPECT_GE(seen, 10u);
}

}  // namespace
