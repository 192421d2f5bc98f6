#include "jxoPlatform_Application.h"

#include <algorithm>
#include <chrono>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

struct Application::Post {
  Owner owner;
  std::function<void()> fn;
  bool sync = false;
  bool done = false;       // ran, or was cancelled
  // One per post, so a finished post wakes only its own waiter: with one
  // shared variable every finish woke every synchronous sender.
  std::condition_variable doneCv;
  bool cancelled = false;
  std::exception_ptr error;
};

Application& Application::Instance() {
  static Application* app = new Application();  // never destroyed: threads may post at exit
  return *app;
}

// The thread that runs static initialisation is the process's main thread.
static const bool boundAtStart = (Application::Instance(), true);

Application::Application() { mainThread_.store(CurrentThreadId()); }

void Application::BindMainThread() { mainThread_.store(CurrentThreadId()); }

void Application::Queue(Owner owner, std::function<void()> fn) {
  auto p = std::make_shared<Post>();
  p->owner = owner;
  p->fn = std::move(fn);
  {
    std::lock_guard g(m_);
    queue_.push_back(std::move(p));
  }
  cv_.notify_all();
}

bool Application::Synchronize(Owner owner, std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  auto p = std::make_shared<Post>();
  p->owner = owner;
  p->fn = std::move(fn);
  p->sync = true;
  std::unique_lock g(m_);
  queue_.push_back(p);
  cv_.notify_all();
  p->doneCv.wait(g, [&] { return p->done; });
  if (p->error) std::rethrow_exception(p->error);
  return !p->cancelled;
}

void Application::CancelOwner(Owner owner) {
  std::unique_lock g(m_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if ((*it)->owner == owner) {
      (*it)->cancelled = true;
      (*it)->done = true;
      (*it)->doneCv.notify_all();
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  // A post of this owner that runs on the main thread now must end before the
  // owner goes; from inside that post (or on the main thread) there is nothing to wait for.
  if (!IsMainThread())
    idleCv_.wait(g, [&] {
      for (auto& r : running_)
        if (r->owner == owner) return false;
      return true;
    });
}

std::shared_ptr<Application::Post> Application::TakeNext() {
  std::lock_guard g(m_);
  if (queue_.empty()) return nullptr;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  running_.push_back(p);
  return p;
}

void Application::RunPost(const std::shared_ptr<Post>& p) {
  std::exception_ptr error;
  try {
    p->fn();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard g(m_);
    std::erase(running_, p);
    p->done = true;
    if (p->sync)
      p->error = error;
    p->fn = nullptr;
    p->doneCv.notify_all();
  }
  idleCv_.notify_all();
  if (error && !p->sync) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& x) {
      DefaultLog(std::string("main thread: ") + x.what());
    } catch (...) {
      DefaultLog("main thread: unknown exception");
    }
  }
}

int Application::ProcessPending() {
  size_t n;
  {
    std::lock_guard g(m_);
    n = queue_.size();
  }
  int ran = 0;
  // Only what was pending on entry: a post that posts again does not starve the caller.
  while (n-- > 0) {
    auto p = TakeNext();
    if (!p) break;
    RunPost(p);
    ++ran;
  }
  return ran;
}

bool Application::WaitPumping(const std::function<bool()>& done, int64_t timeoutMs) {
  using clock = std::chrono::steady_clock;
  auto until = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const bool main = IsMainThread();
  for (;;) {
    if (main) ProcessPending();
    if (done()) return true;
    if (timeoutMs >= 0 && clock::now() >= until) return false;
    std::unique_lock g(m_);
    if (main && !queue_.empty()) continue;
    cv_.wait_for(g, std::chrono::milliseconds(2));
  }
}

void Application::Run() {
  while (!terminated_.load()) {
    ProcessPending();
    std::unique_lock g(m_);
    cv_.wait_for(g, std::chrono::milliseconds(50), [&] { return !queue_.empty() || terminated_.load(); });
  }
  ProcessPending();
}

void Application::Terminate() {
  terminated_.store(true);
  cv_.notify_all();
}

size_t Application::PendingCount() {
  std::lock_guard g(m_);
  return queue_.size();
}

}  // namespace jxo::plat
