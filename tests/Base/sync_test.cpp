/*
 * Exercises three building blocks: a lock that its owner may enter again, a shared list with a
 * policy for duplicates, and a thread that calls its Run over and over. Probe threads in the lock
 * test are joined before each expectation, so a plain bool can carry their result back. The thread
 * test waits for an event from the third pass, then for the thread's end, before it reads the
 * counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "jxoBase_Classes.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Sync.h"
#include "jxoWebSocket_Classes_SyncObjs.h"

namespace {

TEST(CriticalSection, ReentrantForOwnerExclusiveForOthers) {
  TjxoCriticalSection cs;
  cs.Acquire();
  cs.Acquire();  // same thread again
  bool otherGot = true;
  std::thread([&] { otherGot = cs.TryAcquire(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Release();
  std::thread([&] { otherGot = cs.TryAcquire(); }).join();
  EXPECT_FALSE(otherGot) << "still held once";
  cs.Release();
  // A probe that gets the lock has to leave it itself, since ownership belongs to the thread that
  // entered.
  std::thread([&] {
    otherGot = cs.TryAcquire();
    if (otherGot) cs.Release();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(ThreadList, DuplicatesPolicy) {
  int a = 0, b = 0;
  struct Case {
    TDuplicates policy;
    int64_t countAfterTwoAdds;
    bool raises;
  };
  for (Case c : {Case{dupIgnore, 1, false}, Case{dupAccept, 2, false}, Case{dupError, 1, true}}) {
    SCOPED_TRACE(int(c.policy));
    TjxoThreadList<int*> list;
    list.SetDuplicates(c.policy);
    list.Add(&a);
    if (c.raises) {
      try {
        list.Add(&a);
        FAIL() << "no error";
      } catch (const jxo::plat::ListError& e) {
        EXPECT_NE(std::string(e.what()).find("List does not allow duplicates ($0"), std::string::npos) << e.what();
      }
    } else {
      list.Add(&a);
    }
    EXPECT_EQ(list.ListCount(), c.countAfterTwoAdds);
    list.Add(&b);  // a different item is always added
    EXPECT_EQ(list.ListCount(), c.countAfterTwoAdds + 1);
  }
  TjxoThreadList<int*> list;
  EXPECT_EQ(list.Duplicates(), dupIgnore);
}

TEST(ThreadList, RemoveDeleteAndEmptiness) {
  int a = 0, b = 0, c = 0;
  TjxoThreadList<int*> list;
  EXPECT_TRUE(list.IsEmpty());
  list.SetDuplicates(dupAccept);
  for (int* p : {&a, &b, &a, &c}) list.Add(p);
  EXPECT_FALSE(list.IsEmpty());

  // From a, b, a, c this must leave a, b, c; a search from the front would leave b, a, c, so the
  // check tells the directions apart.
  list.RemoveItem(&a, FromEnd);  // the second a
  {
    TjxoListLock<int*> lock(list);
    EXPECT_EQ(lock.List(), (std::vector<int*>{&a, &b, &c}));
  }
  list.Remove(&a);
  int absent = 0;
  list.Remove(&absent);  // not present: nothing happens
  list.RemoveItem(&absent, FromEnd);
  {
    TjxoListLock<int*> lock(list);
    EXPECT_EQ(lock.List(), (std::vector<int*>{&b, &c}));
  }
  // b and c remain at 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(list.Delete(2), jxo::plat::ListError);
  list.DeleteKey(0, "ignored");
  EXPECT_EQ(list.ListCount(), 1);

  // Changes made through LockList keep IsEmpty in step.
  list.LockList().clear();
  list.UnlockList();
  EXPECT_TRUE(list.IsEmpty());

  // The list still reports tdlOnlyThread after this, and a key passed to AddKey finds nothing
  // later.
  list.SetListType(tdlThreadDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.AddKey(&a, "k");
  EXPECT_EQ(list.GetValue("k"), nullptr);
  list.Clear();  // frees nothing: the items are not the list's
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(a, 0);
}

class CountingThread : public TjxoIdThread {
 public:
  CountingThread() : TjxoIdThread(true, "Counting") {}
  // The thread must end here, while runs, sawSelf and done still exist; the base destructor runs
  // only after they are gone.
  ~CountingThread() override { TerminateAndWait(); }
  void Run() override {
    TjxoIdThread::Run();
    sawSelf.store(IsCurrentThread());
    int n = ++runs;
    if (n == 1) throw std::runtime_error("first pass fails");
    if (n >= 3) {
      Terminate();
      done.Set();
    }
  }
  std::atomic<int> runs{0};
  std::atomic<bool> sawSelf{false};
  jxo::plat::Event done;
};

TEST(IdThread, RunLoopsPastAnExceptionAndKnowsItsThread) {
  CountingThread t;
  EXPECT_EQ(t.ThreadId(), 0u);
  EXPECT_FALSE(t.IsCurrentThread());
  t.Start();
  ASSERT_TRUE(t.done.WaitFor(5000));
  // done is set from inside Run, so the thread's end is awaited too before the exact count is
  // read.
  EXPECT_TRUE(t.WaitFor(5000));
  EXPECT_EQ(t.runs.load(), 3);
  EXPECT_TRUE(t.sawSelf.load());
  EXPECT_NE(t.ThreadId(), 0u);
  EXPECT_FALSE(t.IsCurrentThread());
  EXPECT_EQ(t.DebugName(), "Counting");
}

}  // namespace
