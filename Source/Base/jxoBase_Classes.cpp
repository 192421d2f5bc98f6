#include "jxoBase_Classes.h"

#include <cstdio>
#include <cstdlib>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"

namespace jxo_detail {

void RaiseDuplicate(const void* item) {
  char text[64];
  std::snprintf(text, sizeof text, "List does not allow duplicates ($0%lX)",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(item)));
  throw jxo::plat::ListError(text);
}

void RaiseIndex(int64_t index) {
  throw jxo::plat::ListError("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace jxo_detail

namespace {

void LogException(const std::string& who, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    jxo::plat::DefaultLog(who + ": " + x.what());
  } catch (...) {
    jxo::plat::DefaultLog(who + ": unknown exception");
  }
}

// Waits until the thread's body has ended. On the main thread the wait keeps
// running posts; elsewhere it keeps releasing synchronous posts of the owner,
// which a main thread that is not pumping would otherwise never run.
void WaitThreadEnd(jxo::plat::Thread& thread, jxo::plat::Owner owner) {
  auto& app = jxo::plat::Application::Instance();
  if (app.IsMainThread()) {
    app.WaitPumping([&] { return thread.Finished() || !thread.Started(); });
    return;
  }
  while (thread.Started() && !thread.WaitFor(10)) app.CancelOwner(owner);
}

}  // namespace

// ---- TjxoIdThread ----

TjxoIdThread::TjxoIdThread(bool aLoop, std::string aName)
    : jxo::plat::Thread(aName), FLoop(aLoop), FDebugName(std::move(aName)), FNameApplied(!FDebugName.empty()) {}

TjxoIdThread::~TjxoIdThread() = default;

void TjxoIdThread::Run() {
  if (FThreadId.load() == 0) FThreadId.store(jxo::plat::CurrentThreadId());
  std::string name;
  {
    std::lock_guard g(FNameLock);
    if (FNameApplied) return;
    FNameApplied = true;
    name = FDebugName;
  }
  jxo::plat::SetCurrentThreadName(name);
}

bool TjxoIdThread::IsCurrentThread() const {
  jxo::plat::ThreadId id = FThreadId.load();
  return id != 0 && id == jxo::plat::CurrentThreadId();
}

std::string TjxoIdThread::DebugName() const {
  std::lock_guard g(FNameLock);
  return FDebugName;
}

void TjxoIdThread::SetDebugName(std::string aName) {
  std::lock_guard g(FNameLock);
  FDebugName = std::move(aName);
  FNameApplied = FDebugName.empty();
}

void TjxoIdThread::Execute() {
  while (!Terminated()) {
    try {
      Run();
    } catch (...) {
      try {
        DoException(std::current_exception());
      } catch (...) {
        LogException("thread " + DebugName(), std::current_exception());
      }
    }
    if (!FLoop) break;
  }
}

void TjxoIdThread::BeginExecuting() {
  FExecutingThread.store(jxo::plat::CurrentThreadId());
  FIsExecuting.store(true);
}

void TjxoIdThread::EndExecuting() {
  FIsExecuting.store(false);
  FExecutingThread.store(0);
}

void TjxoIdThread::DoException(std::exception_ptr E) { LogException("thread " + DebugName(), E); }

void TjxoIdThread::TerminateAndWait() {
  Terminate();
  if (jxo::plat::Thread::IsCurrentThread()) return;
  WaitThreadEnd(*this, this);
}

// ---- TjxoTimer ----

TjxoTimer::TjxoTimer() : TjxoTimer(false) {}

TjxoTimer::TjxoTimer(int aInterval, TwsNotifyEvent aNotifyEvents, TOnTimer aOnTimer, std::string aDebugName)
    : TjxoTimer(true) {
  FInterval.store(aInterval);
  FNotifyEvents.store(aNotifyEvents);
  FOnTimer = std::move(aOnTimer);
  if (!aDebugName.empty()) SetDebugName(std::move(aDebugName));
  Start();
}

TjxoTimer::TjxoTimer(bool aCreateSuspended) : TjxoIdThread(true, {}) {
  if (!aCreateSuspended) Start();
}

TjxoTimer::~TjxoTimer() {
  if (FExecutingThread.load() == jxo::plat::CurrentThreadId()) {
    // The event would go on in a destroyed object, or wait for itself forever.
    jxo::plat::DefaultLog("TjxoTimer destroyed from inside its own event; free it with jxoFreeTimer");
    std::abort();
  }
  Stop();
  if (!jxo::plat::Thread::IsCurrentThread()) WaitEnded();
  // Nothing of this timer may run on the main thread once it is gone.
  jxo::plat::Application::Instance().CancelOwner(this);
}

void TjxoTimer::SetEnabled(bool Value) {
  FEnabled.store(Value);
  if (Value) {
    if (!Terminated()) Start();
  } else {
    Stop();
  }
}

TjxoTimer::TOnTimer TjxoTimer::OnTimer() const {
  std::lock_guard g(FEventLock);
  return FOnTimer;
}

void TjxoTimer::SetOnTimer(TOnTimer Value) {
  std::lock_guard g(FEventLock);
  FOnTimer = std::move(Value);
}

TjxoTimer::TjxoTimerOnException TjxoTimer::OnException() const {
  std::lock_guard g(FEventLock);
  return FOnException;
}

void TjxoTimer::SetOnException(TjxoTimerOnException Value) {
  std::lock_guard g(FEventLock);
  FOnException = std::move(Value);
}

void TjxoTimer::Stop() {
  Terminate();
  FWake.Set();
}

void TjxoTimer::WaitEnded() { WaitThreadEnd(*this, this); }

void TjxoTimer::Execute() {
  TjxoIdThread::Execute();
  // The body reports finished only once no post of this timer is queued or
  // running on the main thread, so a timer that frees itself from inside its
  // own main-thread event is destroyed after that event has returned.
  jxo::plat::Application::Instance().CancelOwner(this);
}

void TjxoTimer::Run() {
  TjxoIdThread::Run();
  int interval = FInterval.load();
  int64_t countdown = interval;
  int64_t waited = 0;
  try {
    while (!Terminated()) {
      // Owners set the interval right after creating the timer, which may be
      // after its thread began the first period: until the first tick the
      // latest interval counts.
      if (!FFiredOnce.load()) {
        const int latest = FInterval.load();
        if (latest != interval) {
          interval = latest;
          countdown = int64_t(latest) - waited;
        }
      }
      if (countdown <= 0) {
        FFiredOnce.store(true);
        Fire();
        return;
      }
      FWake.WaitFor(jxoTimerStepMs);
      countdown -= jxoTimerStepMs;
      waited += jxoTimerStepMs;
    }
  } catch (const std::exception& e) {
    if (OnException())
      DoTimerException(e);
    else
      Report(&e);
  } catch (...) {
    Report(nullptr);
  }
}

void TjxoTimer::Fire() {
  auto& app = jxo::plat::Application::Instance();
  switch (FNotifyEvents.load()) {
    case neNoSync:
      DoTimer();
      break;
    case neAsynchronous:
      // One post at a time: ticks of a busy main thread merge instead of piling up.
      if (FPostPending.exchange(true)) break;
      app.Queue(this, [this] {
        FPostPending.store(false);
        DoTimerOnMainThread();
      });
      break;
    case neSynchronous:
      app.Synchronize(this, [this] { DoTimerOnMainThread(); });
      break;
  }
}

// What the event raises stays on the main thread: it is reported there rather
// than carried back to the timer's thread.
void TjxoTimer::DoTimerOnMainThread() {
  if (Terminated()) return;
  try {
    DoTimer();
  } catch (const std::exception& e) {
    Report(&e);
  } catch (...) {
    Report(nullptr);
  }
}

void TjxoTimer::DoTimer() {
  TOnTimer handler = OnTimer();
  if (!handler) return;
  BeginExecuting();
  try {
    handler(this);
  } catch (const std::exception& e) {
    EndExecuting();
    if (!OnException()) throw;
    DoTimerException(e);
    return;
  } catch (...) {
    EndExecuting();
    throw;
  }
  EndExecuting();
}

void TjxoTimer::DoTimerException(const std::exception& E) {
  TjxoTimerOnException handler = OnException();
  if (!handler) return;
  BeginExecuting();
  try {
    handler(this, E);
  } catch (...) {
    EndExecuting();
    throw;
  }
  EndExecuting();
}

void TjxoTimer::Report(const std::exception* E) {
  std::string who = "timer " + DebugName();
  jxo::plat::DefaultLog(who + ": " + (E ? E->what() : "unknown exception"));
}

void jxoFreeTimer(TjxoTimer*& aTimer) {
  TjxoTimer* timer = aTimer;
  if (!timer) return;
  aTimer = nullptr;
  timer->Stop();
  // Only the thread that runs the event may skip the wait: a free from any
  // other thread must not return while the event still uses its owner's state.
  if (timer->jxo::plat::Thread::IsCurrentThread() ||
      timer->FExecutingThread.load() == jxo::plat::CurrentThreadId()) {
    // The thread frees the timer when it ends (after the running event).
    timer->FreeOnTerminate();
    return;
  }
  timer->WaitEnded();
  delete timer;
}

void jxoFreeTimer(std::unique_ptr<TjxoTimer>& aTimer) {
  TjxoTimer* timer = aTimer.release();
  jxoFreeTimer(timer);
}

void jxoFreeTimer(std::unique_ptr<TjxoTimer>& aTimer, std::mutex& aLock) {
  std::unique_ptr<TjxoTimer> timer;
  {
    std::lock_guard g(aLock);
    timer = std::move(aTimer);
  }
  jxoFreeTimer(timer);
}
