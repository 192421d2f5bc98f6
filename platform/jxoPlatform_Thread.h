#pragma once
// OS threads with a terminate flag, a name, an id and an exception barrier:
// no exception ever leaves a thread body.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace jxo::plat {

using ThreadId = uint64_t;  // the kernel's id of a thread; never 0 for a live one

ThreadId CurrentThreadId();
// Names the calling thread for debuggers and ps (the kernel keeps 15 bytes).
void SetCurrentThreadName(const std::string& name);

class Thread {
 public:
  explicit Thread(std::string name = {});
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the body once; later calls do nothing. Raises (std::system_error)
  // when the system has no thread to give; the object stays unstarted.
  void Start();
  // Asks the body to end: it polls Terminated().
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  // Waits for the body to end; True when it ended within timeoutMs (negative: forever).
  // Never call it from the thread itself.
  bool WaitFor(int64_t timeoutMs = -1);
  bool IsCurrentThread() const { return CurrentThreadId() == id_.load(); }
  ThreadId Id() const { return id_.load(); }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // When set, the object deletes itself once its body has ended. Whoever sets
  // it gives up the object: no one may touch it afterwards. When the body has
  // already ended, the object is deleted here and now.
  void FreeOnTerminate();

  // Receives what the body raised; without it the default log does.
  std::function<void(std::exception_ptr)> OnException;

 protected:
  virtual void Execute() = 0;

 private:
  void Body();

  std::string name_;
  std::thread thread_;
  std::mutex m_;  // guards thread_ handover and the self-free decision
  std::condition_variable finishedCv_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  bool freeOnTerminate_ = false;
  std::atomic<ThreadId> id_{0};
};

// A thread whose body is a function.
class FunctionThread : public Thread {
 public:
  FunctionThread(std::string name, std::function<void(FunctionThread&)> body)
      : Thread(std::move(name)), body_(std::move(body)) {}

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FunctionThread&)> body_;
};

}  // namespace jxo::plat
