#include "jxoWebSocket_Classes_SyncObjs.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "jxoPlatform_Exceptions.h"

namespace {
[[noreturn]] void LockFailure(const char* what, const std::exception* e) {
  jxo::plat::DefaultLog(std::string("TjxoCriticalSection: ") + what + " failed" + (e ? std::string(": ") + e->what() : ""));
  std::abort();
}
}  // namespace

void TjxoCriticalSection::Acquire() {
  try {
    FSection.Acquire();
  } catch (const std::exception& e) {
    LockFailure("Acquire", &e);
  } catch (...) {
    LockFailure("Acquire", nullptr);
  }
}

void TjxoCriticalSection::Release() { FSection.Release(); }

bool TjxoCriticalSection::TryAcquire() {
  try {
    return FSection.TryAcquire();
  } catch (...) {
    return false;
  }
}
