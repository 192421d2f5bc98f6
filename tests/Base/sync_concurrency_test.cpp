#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "jxoWebSocket_Classes_SyncObjs.h"

namespace {

// Threads that meet at the lock all the time (entering it depth times each
// round): no increment is lost (a plain counter shows a missing exclusion),
// and every waiter is woken in the end (a lost wake-up hangs the join).
template <class Lock>
void ExpectExclusion(Lock& lock, int depth) {
  long counter = 0;
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        for (int d = 0; d < depth; ++d) lock.lock();
        ++counter;
        for (int d = 0; d < depth; ++d) lock.unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(LightLock, ExcludesAndWakesEveryWaiter) {
  TjxoLightLock lock;
  ExpectExclusion(lock, 1);
}

TEST(LightLock, TryLockFailsWhileHeldElsewhere) {
  TjxoLightLock lock;
  lock.lock();
  bool got = true;
  std::thread([&] { got = lock.try_lock(); }).join();
  EXPECT_FALSE(got);
  lock.unlock();
  std::thread([&] {
    got = lock.try_lock();
    if (got) lock.unlock();
  }).join();
  EXPECT_TRUE(got);
}

// The library's lock over the re-entrant one: the inner entry must not wait
// for itself, and the outer exit alone frees it.
TEST(CriticalSection, ExcludesOthersAcrossReentries) {
  TjxoCriticalSection cs;
  ExpectExclusion(cs, 2);
}

// The owner enters again at any depth; another thread gets in only once every
// entry has been left.
TEST(RecursiveLock, ReentersForItsOwnerOnlyAndExcludes) {
  jxo::plat::RecursiveLock lock;
  auto otherGets = [&] {
    bool got = false;
    std::thread([&] {
      got = lock.try_lock();
      if (got) lock.unlock();
    }).join();
    return got;
  };
  lock.lock();
  EXPECT_TRUE(lock.try_lock());
  lock.lock();
  EXPECT_FALSE(otherGets());
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(otherGets());
  lock.unlock();
  EXPECT_TRUE(otherGets());
  ExpectExclusion(lock, 3);
}

}  // namespace
