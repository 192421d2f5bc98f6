/*
 * Reads milliseconds from the steady clock, which setting the system time does not move, sleeps
 * only for positive durations and writes log lines to stderr.
 */
#include "jxoPlatform_Ticks.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

uint64_t TickCount64() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void DefaultLog(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace jxo::plat
