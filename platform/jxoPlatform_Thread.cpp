/*
 * Runs Execute on a std::thread and settles who joins or frees it. Start launches Body, which
 * catches what Execute raises, then sets finished_ under m_ and wakes WaitFor. That same lock
 * decides whether Body or FreeOnTerminate deletes an object that is to free itself.
 */
#include "jxoPlatform_Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

ThreadId CurrentThreadId() {
  thread_local ThreadId id = ThreadId(::syscall(SYS_gettid));
  return id;
}

void SetCurrentThreadName(const std::string& name) {
  // pthread_setname_np refuses a name of more than 15 bytes plus the terminator, so a longer one
  // is cut.
  if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() {
  Terminate();
  std::unique_lock g(m_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a body that deletes its own object
    } else {
      // Body takes m_ to report its end, so joining with the lock held would deadlock.
      g.unlock();
      thread_.join();
    }
  }
}

void Thread::Start() {
  std::lock_guard g(m_);
  if (started_.exchange(true)) return;
  try {
    thread_ = std::thread([this] { Body(); });
  } catch (...) {
    started_ = false;  // no body runs: WaitFor must not wait for one
    throw;
  }
}

void Thread::Body() {
  id_.store(CurrentThreadId());
  SetCurrentThreadName(name_);
  try {
    Execute();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    try {
      if (OnException) {
        OnException(e);
      } else {
        std::rethrow_exception(e);
      }
    } catch (const std::exception& x) {
      DefaultLog("thread " + name_ + ": " + x.what());
    } catch (...) {
      DefaultLog("thread " + name_ + ": unknown exception");
    }
  }
  bool selfFree;
  {
    std::lock_guard g(m_);
    finished_.store(true);
    selfFree = freeOnTerminate_;
    if (selfFree) thread_.detach();
    finishedCv_.notify_all();
  }
  if (selfFree) delete this;
}

bool Thread::WaitFor(int64_t timeoutMs) {
  std::unique_lock g(m_);
  if (!started_.load()) return true;
  auto finished = [this] { return finished_.load(); };
  if (timeoutMs < 0)
    finishedCv_.wait(g, finished);
  else if (!finishedCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), finished))
    return false;
  // The body no longer takes m_ once it has reported finished.
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::FreeOnTerminate() {
  bool deleteNow;
  {
    std::lock_guard g(m_);
    freeOnTerminate_ = true;
    // Body reads freeOnTerminate_ under the same lock, so just one side deletes: this one if the
    // body has finished or was never started, otherwise Body.
    deleteNow = finished_.load() || !started_.load();
  }
  if (deleteNow) delete this;
}

}  // namespace jxo::plat
