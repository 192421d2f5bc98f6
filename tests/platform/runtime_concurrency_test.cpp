/*
 * Runs work on FunctionThread objects and passes calls between them and the main thread through
 * the one Application instance. Synchronize makes a worker wait until the main thread pumps, so
 * the tests use WaitPumping while such a call is outstanding; a plain WaitFor there would leave
 * both sides waiting. Results cross threads in atomics.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_Thread.h"

using namespace jxo::plat;

TEST(Thread, ExceptionStaysInsideAndTerminateIsSeen) {
  std::atomic<bool> reported{false};
  FunctionThread t("raiser", [](FunctionThread&) { throw std::runtime_error("boom"); });
  t.OnException = [&](std::exception_ptr) { reported = true; };
  t.Start();
  EXPECT_TRUE(t.WaitFor(5000));
  EXPECT_TRUE(reported);

  FunctionThread loop("loop", [](FunctionThread& self) {
    while (!self.Terminated()) SleepMs(1);
  });
  loop.Start();
  // May come before the body has begun; the loop tests Terminated() first, so it ends either way.
  loop.Terminate();
  EXPECT_TRUE(loop.WaitFor(5000));
}

TEST(Thread, FreeOnTerminateFromOwnBody) {
  std::atomic<bool> done{false};
  auto* t = new FunctionThread("self", [&](FunctionThread& self) {
    self.FreeOnTerminate();
    done = true;
  });
  t->Start();
  // Waits on done and not on t, because the thread object may already have deleted itself.
  EXPECT_TRUE(Application::Instance().WaitPumping([&] { return done.load(); }, 5000));
}

TEST(Application, QueueSynchronizeAndCancel) {
  auto& app = Application::Instance();
  ASSERT_TRUE(app.IsMainThread());
  int owner = 0, other = 0;
  std::atomic<int> ran{0};
  // Synchronize from a worker runs on the main thread once it pumps.
  FunctionThread worker("sync", [&](FunctionThread&) {
    app.Synchronize(&owner, [&] {
      EXPECT_TRUE(app.IsMainThread());
      ++ran;
    });
  });
  worker.Start();
  EXPECT_TRUE(app.WaitPumping([&] { return ran.load() == 1; }, 5000));
  worker.WaitFor();

  // Cancelling an owner drops its queued posts and releases its waiter.
  app.Queue(&owner, [&] { ran += 100; });
  app.Queue(&other, [&] { ++ran; });
  std::atomic<bool> released{false};
  FunctionThread waiter("waiter", [&](FunctionThread&) {
    EXPECT_FALSE(app.Synchronize(&owner, [&] { ran += 1000; }));
    released = true;
  });
  waiter.Start();
  while (app.PendingCount() < 3) SleepMs(1);
  // The loop above waited for three entries: the two posts and the waiter's call. Cancelling
  // earlier could miss the waiter, which would then block.
  app.CancelOwner(&owner);
  EXPECT_TRUE(waiter.WaitFor(5000));
  EXPECT_TRUE(released);
  app.ProcessPending();
  // One from the first Synchronize and one from other's post; a cancelled post that still ran
  // would add 100 or 1000.
  EXPECT_EQ(ran.load(), 2);
}

TEST(Application, SynchronizeRaisesInCaller) {
  auto& app = Application::Instance();
  std::atomic<bool> caught{false};
  FunctionThread worker("sync", [&](FunctionThread&) {
    try {
      app.Synchronize(nullptr, [] { throw std::runtime_error("in handler"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  worker.Start();
  EXPECT_TRUE(app.WaitPumping([&] { return worker.Finished(); }, 5000));
  EXPECT_TRUE(caught);
}
