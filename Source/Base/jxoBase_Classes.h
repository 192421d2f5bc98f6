#pragma once
// Thread lists, the id-aware thread base and the timer thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "jxoBase_Types.h"
#include "jxoPlatform_Sync.h"
#include "jxoPlatform_Thread.h"
#include "jxoWebSocket_Classes_SyncObjs.h"

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };
enum TjxoThreadListType : uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum TjxoListDirection : uint8_t { FromBeginning, FromEnd };

namespace jxo_detail {
// Raise jxo::plat::ListError (kept out of the template so headers stay light).
[[noreturn]] void RaiseDuplicate(const void* item);
[[noreturn]] void RaiseIndex(int64_t index);
template <class T>
const void* AddressOf(const T& item) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<const void*>(item);
  else
    return static_cast<const void*>(item.get());
}
}  // namespace jxo_detail

// A list guarded by its own lock. T is a pointer or a shared pointer; a list
// of plain pointers owns nothing (clearing it frees nothing). Walk it only
// between LockList and UnlockList, and keep that bracket short.
template <class T>
class TjxoThreadList {
 public:
  using TList = std::vector<T>;

  TjxoThreadList() = default;
  virtual ~TjxoThreadList() {
    std::lock_guard g(FLock);
    FList.clear();
  }
  TjxoThreadList(const TjxoThreadList&) = delete;
  TjxoThreadList& operator=(const TjxoThreadList&) = delete;

  void Add(const T& Item) {
    std::lock_guard g(FLock);
    if (FDuplicates.load() != dupAccept) {
      for (const T& x : FList)
        if (x == Item) {
          if (FDuplicates.load() == dupError) jxo_detail::RaiseDuplicate(jxo_detail::AddressOf(Item));
          return;
        }
    }
    FList.push_back(Item);
    Changed();
  }
  // The key is not used by this list type.
  void AddKey(const T& Item, const std::string& /*aKey*/) { Add(Item); }
  virtual void Clear() {
    std::lock_guard g(FLock);
    FList.clear();
    Changed();
  }
  // Raises ListError "List index out of bounds (n)" for a bad index.
  void Delete(int64_t Index) {
    std::lock_guard g(FLock);
    if (Index < 0 || Index >= int64_t(FList.size())) jxo_detail::RaiseIndex(Index);
    FList.erase(FList.begin() + Index);
    Changed();
  }
  void DeleteKey(int64_t Index, const std::string& /*aKey*/) { Delete(Index); }
  T GetValue(const std::string& /*aKey*/) const { return T{}; }

  // Every LockList is paired with UnlockList (use TjxoListLock where possible).
  TList& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() {
    Changed();
    FLock.Release();
  }

  void Remove(const T& Item) { RemoveItem(Item, FromBeginning); }
  void RemoveItem(const T& Item, TjxoListDirection Direction) {
    std::lock_guard g(FLock);
    if (Direction == FromBeginning) {
      for (auto it = FList.begin(); it != FList.end(); ++it)
        if (*it == Item) {
          FList.erase(it);
          break;
        }
    } else {
      for (auto it = FList.rbegin(); it != FList.rend(); ++it)
        if (*it == Item) {
          FList.erase(std::next(it).base());
          break;
        }
    }
    Changed();
  }

  // A cheap pre-test without the lock (kept in step by every change).
  bool IsEmpty() const { return FCount.load() == 0; }
  int64_t ListCount() {
    std::lock_guard g(FLock);
    return int64_t(FList.size());
  }

  TDuplicates Duplicates() const { return FDuplicates.load(); }
  void SetDuplicates(TDuplicates Value) { FDuplicates.store(Value); }
  TjxoThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TjxoThreadListType /*Value*/) {}

 protected:
  // Call with FLock held after changing FList.
  void Changed() { FCount.store(FList.size()); }

  TList FList;
  TjxoCriticalSection FLock;

 private:
  std::atomic<TDuplicates> FDuplicates{dupIgnore};
  std::atomic<size_t> FCount{0};
};

// Scoped LockList/UnlockList.
template <class T>
class TjxoListLock {
 public:
  explicit TjxoListLock(TjxoThreadList<T>& aList) : FOwner(aList), FList(aList.LockList()) {}
  ~TjxoListLock() { FOwner.UnlockList(); }
  TjxoListLock(const TjxoListLock&) = delete;
  TjxoListLock& operator=(const TjxoListLock&) = delete;
  typename TjxoThreadList<T>::TList& List() { return FList; }

 private:
  TjxoThreadList<T>& FOwner;
  typename TjxoThreadList<T>::TList& FList;
};

// A thread that calls Run over and over while it loops and is not terminated,
// and knows its own id once Run has started. Nothing raised in Run leaves the
// thread: it goes to DoException (default: the runtime's log) and the loop goes on.
// Creating one does not start it: the creator (or the most-derived
// constructor) calls Start. A descendant whose Run uses its own members ends
// the thread in its own destructor (TerminateAndWait).
class TjxoIdThread : public jxo::plat::Thread {
 public:
  explicit TjxoIdThread(bool aLoop = true, std::string aName = {});
  ~TjxoIdThread() override;

  // Descendants call it first: remembers the thread's id.
  virtual void Run();
  bool IsCurrentThread() const;
  jxo::plat::ThreadId ThreadId() const { return FThreadId.load(); }
  std::string DebugName() const;
  void SetDebugName(std::string aName);
  bool IsExecuting() const { return FIsExecuting.load(); }
  bool Loop() const { return FLoop; }

 protected:
  void Execute() override;
  virtual void DoException(std::exception_ptr E);
  // Terminates and waits for the body to end; a wait on the main thread keeps
  // running its posts. Does nothing but terminate when called on the thread itself.
  void TerminateAndWait();

  std::atomic<bool> FIsExecuting{false};
  // The thread that runs the user event now (0: none).
  std::atomic<jxo::plat::ThreadId> FExecutingThread{0};
  void BeginExecuting();
  void EndExecuting();

 private:
  const bool FLoop;
  std::atomic<jxo::plat::ThreadId> FThreadId{0};
  mutable std::mutex FNameLock;
  std::string FDebugName;
  bool FNameApplied = false;
};

// Every timer waits in steps of this many milliseconds: a timer fires at the
// earliest one step after it last could, whatever shorter interval it has.
inline constexpr int jxoTimerStepMs = 100;

// A timer thread. It runs from the moment it is created; Enabled False ends it
// for good. Events run by NotifyEvents: on the timer's thread (neNoSync),
// posted to the main thread (neAsynchronous; while a post is still waiting
// there no further one is added) or on the main thread while the timer waits
// (neSynchronous). Free it with jxoFreeTimer, from any thread, also from its
// own OnTimer.
class TjxoTimer : public TjxoIdThread {
 public:
  using TOnTimer = std::function<void(TjxoTimer* Sender)>;
  using TjxoTimerOnException = std::function<void(TjxoTimer* Sender, const std::exception& E)>;

  TjxoTimer();
  // Starts with these settings.
  TjxoTimer(int aInterval, TwsNotifyEvent aNotifyEvents, TOnTimer aOnTimer = {}, std::string aDebugName = {});
  // Waits for the thread to end (pumping on the main thread). Do not destroy a
  // timer from inside its own event: jxoFreeTimer does that safely.
  ~TjxoTimer() override;

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool Value);
  // Milliseconds. A change takes effect at the next period; until the first
  // tick the latest value counts (owners set it right after creating the timer).
  int Interval() const { return FInterval.load(); }
  void SetInterval(int Value) { FInterval.store(Value); }
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent Value) { FNotifyEvents.store(Value); }
  TOnTimer OnTimer() const;
  void SetOnTimer(TOnTimer Value);
  TjxoTimerOnException OnException() const;
  void SetOnException(TjxoTimerOnException Value);

  void Run() override;

 protected:
  // For descendants that start the timer at the end of their own constructor.
  explicit TjxoTimer(bool aCreateSuspended);
  void Execute() override;
  virtual void DoTimer();
  virtual void DoTimerException(const std::exception& E);

 private:
  friend void jxoFreeTimer(TjxoTimer*& aTimer);
  void Fire();
  void DoTimerOnMainThread();
  void Stop();  // terminate and wake a waiting step
  void WaitEnded();
  void Report(const std::exception* E);

  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::atomic<bool> FPostPending{false};
  std::atomic<bool> FFiredOnce{false};
  mutable std::mutex FEventLock;
  TOnTimer FOnTimer;
  TjxoTimerOnException FOnException;
  jxo::plat::Event FWake;
};

// Frees a timer from any thread and sets the variable to null. From the
// timer's own thread, or from inside its event (on whatever thread the event
// runs), the timer frees itself when its thread ends and this returns at
// once; otherwise it waits for the thread to end, and so for an event running
// elsewhere (running main-thread posts when called there).
void jxoFreeTimer(TjxoTimer*& aTimer);
void jxoFreeTimer(std::unique_ptr<TjxoTimer>& aTimer);
// The same for a timer variable guarded by aLock: taken out under the lock
// and freed outside it, so its event may take that lock meanwhile.
void jxoFreeTimer(std::unique_ptr<TjxoTimer>& aTimer, std::mutex& aLock);
