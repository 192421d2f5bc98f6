#pragma once
#include <cstdint>

namespace jxo::plat {
// Monotonic milliseconds since an arbitrary start; never goes backwards.
uint64_t TickCount64();
// Sleeps the calling thread.
void SleepMs(int64_t ms);
}  // namespace jxo::plat
