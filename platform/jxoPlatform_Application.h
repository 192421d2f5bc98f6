#pragma once
// The main thread's queue and loop. Other threads post work to the main
// thread with Queue (no wait) or Synchronize (wait). Every post carries an
// owner; destroying an owner cancels its posts and releases their waiters.
// A main-thread wait for another thread goes through WaitPumping, which keeps
// running posts so that no notify mode can deadlock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "jxoPlatform_Thread.h"

namespace jxo::plat {

using Owner = const void*;

class Application {
 public:
  static Application& Instance();

  // The calling thread becomes the main thread (the process's first thread by default).
  void BindMainThread();
  bool IsMainThread() const { return CurrentThreadId() == mainThread_.load(); }
  ThreadId MainThreadId() const { return mainThread_.load(); }

  // True in a program, False (the default) when the code runs as a library;
  // picks the default notify mode of components.
  bool IsProgram() const { return isProgram_.load(); }
  void SetIsProgram(bool value) { isProgram_.store(value); }

  // Posts fn to the main thread without waiting.
  void Queue(Owner owner, std::function<void()> fn);
  // Runs fn on the main thread and waits for it; at once when called there.
  // An exception of fn is raised again in the caller. Returns False when the
  // post was cancelled before it ran.
  bool Synchronize(Owner owner, std::function<void()> fn);
  // Drops the owner's pending posts and releases their waiters. A post of that
  // owner that is running now finishes first (unless called from inside it).
  void CancelOwner(Owner owner);

  // Runs the posts that are pending now; returns how many ran. Main thread only.
  int ProcessPending();
  // Runs posts until done() is true or timeoutMs passes (negative: no limit);
  // returns done(). On another thread it only waits.
  bool WaitPumping(const std::function<bool()>& done, int64_t timeoutMs = -1);
  // Runs posts until Terminate.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Allows Run again after Terminate (tests).
  void ResetTerminated() { terminated_.store(false); }
  size_t PendingCount();

 private:
  Application();
  struct Post;
  std::shared_ptr<Post> TakeNext();
  void RunPost(const std::shared_ptr<Post>& p);

  std::atomic<ThreadId> mainThread_{0};
  std::atomic<bool> isProgram_{false};
  std::atomic<bool> terminated_{false};
  std::mutex m_;
  std::condition_variable cv_;      // new posts and termination: wakes the main thread
  std::condition_variable idleCv_;  // a running post ended (owner cancellation waits on it)
  std::deque<std::shared_ptr<Post>> queue_;
  std::vector<std::shared_ptr<Post>> running_;  // posts the main thread runs now (nested pumping)
};

}  // namespace jxo::plat
