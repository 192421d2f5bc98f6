/*
 * Makes a lock re-entrant by recording the owning thread and a depth, so only the outermost
 * Release unlocks it.
 */
#include "jxoWebSocket_Classes_SyncObjs.h"

void TjxoCriticalSection::Acquire() {
  const jxo::plat::ThreadId me = jxo::plat::CurrentThreadId();
  // Relaxed order is enough: only this thread stores its own id here, so equality proves
  // ownership.
  if (FOwner.load(std::memory_order_relaxed) == me) {
    ++FDepth;
    return;
  }
  FLock.lock();
  FOwner.store(me, std::memory_order_relaxed);
  FDepth = 1;
}

void TjxoCriticalSection::Release() {
  if (--FDepth > 0) return;
  FOwner.store(0, std::memory_order_relaxed);
  FLock.unlock();
}

bool TjxoCriticalSection::TryAcquire() {
  const jxo::plat::ThreadId me = jxo::plat::CurrentThreadId();
  if (FOwner.load(std::memory_order_relaxed) == me) {
    ++FDepth;
    return true;
  }
  if (!FLock.try_lock()) return false;
  FOwner.store(me, std::memory_order_relaxed);
  FDepth = 1;
  return true;
}
