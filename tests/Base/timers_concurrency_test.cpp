// Timer lifetime and delivery: freeing from inside the event and from the main
// thread while a tick waits, in every notify mode; exceptions in events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Sync.h"
#include "jxoPlatform_Ticks.h"

namespace {

using jxo::plat::Application;

// Waits for pred without running main-thread posts.
bool WaitNoPump(const std::function<bool()>& pred, int64_t ms) {
  // The steady clock keeps the limit unaffected by clock changes, and pred is tested before the
  // deadline, so it runs at least once even with ms at 0.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs queued posts while it waits. Events in neAsynchronous and neSynchronous mode run on the
// main thread, so a test that expects them has to wait this way.
bool WaitPumping(const std::function<bool()>& pred, int64_t ms = 5000) {
  return Application::Instance().WaitPumping(pred, ms);
}

// A timer that reports its passes and its destruction to counters the test owns.
class ProbeTimer : public TjxoTimer {
 public:
  // Tests call Start themselves once OnTimer is set, so no tick can come before the event is in
  // place.
  ProbeTimer(int interval, TwsNotifyEvent mode, std::atomic<int>* destroyed, std::atomic<int>* passes = nullptr)
      : TjxoTimer(true), destroyed_(destroyed), passes_(passes) {
    SetInterval(interval);
    SetNotifyEvents(mode);
  }
  // This body runs before the base destructor, so the counter tells that destruction has begun.
  // The counters have to outlive the timer.
  ~ProbeTimer() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }
  void Run() override {
    // Counts every pass of the thread, whether or not its event gets delivered.
    if (passes_) passes_->fetch_add(1);
    TjxoTimer::Run();
  }

 private:
  std::atomic<int>* destroyed_;
  std::atomic<int>* passes_;
};

const TwsNotifyEvent kModes[] = {neNoSync, neAsynchronous, neSynchronous};

// Frees a timer the test still holds when its scope ends early (a failed
// assertion), so it never ticks into the scope's dead locals. Declared after
// them; nothing to do once the test has freed the timer itself.
struct FreeAtExit {
  // Refers to the test's own pointer, so the null that jxoFreeTimer stores there is seen at scope
  // exit; a copy would lead to a second free.
  TjxoTimer*& timer;
  ~FreeAtExit() { jxoFreeTimer(timer); }
};

class TimerTest : public ::testing::Test {
 protected:
  // The queue belongs to the whole application, and the PendingCount checks take whatever is in it
  // for their own timer's post.
  void SetUp() override { Application::Instance().ProcessPending(); }
  void TearDown() override { Application::Instance().ProcessPending(); }
};

TEST_F(TimerTest, PeriodIsIntervalRoundedUpToWholeSteps) {
  EXPECT_EQ(jxoTimerStepMs, 100);
  struct Case {
    int interval;
    uint64_t minGap, maxGap;
  };
  // With steps of 100 ms, 50 becomes one step (100) and 250 becomes three (300). The lower bounds
  // allow 1 ms for clock rounding, the upper ones leave room for a slow machine.
  for (Case c : {Case{50, 99, 600}, Case{250, 299, 900}}) {
    SCOPED_TRACE(c.interval);
    std::mutex m;
    std::vector<uint64_t> ticks;
    TjxoTimer* t = new TjxoTimer(c.interval, neNoSync, [&](TjxoTimer*) {
      std::lock_guard g(m);
      ticks.push_back(jxo::plat::TickCount64());
    });
    FreeAtExit freeAtExit{t};
    ASSERT_TRUE(WaitNoPump(
        [&] {
          std::lock_guard g(m);
          return ticks.size() >= 4;
        },
        10000));
    jxoFreeTimer(t);
    // Four ticks give three gaps. They are read without the mutex, which relies on the free above
    // having ended the ticks.
    for (size_t i = 1; i < 4; ++i) {
      EXPECT_GE(ticks[i] - ticks[i - 1], c.minGap);
      EXPECT_LE(ticks[i] - ticks[i - 1], c.maxGap);
    }
  }
  // Interval 0 fires on every pass without waiting.
  std::atomic<int> n{0};
  TjxoTimer* t = new TjxoTimer(0, neNoSync, [&](TjxoTimer*) { ++n; });
  // 90 ms is shorter than one step, so 50 ticks fit only if no pass waits for a step.
  EXPECT_TRUE(WaitNoPump([&] { return n.load() >= 50; }, 90));
  jxoFreeTimer(t);
}

TEST_F(TimerTest, SettingsGivenRightAfterCreationHoldFromTheFirstTick) {
  std::atomic<int> n{0};
  auto t = std::make_unique<TjxoTimer>();  // running, Interval 60000
  EXPECT_EQ(t->Interval(), 60000);
  EXPECT_EQ(t->NotifyEvents(), neNoSync);
  t->SetDebugName("Probe");
  t->SetOnTimer([&](TjxoTimer*) { ++n; });
  // The first period has begun (Run records the thread id first) before the
  // owner sets the interval.
  ASSERT_TRUE(WaitNoPump([&] { return t->ThreadId() != 0; }, 5000));
  // Two ticks within 5 seconds show that the period already running takes up the new interval
  // instead of lasting its 60 seconds.
  t->SetInterval(50);
  EXPECT_TRUE(WaitNoPump([&] { return n.load() >= 2; }, 5000));
  jxoFreeTimer(t);
}

TEST_F(TimerTest, DisabledTimerEndsForGood) {
  std::atomic<int> n{0};
  auto t = std::make_unique<TjxoTimer>(0, neNoSync, [&](TjxoTimer*) { ++n; });
  ASSERT_TRUE(WaitNoPump([&] { return n.load() >= 3; }, 5000));
  t->SetEnabled(false);
  EXPECT_TRUE(t->WaitFor(jxoTimerStepMs + 900)) << "ends within about one step";
  // Read after the thread has ended, so this is the final count that enabling again must not
  // change.
  const int after = n.load();
  t->SetEnabled(true);
  EXPECT_TRUE(t->Enabled());
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(n.load(), after);
  jxoFreeTimer(t);
  EXPECT_EQ(t, nullptr);
}

TEST_F(TimerTest, EventRunsOnTheThreadItsModeSelects) {
  for (TwsNotifyEvent mode : kModes) {
    SCOPED_TRACE(int(mode));
    std::atomic<bool> fired{false}, onMain{false}, onTimerThread{false}, executing{false};
    TjxoTimer* t = new TjxoTimer(0, mode, [&](TjxoTimer* s) {
      // Interval 0 keeps ticking, so only the first event records. fired is set last: once the
      // test sees it, the other three flags are already written.
      if (fired.load()) return;
      onMain = Application::Instance().IsMainThread();
      onTimerThread = s->IsCurrentThread();
      executing = s->IsExecuting();
      fired = true;
    });
    FreeAtExit freeAtExit{t};
    ASSERT_TRUE(WaitPumping([&] { return fired.load(); }));
    jxoFreeTimer(t);
    EXPECT_EQ(onMain.load(), mode != neNoSync);
    EXPECT_EQ(onTimerThread.load(), mode == neNoSync);
    EXPECT_TRUE(executing.load());
  }
}

TEST_F(TimerTest, FreedFromInsideItsOwnEvent) {
  for (TwsNotifyEvent mode : kModes) {
    SCOPED_TRACE(int(mode));
    std::atomic<int> destroyed{0}, events{0};
    std::atomic<bool> nulled{false};
    TjxoTimer* holder = nullptr;
    auto* t = new ProbeTimer(0, mode, &destroyed);
    holder = t;
    t->SetOnTimer([&](TjxoTimer*) {
      ++events;
      jxoFreeTimer(holder);  // returns at once; the thread frees the timer
      nulled = holder == nullptr;
    });
    t->Start();
    // Waiting for the destruction, not just the event, keeps the captured locals alive as long as
    // the timer may use them. A timer with interval 0 would tick again at once, so one event shows
    // that the free stopped it.
    ASSERT_TRUE(WaitPumping([&] { return destroyed.load() == 1; }));
    EXPECT_TRUE(nulled.load());
    EXPECT_EQ(events.load(), 1);
  }
}

TEST_F(TimerTest, FreedFromMainThreadWhileATickWaits) {
  for (TwsNotifyEvent mode : kModes) {
    SCOPED_TRACE(int(mode));
    std::atomic<int> destroyed{0}, events{0};
    auto* t = new ProbeTimer(0, mode, &destroyed);
    int token = 0;
    TjxoTimer* var = t;
    FreeAtExit freeAtExit{var};
    t->SetOnTimer([&](TjxoTimer*) {
      ++events;
      // A thread-side event that waits for the main thread, as handlers that
      // marshal their work do.
      if (mode == neNoSync) Application::Instance().Synchronize(&token, [] {});
    });
    t->Start();
    // A post of this tick now waits in the main thread's queue, which nobody pumps.
    ASSERT_TRUE(WaitNoPump([] { return Application::Instance().PendingCount() > 0; }, 5000));
    // The timer thread may be blocked on the main thread at this point, so a free that merely
    // joined it would hang.
    jxoFreeTimer(var);
    EXPECT_EQ(var, nullptr);
    ASSERT_TRUE(WaitPumping([&] { return destroyed.load() == 1; }));
    // Gives anything left in the queue its chance to run, so a count of 0 means dropped and not
    // just late.
    Application::Instance().ProcessPending();
    // In neNoSync the event had already begun and was waiting inside itself, so it counts once. In
    // the other modes the queued post is the event, and the free discards it.
    if (mode == neNoSync)
      EXPECT_EQ(events.load(), 1);
    else
      EXPECT_EQ(events.load(), 0) << "a tick still queued at the free never runs";
  }
}

TEST_F(TimerTest, FreedFromAnotherThreadWhileASynchronousTickWaits) {
  std::atomic<int> destroyed{0}, events{0};
  auto* t = new ProbeTimer(0, neSynchronous, &destroyed);
  TjxoTimer* var = t;
  FreeAtExit freeAtExit{var};
  t->SetOnTimer([&](TjxoTimer*) { ++events; });
  t->Start();
  ASSERT_TRUE(WaitNoPump([] { return Application::Instance().PendingCount() > 0; }, 5000));
  jxo::plat::Event freed;
  std::thread other([&] {
    jxoFreeTimer(var);
    freed.Set();
  });
  // The main thread does not pump: the free must release the waiting tick itself.
  EXPECT_TRUE(freed.WaitFor(5000));
  other.join();
  // Checked right after the join without further waiting: a free from another thread has to
  // complete the destruction before it returns.
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(events.load(), 0);
}

TEST_F(TimerTest, ExceptionsInEventsNeverEndTheProcess) {
  for (TwsNotifyEvent mode : kModes) {
    for (bool withHandler : {false, true}) {
      SCOPED_TRACE(std::to_string(int(mode)) + (withHandler ? " handler" : " no handler"));
      std::atomic<int> events{0}, reported{0};
      std::atomic<bool> executingInHandler{false};
      std::string message;
      std::mutex m;
      // The timer is already running, with no event yet. The exception handler is set before
      // OnTimer so that the very first throw finds it.
      TjxoTimer* t = new TjxoTimer(0, mode, {});
      FreeAtExit freeAtExit{t};
      if (withHandler)
        t->SetOnException([&](TjxoTimer* s, const std::exception& e) {
          executingInHandler = s->IsExecuting();
          std::lock_guard g(m);
          message = e.what();
          ++reported;
        });
      t->SetOnTimer([&](TjxoTimer*) {
        // Event 1 throws a std::exception, event 2 an int, and later ones return normally, so
        // reaching 4 means the loop outlived both.
        int n = ++events;
        if (n == 1) throw std::runtime_error("boom");
        if (n == 2) throw 42;  // not even a std::exception
      });
      ASSERT_TRUE(WaitPumping([&] { return events.load() >= 4; })) << "the timer keeps ticking";
      jxoFreeTimer(t);
      if (withHandler) {
        EXPECT_GE(reported.load(), 1);
        std::lock_guard g(m);
        // message holds the last text reported, so an int passed on under some other text would
        // show up here.
        EXPECT_EQ(message, "boom");
        EXPECT_TRUE(executingInHandler.load());
      }
    }
  }
}

TEST_F(TimerTest, BusyMainThreadHoldsOnePostPerTimer) {
  std::atomic<int> destroyed{0}, passes{0}, events{0};
  auto* t = new ProbeTimer(0, neAsynchronous, &destroyed, &passes);
  std::unique_ptr<TjxoTimer> owned(t);  // freed below, or at an early return
  t->SetOnTimer([&](TjxoTimer*) { ++events; });
  t->Start();
  // The main thread stays unpumped for 50 passes, so a timer that posted on every pass would have
  // piled up about 50 posts.
  ASSERT_TRUE(WaitNoPump([&] { return passes.load() >= 50; }, 5000));
  EXPECT_EQ(Application::Instance().PendingCount(), 1u);
  Application::Instance().ProcessPending();
  // The timer may post again by now, but nobody pumps after the single call above, so the count
  // stays at 1.
  EXPECT_EQ(events.load(), 1);
  jxoFreeTimer(owned);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(TimerTest, ManyTimersCreatedAndFreedAcrossThreads) {
  constexpr int kThreads = 4, kTimers = 12;
  std::atomic<int> destroyed{0}, finishedThreads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kTimers; ++k) {
        std::atomic<int> events{0};
        // The modes rotate, so for each k the four threads cover all three; thread 1 starts at
        // index 1, thread 2 at index 2.
        auto* t = new ProbeTimer(0, kModes[(i + k) % 3], &destroyed);
        TjxoTimer* var = t;
        if (k % 2) {
          // Frees itself from its second event.
          auto* self = new TjxoTimer*(t);
          t->SetOnTimer([self](TjxoTimer*) {
            if (*self) {
              jxoFreeTimer(*self);
              delete self;
            }
          });
          t->Start();
        } else {
          t->SetOnTimer([&events](TjxoTimer*) { ++events; });
          t->Start();
          // The result is ignored on purpose: after 200 ms the timer is freed whether or not it
          // has ticked. It must be freed within this round, since the event refers to the local
          // events.
          WaitNoPump([&] { return events.load() > 0; }, 200);
          jxoFreeTimer(var);
        }
      }
      ++finishedThreads;
    });
  // Self-freeing timers can outlast the thread that created them, so the wait also covers all 4 *
  // 12 = 48 destructions. Pumping comes before the joins because workers and timers may be waiting
  // for the main thread.
  EXPECT_TRUE(WaitPumping([&] { return finishedThreads.load() == kThreads && destroyed.load() == kThreads * kTimers; },
                          30000));
  for (auto& th : threads) th.join();
}

}  // namespace
