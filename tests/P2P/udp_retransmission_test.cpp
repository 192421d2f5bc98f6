/*
 * Checks when queued messages are retried, given up or removed. Most tests go through a recorder
 * that supplies the queue's clock and calls its timer event by hand, so a schedule of over a
 * minute runs at once and gives exact times. The last test leaves clock and timer to the queue and
 * waits in real time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoPlatform_Sync.h"
#include "jxoUDP_Retransmission.h"

namespace {

struct Recorder {
  TjxoUDPRetransmissions q;
  uint64_t now = 0;
  std::vector<std::pair<uint64_t, std::string>> events;  // (time, "retry:x" / "timeout:x")

  Recorder() {
    // The clock and both handlers hold this, so a Recorder must stay where it was built; a copy
    // would still read and write the first one.
    q.SetClock([this] { return now; });
    q.FOnRetry = [this](void*, const TBytes& b, const std::string&, uint16_t) {
      events.push_back({now, "retry:" + std::string(b.begin(), b.end())});
    };
    q.FOnTimeout = [this](void*, const TBytes& b, const std::string&, uint16_t) {
      events.push_back({now, "timeout:" + std::string(b.begin(), b.end())});
    };
  }
  void Add(const std::string& id, int maxRetries = 7) {
    auto item = std::make_unique<TjxoUDPRetransmissionItem>(id);
    item->FBytes = TBytes(id.begin(), id.end());
    item->FMaxRetries = maxRetries;
    item->FIPAddress = "127.0.0.1";
    item->FPort = 3478;
    // Fields are filled in before this call because ownership of the item passes to the queue.
    q.AddItem(std::move(item));
  }
  // Ticks every 100 ms, as the timer does.
  void RunUntil(uint64_t end) {
    // The end is included: RunUntil(500) ticks at 0, 100 and so on up to 500, and leaves now at
    // 600.
    for (; now <= end; now += 100) q.OnTimerEvent();
  }
};

TEST(UDPRetransmission, DefaultScheduleDoublesUntilTimeout) {
  Recorder r;
  r.Add("a");
  r.RunUntil(70000);
  // The waits are 500, 1000, 2000 and so on, each counted from the previous due time. The default
  // of 7 gives six retries, and the seventh due time, 500 * 127 = 63500, is the timeout.
  std::vector<std::pair<uint64_t, std::string>> want = {
      {500, "retry:a"},   {1500, "retry:a"},  {3500, "retry:a"},       {7500, "retry:a"},
      {15500, "retry:a"}, {31500, "retry:a"}, {63500, "timeout:a"}};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(r.q.Count(), 0u);
}

TEST(UDPRetransmission, DeleteMaxRetriesAndOrder) {
  Recorder r;
  r.Add("gone");
  r.Add("one", 1);
  EXPECT_TRUE(r.q.DeleteItem("gone"));
  EXPECT_FALSE(r.q.DeleteItem("gone"));
  r.Add("x");
  r.Add("y");
  r.RunUntil(500);
  // MaxRetries 1 times out on its first due tick; items due together go last-added first.
  std::vector<std::pair<uint64_t, std::string>> want = {{500, "retry:y"}, {500, "retry:x"}, {500, "timeout:one"}};
  EXPECT_EQ(r.events, want);
}

TEST(UDPRetransmission, HandlerMayDeleteItems) {
  Recorder r;
  r.Add("a");
  r.Add("b");
  r.q.FOnRetry = [&](void*, const TBytes& b, const std::string&, uint16_t) {
    r.events.push_back({r.now, std::string(b.begin(), b.end())});
    // The first call deletes the item being reported and also the other one due on this tick. Both
    // are still reported at 500, but the next due time, 1500, must stay silent.
    r.q.DeleteItem("a");
    r.q.DeleteItem("b");
  };
  r.RunUntil(2000);
  ASSERT_EQ(r.events.size(), 2u);  // both were due on the same tick; nothing after
  EXPECT_EQ(r.q.Count(), 0u);
}

TEST(UDPRetransmission, TimerRunsOnlyWhenEnabled) {
  jxo::plat::Event retried;  // outlives the queue's timer
  TjxoUDPRetransmissions q;
  q.FRTO = 10;
  q.FOnRetry = [&](void*, const TBytes&, const std::string&, uint16_t) { retried.Set(); };
  auto item = std::make_unique<TjxoUDPRetransmissionItem>("a");
  q.AddItem(std::move(item));
  EXPECT_FALSE(q.Enabled());
  // The item is due after 10 ms, so 300 ms of silence shows that a disabled queue does not send.
  // The item stays queued and is retried once the timer is enabled.
  EXPECT_FALSE(retried.WaitFor(300));
  q.SetEnabled(true);
  EXPECT_TRUE(q.Enabled());
  EXPECT_TRUE(retried.WaitFor(5000));
  q.SetEnabled(false);
  EXPECT_FALSE(q.Enabled());
}

}  // namespace
