/*
 * Carries socket events (connect, disconnect, text, binary, fragments, errors, exceptions) from
 * the threads that raise them to the application's handlers, and decides whether an endpoint, its
 * sub-protocol objects or its API object hears each one. A DoEvent call is routed first, then
 * either runs the handler on the calling thread (neNoSync) or posts a copy into a list for that
 * event kind, which Drain empties on the main thread through Deliver and the DoNotify methods. The
 * posting threads and the main thread share these lists and a guard that holds the alive flag and
 * a per-connection backlog. The guard outlives the component, so late deliveries can tell that it
 * is gone. Destructors must call BeginDestroy first and only then stop timers, detach objects and
 * release connections. Clients and servers add heartbeat and watch dog timers, and differ in when
 * a finished connection is really freed.
 */
#include "jxoWebSocket_Components.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <typeinfo>
#include <utility>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Net.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_Helpers.h"

namespace {

// Works byte by byte. The cast to unsigned char matters because std::tolower has undefined
// behaviour for negative values, which a plain char above 127 can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameText(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Cuts every byte up to and including the space from both ends, so tabs, line ends and other
// control bytes go too. For text made only of such bytes the first loop runs to the end, the
// second does nothing and the result is empty.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Takes the bytes out of the source before clearing the destination, then rewinds the destination
// so that its first reader starts at byte 0.
void CopyStream(jxo::plat::Stream& aSource, jxo::plat::MemoryStream& aDest) {
  const std::string bytes = aSource.ToBytes();
  aDest.Clear();
  aDest.Write(bytes);
  aDest.SetPosition(0);
}

void FreeBase(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  TjxoSocketConnection_Base::Free(aConnection);
}

const char* kBroker = "broker.talvoro";

}  // namespace

// Gives the local time as 17 digits without separators, down to the millisecond, so that texts
// made later normally sort later.
std::string jxoHeartBeatPingText() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char buf[80];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. Microseconds are cut,
  // not rounded: 45678 becomes 45 and prints as 045.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000));
  return buf;
}

// Turns a raw pointer, as handlers receive it, back into a counted reference. The object must
// already be owned by a shared_ptr, otherwise shared_from_this raises std::bad_weak_ptr.
TjxoWSConnectionPtr jxoConnectionRef(TjxoWSConnection* aConnection) {
  if (!aConnection) return nullptr;
  return std::static_pointer_cast<TjxoWSConnection>(aConnection->shared_from_this());
}

// Builds a new exception object of the nearest type listed below, so the copy shares nothing with
// the original. The catch clauses run from special to general because the first match wins. Types
// not listed fall back to the plain platform exception: a std::runtime_error with the text
// "timeout" becomes jxo::plat::Exception with "timeout". The fallback text is used only where the
// original has none.
std::exception_ptr jxoCopyException(std::exception_ptr aException, const std::string& aMessageIfEmpty) {
  if (!aException) return nullptr;
  auto msg = [&](const std::exception& e) {
    std::string m = e.what();
    return m.empty() ? aMessageIfEmpty : m;
  };
  try {
    std::rethrow_exception(aException);
  } catch (const jxo::plat::ConnectionClosedGracefully&) {
    // This type is rebuilt without arguments, so neither the original text nor aMessageIfEmpty is
    // carried over.
    return std::make_exception_ptr(jxo::plat::ConnectionClosedGracefully());
  } catch (const jxo::plat::SocketError& e) {
    return std::make_exception_ptr(jxo::plat::SocketError(msg(e)));
  } catch (const TjxoWSException& e) {
    return std::make_exception_ptr(TjxoWSException(msg(e)));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(jxo::plat::Exception(msg(e)));
  } catch (...) {
    return std::make_exception_ptr(
        jxo::plat::Exception(aMessageIfEmpty.empty() ? "Unknown exception" : aMessageIfEmpty));
  }
}

// ---------------------------------------------------------------------------
// TjxoWSNotifyObject, TjxoWSObjectList

jxo::plat::MemoryStream& TjxoWSNotifyObject::Stream() {
  // Created on first use, so notifications that carry only text or a code never allocate a stream.
  // Asking an object without data gives an empty stream, not null.
  if (!FStream) FStream = std::make_unique<jxo::plat::MemoryStream>();
  return *FStream;
}

// Numbers the object by its slot: with FFirstSeq at 10 and three slots in the list it gets 13.
// That number, not a pointer, is what a posted delivery carries. The returned reference is not
// moved when the list grows, because the list holds pointers.
TjxoWSNotifyObject& TjxoWSObjectList::Append(std::unique_ptr<TjxoWSNotifyObject> aObject) {
  std::lock_guard g(FLock);
  aObject->FSeq = FFirstSeq + FList.size();
  FList.push_back(std::move(aObject));
  ++FCount;
  return *FList.back();
}

// Like its siblings, this overload fills the object before Append, since from then on another
// thread may take it from the list.
TjxoWSNotifyObject& TjxoWSObjectList::AddNotifyObject(const TjxoWSConnectionPtr& aConnection) {
  auto o = std::make_unique<TjxoWSNotifyObject>();
  o->FConnection = aConnection;
  return Append(std::move(o));
}

TjxoWSNotifyObject& TjxoWSObjectList::AddNotifyObject(const TjxoWSConnectionPtr& aConnection, int aCode) {
  auto o = std::make_unique<TjxoWSNotifyObject>();
  o->FConnection = aConnection;
  o->FInt = aCode;
  return Append(std::move(o));
}

TjxoWSNotifyObject& TjxoWSObjectList::AddNotifyObject(const TjxoWSConnectionPtr& aConnection,
                                                      const std::string& aText) {
  auto o = std::make_unique<TjxoWSNotifyObject>();
  o->FConnection = aConnection;
  o->FText = aText;
  return Append(std::move(o));
}

TjxoWSNotifyObject& TjxoWSObjectList::AddNotifyObject(const TjxoWSConnectionPtr& aConnection,
                                                      jxo::plat::Stream& aData) {
  auto o = std::make_unique<TjxoWSNotifyObject>();
  o->FConnection = aConnection;
  CopyStream(aData, o->Stream());
  return Append(std::move(o));
}

TjxoWSNotifyObject& TjxoWSObjectList::AddNotifyObject(const TjxoWSConnectionPtr& aConnection,
                                                      jxo::plat::Stream& aData, TOpcode aOpCode,
                                                      bool aContinuation) {
  auto o = std::make_unique<TjxoWSNotifyObject>();
  o->FConnection = aConnection;
  CopyStream(aData, o->Stream());
  // The opcode travels in FInt and the continuation flag as "1" or "0" in FText1. Deliver turns
  // both back, so the two places must change together.
  o->FInt = int(aOpCode);
  o->FText1 = aContinuation ? "1" : "0";
  return Append(std::move(o));
}

TjxoWSNotifyObject& TjxoWSObjectList::AddNotifyObject(const TjxoWSConnectionPtr& aConnection,
                                                      const std::string& aText, std::exception_ptr aException) {
  auto o = std::make_unique<TjxoWSNotifyObject>();
  o->FConnection = aConnection;
  o->FText = aText;
  o->SetRawException(aException, aText);
  return Append(std::move(o));
}

std::unique_ptr<TjxoWSNotifyObject> TjxoWSObjectList::TakeFirst() {
  std::lock_guard g(FLock);
  return TakeFront();
}

// The caller must hold FLock. An object taken from the middle leaves a null slot, so that the
// sequence numbers of the others still give their index; only leading null slots are removed, and
// FFirstSeq moves with each. Example: slots 5, 6, 7 with 6 taken stay three slots; once 5 is taken
// as well, two slots go and FFirstSeq becomes 7.
void TjxoWSObjectList::DropTakenFront() {
  while (!FList.empty() && !FList.front()) {
    FList.pop_front();
    ++FFirstSeq;
  }
}

// The caller must hold FLock. Returns null for a number that was already taken, was dropped by
// TakeAll or has not been given out yet.
std::unique_ptr<TjxoWSNotifyObject> TjxoWSObjectList::Take(uint64_t aSeq) {
  // The first test must come before the subtraction, because an unsigned difference below zero
  // would wrap to a huge value.
  if (aSeq < FFirstSeq || aSeq - FFirstSeq >= FList.size()) return nullptr;
  auto o = std::move(FList[size_t(aSeq - FFirstSeq)]);
  if (o) --FCount;
  DropTakenFront();
  return o;
}

// The caller must hold FLock. After the leading null slots are gone, the front slot holds an
// object, so FFirstSeq is the number of the oldest one still waiting.
std::unique_ptr<TjxoWSNotifyObject> TjxoWSObjectList::TakeFront() {
  DropTakenFront();
  return FList.empty() ? nullptr : Take(FFirstSeq);
}

// The caller must hold FLock. Numbers whose object has gone in the meantime, for example through
// TakeAll, are skipped instead of ending the search.
std::unique_ptr<TjxoWSNotifyObject> TjxoWSObjectList::TakeFirstDeferred() {
  while (!FDeferred.empty()) {
    const uint64_t seq = FDeferred.front();
    FDeferred.pop_front();
    if (auto o = Take(seq)) return o;
  }
  return nullptr;
}

// Hands the whole list to the caller, null slots included, so callers must test each entry.
TjxoWSObjectList::TObjects TjxoWSObjectList::TakeAll() {
  TObjects items;
  std::lock_guard g(FLock);
  // The numbering goes on past the removed slots. With FFirstSeq at 7 and three slots it becomes
  // 10, so a delivery still on its way for number 8 finds nothing instead of hitting a newer
  // object.
  FFirstSeq += FList.size();
  items.swap(FList);
  FCount = 0;
  return items;
}

// Works on the list it took out, so no lock is held while connections are freed. With
// aFreeConnection set, it frees only connections whose notification was marked to do so and that
// nobody has freed yet. Errors are swallowed because this also runs in a destructor.
void TjxoWSObjectList::DeleteAll(bool aFreeConnection) {
  TObjects items = TakeAll();
  for (auto& o : items) {
    if (!o) continue;
    if (aFreeConnection && o->FFreeConnection && o->FConnection && !o->FConnection->Freed()) {
      try {
        // Free takes a base-class pointer by reference, so it gets a separate variable and the
        // notification's own pointer stays as it is.
        std::shared_ptr<TjxoSocketConnection_Base> c = o->FConnection;
        FreeBase(c);
      } catch (...) {
      }
    }
  }
}

// Counts objects still waiting. The list itself can be longer, since it may contain null slots of
// objects already taken.
size_t TjxoWSObjectList::Count() {
  std::lock_guard g(FLock);
  return FCount;
}

// ---------------------------------------------------------------------------
// TjxoWSComponent_Base

TjxoWSComponent_Base::TjxoWSComponent_Base(jxo::plat::Component* aOwner) : TjxoTCPComponent_Base(aOwner) {
  // One list for each event kind, so a handler that runs for long holds back only notifications of
  // its own kind.
  for (auto& l : FNotify) l = std::make_unique<TjxoWSObjectList>();
}

TjxoWSComponent_Base::~TjxoWSComponent_Base() {
  BeginDestroy();
  // Their drains will never run: a pending disconnect still frees its connection.
  FNotify[ekDisconnect]->DeleteAll(true);
}

// Declares the component dead before anything else is torn down. Each destructor in the hierarchy
// calls it first, while its own members still exist, so a queued delivery cannot enter a
// half-destroyed object. Later calls return at the FAlive test.
void TjxoWSComponent_Base::BeginDestroy() {
  Destroying();
  {
    std::lock_guard g(FGuard->FLock);
    if (!FGuard->FAlive) return;
    FGuard->FAlive = false;
  }
  // Threads blocked in WaitForRoom wake at once, see that FAlive is false and give up posting. The
  // guard lock is already released here, so they can take it.
  FGuard->FRoom.notify_all();
  jxoCancelInMainThread(this);
}

bool TjxoWSComponent_Base::Alive() const {
  std::lock_guard g(FGuard->FLock);
  return FGuard->FAlive;
}

// Runs aMethod in the main thread and reports whether it ran; false means that the component was
// dead by then. aMethod and ran are captured by reference, which relies on
// jxoSynchronizeInMainThread not returning while the closure can still run.
bool TjxoWSComponent_Base::SynchronizeGuarded(std::function<void()> aMethod) {
  std::shared_ptr<Guard> guard = FGuard;
  bool ran = false;
  jxoSynchronizeInMainThread(this, [guard, &aMethod, &ran] {
    {
      // The lock covers only the test. Held during aMethod, it would deadlock as soon as the
      // method called Alive() or posted an event, because the mutex is not recursive.
      std::lock_guard g(guard->FLock);
      if (!guard->FAlive) return;
    }
    ran = true;
    aMethod();
  });
  return ran;
}

// Locks one list after the other, so the sum is a snapshot that may already be outdated. An object
// whose handler is running has left its list and is not counted, nor are messages held by
// QueueMessages.
size_t TjxoWSComponent_Base::PendingNotifications() {
  size_t n = 0;
  for (auto& l : FNotify) n += l->Count();
  return n;
}

// Puts one notification into the list of its kind and schedules a delivery for exactly that
// sequence number. aFill runs on the calling thread, so data is copied from the connection before
// Post returns. aConnection serves only the backlog count: connect, disconnect, error and
// exception events pass null and so never wait for room, while the notification itself still holds
// the connection.
template <class Fill>
void TjxoWSComponent_Base::Post(TjxoWSEventKind aKind, TwsNotifyEvent aMode, const TjxoWSConnectionPtr& aConnection,
                                Fill&& aFill) {
  std::shared_ptr<Guard> guard = FGuard;
  // Only a network thread may wait for the main thread.
  const bool counted = aConnection && aMode == neAsynchronous && !jxo::plat::Application::Instance().IsMainThread();
  uint64_t seq;
  {
    std::unique_lock g(guard->FLock);
    if (counted) WaitForRoom(g, *aConnection);
    // Tested again after the wait, during which the component may have died. The object is added
    // under the same lock that guards FAlive, so nothing enters a list after BeginDestroy has
    // cleared the flag, and the destructor sees every pending disconnect.
    if (!guard->FAlive) return;
    TjxoWSNotifyObject& object = aFill(*FNotify[aKind]).get();
    seq = object.FSeq;
    if (counted) {
      object.FCounted = true;
      // The key is a raw address. It cannot be reused by another connection meanwhile, because the
      // counted notification holds a reference until Settle has lowered the count.
      ++guard->FBacklog[aConnection.get()];
    }
  }
  // The guard outlives the component: a delivery posted after the
  // component's posts were cancelled finds it dead and leaves it alone.
  auto deliver = [guard, this, aKind, seq] {
    {
      std::lock_guard g(guard->FLock);
      if (!guard->FAlive) return;
    }
    Drain(aKind, seq);
  };
  if (aMode == neSynchronous)
    jxoSynchronizeInMainThread(this, std::move(deliver));
  else
    jxoQueueInMainThread(this, std::move(deliver));
}

// The caller holds the guard lock; the wait releases it while sleeping, so that Settle can lower
// the count. This slows a connection whose messages arrive faster than the main thread handles
// them. Returning does not promise room: the component may have died or the connection closed, so
// the caller must look at FAlive again.
void TjxoWSComponent_Base::WaitForRoom(std::unique_lock<std::mutex>& aLock, const TjxoWSConnection& aConnection) {
  // The wait is limited to 100 ms at a time so that the loop looks at Disconnected() again even
  // when nobody signals FRoom.
  auto full = [&] {
    auto it = FGuard->FBacklog.find(&aConnection);
    return FGuard->FAlive && it != FGuard->FBacklog.end() && it->second >= MaxPendingPerConnection;
  };
  // A connection closed meanwhile ends the wait (its thread is about to
  // stop), also when no main thread delivers any more.
  while (full() && !aConnection.Disconnected()) FGuard->FRoom.wait_for(aLock, std::chrono::milliseconds(100));
}

// Takes a counted notification off its connection's backlog. It must run once for each one removed
// from a list, whether delivered or discarded; a missed call would leave the count too high for
// good and in the end block the network thread.
void TjxoWSComponent_Base::Settle(const TjxoWSNotifyObject& aObject) {
  if (!aObject.FCounted) return;
  bool room = false;
  {
    std::lock_guard g(FGuard->FLock);
    auto it = FGuard->FBacklog.find(aObject.FConnection.get());
    if (it == FGuard->FBacklog.end()) return;
    // Compares the value before the decrement, so waiters are woken only on the step from the
    // limit to one below it. With a limit of 100, going from 101 to 100 still leaves the
    // connection full and wakes nobody, while 100 to 99 does.
    room = it->second-- == MaxPendingPerConnection;
    // Removing the entry at zero keeps the map from growing with every connection ever seen, and
    // lets a later connection at the same address start from nothing.
    if (it->second == 0) FGuard->FBacklog.erase(it);
  }
  if (room) FGuard->FRoom.notify_all();
}

// Drops only the three message kinds. Connect, error and above all disconnect notifications stay,
// since a disconnect may still have to free its connection. Settling each dropped object lets
// network threads that wait for room go on, and deliveries already scheduled for these objects
// will find their numbers gone.
void TjxoWSComponent_Base::DiscardPendingMessages() {
  for (TjxoWSEventKind kind : {ekMessage, ekBinary, ekFragmented})
    for (auto& o : FNotify[kind]->TakeAll())
      if (o) Settle(*o);
}

// Delivers one numbered notification, or with kDrainAll everything in the list, one at a time for
// each kind. Example: the handler for message 5 pumps the main queue and the delivery for 6 starts
// inside it. That nested call only records 6 and returns, and the outer loop delivers 6 once the
// handler for 5 is done, so handlers of one kind are never nested.
void TjxoWSComponent_Base::Drain(TjxoWSEventKind aKind, uint64_t aOnly) {
  if (IsDestroying()) return;
  TjxoWSObjectList& list = *FNotify[aKind];
  const bool all = aOnly == kDrainAll;
  std::unique_ptr<TjxoWSNotifyObject> obj;
  {
    std::lock_guard g(list.FLock);
    if (list.FAsync) {
      // A handler of this kind pumps the main queue: no nested delivery; the
      // running drain delivers this one when its handler returns.
      if (all)
        list.FDeferAll = true;
      else
        list.FDeferred.push_back(aOnly);
      return;
    }
    obj = all ? list.TakeFront() : list.Take(aOnly);
    // The object may already have been delivered by an earlier drain, or discarded.
    if (!obj) return;
    // Set under the same lock as the test above, so two drains of one kind cannot both begin.
    list.FAsync = true;
  }
  // The list lock is not held while a handler runs: a handler that waits for a
  // network thread must not find that thread blocked on this list.
  for (;;) {
    try {
      Deliver(aKind, *obj);
    } catch (...) {
      // Report and go on: the next notification of this kind is still delivered.
      HandlerFailed(aKind, std::current_exception());
    }
    // Comes after the handler, which therefore still gets a usable connection, and is reached also
    // when the handler raised, since that exception was caught above.
    if (aKind == ekDisconnect && obj->FFreeConnection) ReleaseConnection(obj->FConnection);
    // Must come before the object is reset: the object holds the pointer that is the key of the
    // backlog entry.
    Settle(*obj);
    obj.reset();
    // Read before the list lock is taken. Post locks the guard first and the list second, so
    // asking for the guard while holding the list lock would reverse that order and could
    // deadlock.
    const bool alive = Alive();
    std::lock_guard g(list.FLock);
    // Outside a full drain, only deliveries that arrived nested are picked up here; the others
    // still have their own call waiting in the main queue. For a dead component obj stays null and
    // the loop ends, leaving the rest to the destructor.
    if (alive) obj = all || list.FDeferAll ? list.TakeFront() : list.TakeFirstDeferred();
    if (!obj) {
      // Reset under the lock that found nothing left, so a delivery arriving right afterwards
      // starts a drain of its own instead of deferring to one that has ended.
      list.FAsync = false;
      list.FDeferAll = false;
      list.FDeferred.clear();
      return;
    }
  }
}

// Unpacks the general-purpose fields by kind: FInt is the close code for a disconnect but the
// opcode for a fragment. The layout must match what the AddNotifyObject overloads store.
void TjxoWSComponent_Base::Deliver(TjxoWSEventKind aKind, TjxoWSNotifyObject& aObject) {
  const TjxoWSConnectionPtr& c = aObject.FConnection;
  switch (aKind) {
    case ekConnect:
      DoNotifyConnect(c);
      break;
    case ekDisconnect:
      DoNotifyDisconnect(c, aObject.FInt);
      break;
    case ekMessage:
      DoNotifyMessage(c, aObject.FText);
      break;
    case ekBinary:
      DoNotifyBinary(c, aObject.Stream());
      break;
    case ekFragmented:
      DoNotifyFragmented(c, aObject.Stream(), TOpcode(aObject.FInt), aObject.FText1 == "1");
      break;
    case ekError:
      DoNotifyError(c, aObject.FText);
      break;
    case ekException:
      DoNotifyException(c, aObject.FText, aObject.RawException());
      break;
    case ekCount:
      break;
  }
}

// Reports an exception that escaped from a handler, first through OnException without a
// connection, otherwise to the default log. A failure of the exception handler itself goes
// straight to the log, so it is not called again for its own error; if it raises here, the log is
// used as well.
void TjxoWSComponent_Base::HandlerFailed(TjxoWSEventKind aKind, std::exception_ptr aException) {
  std::string text = "Unknown exception";
  try {
    std::rethrow_exception(aException);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  if (aKind != ekException && OnException) {
    try {
      DoNotifyException(nullptr, text, aException);
      return;
    } catch (...) {
    }
  }
  jxo::plat::DefaultLog("event handler: " + text);
}

// Frees through FreeConnection, so servers and clients can postpone the real work. A connection
// already freed is left alone, which makes repeated calls harmless. Errors are swallowed because
// callers run it between deliveries or while another exception is on its way.
void TjxoWSComponent_Base::ReleaseConnection(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection || aConnection->Freed()) return;
  try {
    std::shared_ptr<TjxoSocketConnection_Base> c = aConnection;
    FreeConnection(c);
  } catch (...) {
  }
}

// -- notify operations

void TjxoWSComponent_Base::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  if (OnConnect) OnConnect(aConnection.get());
}

void TjxoWSComponent_Base::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(aConnection.get(), aCode);
}

void TjxoWSComponent_Base::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  // Without a handler the message is dropped, not held, so assigning OnMessage later does not
  // bring back earlier text.
  if (!OnMessage) return;
  if (QueueMessages()) {
    FQueueMessage.AddNotifyObject(aConnection, aText);
    return;
  }
  OnMessage(aConnection.get(), aText);
}

void TjxoWSComponent_Base::DoNotifyBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData) {
  if (!OnBinary) return;
  if (QueueMessages()) {
    // The list makes its own copy of the bytes, because aData belongs to the notification or the
    // connection and does not wait for the replay.
    FQueueBinary.AddNotifyObject(aConnection, aData);
    return;
  }
  OnBinary(aConnection.get(), aData);
}

void TjxoWSComponent_Base::DoNotifyFragmented(const TjxoWSConnectionPtr& aConnection,
                                              jxo::plat::MemoryStream& aData, TOpcode aOpCode,
                                              bool aContinuation) {
  if (!OnFragmented) return;
  if (QueueMessages()) {
    FQueueFragmented.AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  OnFragmented(aConnection.get(), aData, aOpCode, aContinuation);
}

void TjxoWSComponent_Base::DoNotifyError(const TjxoWSConnectionPtr& aConnection, const std::string& aError) {
  if (OnError) OnError(aConnection.get(), aError);
}

// Makes sure the handler gets a std::exception, if possible with a text. An exception that has a
// text is passed as it is; one without text, or of a type not derived from std::exception, is
// replaced by a copy that uses aError; a null pointer becomes a new exception made from aError. A
// thrown int with aError "read failed" thus arrives as jxo::plat::Exception with that text.
void TjxoWSComponent_Base::DoNotifyException(const TjxoWSConnectionPtr& aConnection, const std::string& aError,
                                             std::exception_ptr aException) {
  if (!OnException) return;
  std::exception_ptr e = aException;
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      if (std::string(x.what()).empty()) e = jxoCopyException(e, aError);
    } catch (...) {
      e = jxoCopyException(e, aError);
    }
  } else {
    e = std::make_exception_ptr(jxo::plat::Exception(aError));
  }
  // Rethrowing is the way to get a reference out of an exception_ptr. It is valid only during the
  // handler call, and an exception raised by the handler itself leaves this method.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    OnException(aConnection.get(), x);
  }
}

// -- deliveries by mode

void TjxoWSComponent_Base::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  // A connection with NotifyConnection cleared stays silent here, just as an internal one does.
  if (IsDestroying() || !aConnection || aConnection->IsInternal() || !aConnection->NotifyConnection) return;
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) return DoNotifyConnect(aConnection);
  Post(ekConnect, mode, nullptr, [&](TjxoWSObjectList& l) { return std::ref(l.AddNotifyObject(aConnection)); });
}

void TjxoWSComponent_Base::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  DeliverDisconnect(aConnection, true);
}

// Announces the disconnect and, with aFree, also releases the connection. When several objects
// hear the same disconnect, only one may pass true.
void TjxoWSComponent_Base::DeliverDisconnect(const TjxoWSConnectionPtr& aConnection, bool aFree) {
  if (IsDestroying() || !aConnection) return;
  // No event is due, but the connection still has to be released, so this cannot simply return as
  // the other events do.
  if (aConnection->IsInternal() || !aConnection->NotifyDisconnection) {
    if (aFree) ReleaseConnection(aConnection);
    return;
  }
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    try {
      DoNotifyDisconnect(aConnection, aConnection->CloseCode());
    } catch (...) {
      // The handler's exception is passed on, but the connection is released first so that it does
      // not leak.
      if (aFree) ReleaseConnection(aConnection);
      throw;
    }
    if (aFree) ReleaseConnection(aConnection);
    return;
  }
  Post(ekDisconnect, mode, nullptr, [&](TjxoWSObjectList& l) {
    // The close code is read now, on the posting thread, and the handler later gets this stored
    // value.
    TjxoWSNotifyObject& o = l.AddNotifyObject(aConnection, aConnection->CloseCode());
    o.FFreeConnection = aFree;
    return std::ref(o);
  });
}

// Unless the mode is neNoSync, the text is copied before this returns, so the connection may
// receive its next message while this one waits. The connection is given to Post, so the message
// counts against its backlog.
void TjxoWSComponent_Base::DoEventMessage(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) return DoNotifyMessage(aConnection, aConnection->MsgReceived);
  Post(ekMessage, mode, aConnection,
       [&](TjxoWSObjectList& l) { return std::ref(l.AddNotifyObject(aConnection, aConnection->MsgReceived)); });
}

void TjxoWSComponent_Base::DoEventBinary(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  const TwsNotifyEvent mode = NotifyEvents();
  jxo::plat::MemoryStream& data = aConnection->MsgBinaryReceived();
  if (mode == neNoSync) {
    // Receiving leaves the position wherever the last write ended. The posted path needs no rewind
    // of its own because CopyStream does it.
    data.SetPosition(0);
    return DoNotifyBinary(aConnection, data);
  }
  Post(ekBinary, mode, aConnection, [&](TjxoWSObjectList& l) { return std::ref(l.AddNotifyObject(aConnection, data)); });
}

void TjxoWSComponent_Base::DoEventFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData,
                                             TOpcode aOpCode, bool aContinuation) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) return DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
  Post(ekFragmented, mode, aConnection,
       [&](TjxoWSObjectList& l) { return std::ref(l.AddNotifyObject(aConnection, aData, aOpCode, aContinuation)); });
}

void TjxoWSComponent_Base::DoEventError(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) return DoNotifyError(aConnection, aConnection->MsgError);
  Post(ekError, mode, nullptr,
       [&](TjxoWSObjectList& l) { return std::ref(l.AddNotifyObject(aConnection, aConnection->MsgError)); });
}

void TjxoWSComponent_Base::DoEventException(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection || aConnection->IsInternal()) return;
  // Both paths pass MsgException along with the exception, so DoNotifyException has a text to fall
  // back on when the exception carries none.
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync)
    return DoNotifyException(aConnection, aConnection->MsgException, jxoCopyException(aConnection->RawException()));
  Post(ekException, mode, nullptr, [&](TjxoWSObjectList& l) {
    return std::ref(l.AddNotifyObject(aConnection, aConnection->MsgException, aConnection->RawException()));
  });
}

void TjxoWSComponent_Base::DoEventException(const std::string& aError, std::exception_ptr aException) {
  if (IsDestroying()) return;
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) return DoNotifyException(nullptr, aError, jxoCopyException(aException));
  Post(ekException, mode, nullptr,
       [&](TjxoWSObjectList& l) { return std::ref(l.AddNotifyObject(nullptr, aError, aException)); });
}

// Reports an error and then disconnects, also when no OnError handler is set. Without a connection
// the handler is called directly on the current thread, whatever the notify mode. Nothing raised
// in here reaches the caller.
void TjxoWSComponent_Base::DoError(const TjxoWSConnectionPtr& aConnection, const std::string& aError) {
  if (IsDestroying()) return;
  try {
    if (OnError) {
      if (aConnection) {
        // Stored first because DoEventError takes the text from the connection.
        aConnection->MsgError = aError;
        DoEventError(aConnection);
        aConnection->DisconnectOnError();
      } else {
        DoNotifyError(nullptr, aError);
      }
    } else if (aConnection) {
      aConnection->DisconnectOnError();
    }
  } catch (...) {
  }
}

// Works like DoError, but without a connection the report still follows the notify mode through
// the other DoEventException overload. With neither a handler nor a connection the exception is
// dropped.
void TjxoWSComponent_Base::DoException(const TjxoWSConnectionPtr& aConnection, const std::string& aError,
                                       std::exception_ptr aException) {
  if (IsDestroying()) return;
  try {
    if (OnException) {
      if (aConnection) {
        aConnection->MsgException = aError;
        aConnection->SetRawException(aException);
        DoEventException(aConnection);
        aConnection->DisconnectOnError();
      } else {
        DoEventException(aError, aException);
      }
    } else if (aConnection) {
      aConnection->DisconnectOnError();
    }
  } catch (...) {
  }
}

// -- held messages

void TjxoWSComponent_Base::SetQueueMessages(bool aValue) {
  // A call made while held messages are being replayed is ignored, for instance one from a handler
  // that the replay runs. It would otherwise start a second replay inside the first.
  if (FQueueProcessing.load()) return;
  FQueueMessages.store(aValue);
  if (!aValue) DoDeliverQueuedMessages();
}

// Replays held messages straight to the handlers, kind by kind, so arrival order is kept only
// within a kind: text A, binary B, text C come out as A, C, B. Each entry is taken from its list
// before its handler runs, so no list lock is held during the call.
void TjxoWSComponent_Base::DoDeliverQueuedMessages() {
  struct Processing {
    std::atomic<bool>& f;
    explicit Processing(std::atomic<bool>& a) : f(a) { f.store(true); }
    // The destructor clears the flag also when a handler raises; entries not yet taken then stay
    // held for a later replay.
    ~Processing() { f.store(false); }
  } processing(FQueueProcessing);
  while (auto o = FQueueMessage.TakeFirst())
    if (OnMessage) OnMessage(o->FConnection.get(), o->FText);
  while (auto o = FQueueBinary.TakeFirst())
    if (OnBinary) OnBinary(o->FConnection.get(), o->Stream());
  while (auto o = FQueueFragmented.TakeFirst())
    if (OnFragmented) OnFragmented(o->FConnection.get(), o->Stream(), TOpcode(o->FInt), o->FText1 == "1");
}

// Held messages never own their connection, hence false: the entries go and the connections stay
// open.
void TjxoWSComponent_Base::DoQueueClear() {
  FQueueMessage.DeleteAll(false);
  FQueueBinary.DeleteAll(false);
  FQueueFragmented.DeleteAll(false);
}

// ---------------------------------------------------------------------------
// Settings not built yet

namespace {
// Joins the names into one sentence: settings A and B end the text with "refused: A, B".
std::string UnbuiltText(const std::vector<std::string>& aSettings) {
  std::string text = "Not available in this build, so refused:";
  for (size_t i = 0; i < aSettings.size(); ++i) text += (i ? ", " : " ") + aSettings[i];
  return text;
}
}  // namespace

// The base class is initialised before the member, so the text is built from the list while it is
// still intact; only then is the list moved into Settings.
TjxoWSUnbuiltSettings::TjxoWSUnbuiltSettings(std::vector<std::string> aSettings)
    : TjxoWSException(UnbuiltText(aSettings)), Settings(std::move(aSettings)) {}

// Callers collect all refused settings first, so one exception names them together. An empty list
// passes without effect.
void jxoRefuseUnbuiltSettings(std::vector<std::string> aSettings) {
  if (!aSettings.empty()) throw TjxoWSUnbuiltSettings(std::move(aSettings));
}

// ---------------------------------------------------------------------------
// Option groups: each Assign copies every field of a source of its class.

JXO_ASSIGN_COPY(TjxoWSHeartBeat_Options)
JXO_ASSIGN_COPY(TjxoWSDrafts)
JXO_ASSIGN_COPY(TjxoWSSpecifications)
JXO_ASSIGN_COPY(TjxoWSConnections_Options)
JXO_ASSIGN_COPY(TjxoWSChannels_Options)
JXO_ASSIGN_COPY(TjxoWSConnectionsFree_Options)
JXO_ASSIGN_COPY(TjxoWSOptimization_Options)
JXO_ASSIGN_COPY(TjxoWSWatchDogMonitorServer_Options)
JXO_ASSIGN_COPY(TjxoWSWatchDogServer_Options)
JXO_ASSIGN_COPY(TjxoWSAuthentication_Options)
JXO_ASSIGN_COPY(TjxoWSAuthentication_Token)


// ---------------------------------------------------------------------------
// Sub-protocol and API objects

TjxoWSProtocol::~TjxoWSProtocol() { BeginDestroy(); }

void TjxoWSProtocol::AddProtocolDataItem(TjxoWSConnection* aConnection, const std::string& aID,
                                         TjxoQueueItemPtr aItem) {
  if (!aConnection || !aItem) return;
  // The ID must be set before the item is added, because GetProtocolDataItem finds it by that ID.
  aItem->SetID(aID);
  aConnection->ProtocolData().AddItem(std::move(aItem));
}

TjxoQueueItemPtr TjxoWSProtocol::GetProtocolDataItem(TjxoWSConnection* aConnection, const std::string& aID) {
  if (!aConnection) return nullptr;
  return aConnection->ProtocolData().GetItem(aID);
}

// Returns what the handler puts into handled, which stays false when no handler is assigned.
bool TjxoWSProtocol::DoRawMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  bool handled = false;
  if (OnRawMessage) OnRawMessage(aConnection.get(), aText, handled);
  return handled;
}

// Detaching through SetServer takes this object off the server's list, which would otherwise keep
// a dangling pointer.
TjxoWSProtocol_Server::~TjxoWSProtocol_Server() {
  BeginDestroy();
  SetServer(nullptr);
}

std::string TjxoWSProtocol_Server::DoHTTPRequest(const TjxoWSConnectionPtr& aConnection, const std::string& aPath,
                                                 const std::string& aBody) {
  (void)aConnection;
  (void)aPath;
  (void)aBody;
  return {};
}

void TjxoWSProtocol_Server::SetServer(TjxoWSComponent_Server* aValue) {
  // While a form loads or is designed, only the pointer is kept; Loaded does the registration once
  // loading has finished.
  if (IsLoading() || IsDesigning()) {
    FServer = aValue;
    return;
  }
  TjxoWSComponent_Server* old = FServer;
  if (old == aValue) return;
  // An object is attached to one server at most.
  if (old) old->DoUnRegisterProtocol(this);
  FServer = aValue;
  if (aValue) aValue->DoRegisterProtocol(this);
}

void TjxoWSProtocol_Server::Loaded() {
  TjxoWSProtocol::Loaded();
  if (FServer) FServer->DoRegisterProtocol(this);
}

// Clears only the pointer. The endpoint has already emptied its list when it calls this, so there
// is nothing left to unregister from.
void TjxoWSProtocol_Server::EndpointDestroyed(TjxoWSComponent* aEndpoint) {
  if (static_cast<TjxoWSComponent*>(FServer) == aEndpoint) FServer = nullptr;
}

// Follows the server's choice: with ConnectionsFree enabled the connection joins the server's list
// of postponed ones, otherwise it is freed at once.
void TjxoWSProtocol_Server::FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  if (FServer && FServer->Optimizations().ConnectionsFree.Enabled)
    FServer->FreeConnection(aConnection);
  else
    FreeBase(aConnection);
}

// On a server with RFC6455 switched off, an object of type msgText gets binary data as a text
// message. MsgReceived has to be filled first, since DoEventMessage reads the text from there.
void TjxoWSProtocol_Server::DoEventBinary(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection && MsgType == msgText && FServer && !FServer->Specifications().RFC6455) {
    aConnection->MsgReceived = aConnection->MsgBinaryReceived().ToBytes();
    DoEventMessage(aConnection);
    return;
  }
  TjxoWSProtocol::DoEventBinary(aConnection);
}

TjxoWSAPI::~TjxoWSAPI() { BeginDestroy(); }

// Unregistering keeps the client from routing further events to a destroyed object.
TjxoWSAPI_client::~TjxoWSAPI_client() {
  BeginDestroy();
  if (FClient) FClient->UnRegisterAPI(this);
}

// Outside raw mode the endpoint passes the connect event to the API alone, so the client's own
// DoNotifyConnect, which normally stops the watch dog, does not run. The same work is therefore
// done here.
void TjxoWSAPI_client::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  if (FClient && !RawMessages) {
    FClient->StopWatchDog();
    FClient->SetWatchDogAttempts(0);
  }
  TjxoWSAPI::DoEventConnect(aConnection);
}

// Stops the heartbeat of the lost connection and starts the watch dog again if attempts are left.
// Attempts 0 means no limit; with 3, the watch dog starts after 2 attempts used but not after 3.
void TjxoWSAPI_client::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  if (FClient && !RawMessages) {
    FClient->StopHeartBeatTimeout();
    FClient->StopHeartBeat();
    const int attempts = FClient->WatchDog().Attempts;
    if (attempts == 0 || FClient->WatchDogAttempts() < attempts) FClient->StartWatchDog();
  }
  TjxoWSAPI::DoEventDisconnect(aConnection);
}

void TjxoWSAPI_client::EndpointDestroyed(TjxoWSComponent* aEndpoint) {
  if (static_cast<TjxoWSComponent*>(FClient) == aEndpoint) FClient = nullptr;
}

// ---------------------------------------------------------------------------
// TjxoWSComponent

TjxoWSComponent::TjxoWSComponent(jxo::plat::Component* aOwner)
    : TjxoWSComponent_Base(aOwner), FExtensions(std::make_shared<TjxoWSExtensions>()) {}

TjxoWSComponent::~TjxoWSComponent() {
  BeginDestroy();
  ShutdownEndpoint();
}

// Runs once. Client and server destructors call it while their own parts still exist, and the base
// destructor's later call returns at once. Timers stop first because their events use this
// component.
void TjxoWSComponent::ShutdownEndpoint() {
  if (FShutdown) return;
  FShutdown = true;
  StopTimer(FHeartBeatTimer);
  StopTimer(FHeartBeatTimeoutTimer);
  StopTimer(FWatchDogTimer);
  std::vector<TjxoWSProtocol*> attached;
  std::vector<std::unique_ptr<TjxoWSProtocol>> owned;
  {
    std::lock_guard g(FProtocolLock);
    // Both lists are emptied under the lock, but the objects are told and destroyed after it is
    // released, since they may call back into this component.
    attached.swap(FProtocolObjectList);
    owned.swap(FOwnedProtocols);
  }
  for (TjxoWSProtocol* o : attached) {
    // Objects the component owns are destroyed below and need no notice; only those of the
    // application outlive it and must forget their pointer.
    const bool mine =
        std::any_of(owned.begin(), owned.end(), [o](const std::unique_ptr<TjxoWSProtocol>& p) { return p.get() == o; });
    if (!mine) o->EndpointDestroyed(this);
  }
  if (TjxoWSAPI* api = FAPI.exchange(nullptr)) api->EndpointDestroyed(this);
  owned.clear();
}

// Returns a copy, so callers can run handlers without the lock and an object may register or leave
// meanwhile. The pointers are not owned.
std::vector<TjxoWSProtocol*> TjxoWSComponent::ProtocolObjects() {
  std::lock_guard g(FProtocolLock);
  return FProtocolObjectList;
}

// Routed events wait in the lists of the protocol or API object that received them, so clearing
// only this component's own lists would miss them.
void TjxoWSComponent::DiscardPendingMessages() {
  TjxoWSComponent_Base::DiscardPendingMessages();
  for (TjxoWSProtocol* o : ProtocolObjects()) o->DiscardPendingMessages();
  if (TjxoWSAPI* api = FAPI.load()) api->DiscardPendingMessages();
}

// Compares without regard to case, against the whole name, each part of a comma-separated list,
// and each of these with the object's Guid in front. For Protocol "chat, news" and Guid "g1", both
// "NEWS" and "g1.news" match.
bool TjxoWSComponent::MatchProtocol(const std::string& aProtocol, const TjxoWSProtocol& aObject) {
  auto matches = [&](std::string_view name) {
    if (SameText(aProtocol, name)) return true;
    return !aObject.Guid.empty() && SameText(aProtocol, aObject.Guid + "." + std::string(name));
  };
  if (matches(aObject.Protocol)) return true;
  if (aObject.Protocol.find(',') == std::string::npos) return false;
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aObject.Protocol);
  // Items are trimmed, as the offered list has them.
  for (const std::string& n : names)
    if (matches(Trim(n))) return true;
  return false;
}

// Builds the offered list with the broker protocol in front, named once however many objects carry
// it. Other names get their Guid as prefix, and comma-separated names are split so that each part
// gets it: "chat,news" with Guid "g1" gives "g1.chat" and "g1.news".
std::string TjxoWSComponent::GetProtocols() {
  jxo::plat::StringList out;
  out.Delimiter = ',';
  out.StrictDelimiter = false;
  const std::vector<TjxoWSProtocol*> objects = ProtocolObjects();
  bool broker = false;
  for (TjxoWSProtocol* o : objects)
    if (o->Protocol == kBroker) broker = true;
  if (broker) out.Add(kBroker);
  for (TjxoWSProtocol* o : objects) {
    if (o->Protocol == kBroker) continue;
    const std::string prefix = o->Guid.empty() ? std::string() : o->Guid + ".";
    if (o->Protocol.find(',') != std::string::npos) {
      jxo::plat::StringList items;
      items.Delimiter = ',';
      items.StrictDelimiter = false;
      items.SetDelimitedText(o->Protocol);
      for (const std::string& n : items) out.Add(prefix + n);
    } else {
      out.Add(prefix + o->Protocol);
    }
  }
  return out.DelimitedText();
}

// Sets the notify mode before the object can be found in the list, so no event reaches it in the
// wrong mode. Registering the same object twice has no effect.
void TjxoWSComponent::DoRegisterProtocol(TjxoWSProtocol* aObject) {
  if (!aObject) return;
  aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard g(FProtocolLock);
  if (std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject) == FProtocolObjectList.end())
    FProtocolObjectList.push_back(aObject);
}

// Creates an object owned by this component for a name that no attached object has in exactly this
// spelling. The handlers are copied now, so one assigned to the component later does not reach the
// object.
void TjxoWSComponent::DoRegisterProtocol(const std::string& aProtocol) {
  std::lock_guard g(FProtocolLock);
  for (TjxoWSProtocol* o : FProtocolObjectList)
    if (o->Protocol == aProtocol) return;
  auto o = std::make_unique<TjxoWSProtocol>(this);
  o->Protocol = aProtocol;
  o->OnConnect = OnConnect;
  o->OnDisconnect = OnDisconnect;
  o->OnMessage = OnMessage;
  o->OnBinary = OnBinary;
  o->OnFragmented = OnFragmented;
  o->OnError = OnError;
  o->OnException = OnException;
  o->SetNotifyEvents(NotifyEvents());
  FProtocolObjectList.push_back(o.get());
  FOwnedProtocols.push_back(std::move(o));
}

// Only detaches; ownership does not change here.
void TjxoWSComponent::DoUnRegisterProtocol(TjxoWSProtocol* aObject) {
  std::lock_guard g(FProtocolLock);
  auto it = std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject);
  if (it != FProtocolObjectList.end()) FProtocolObjectList.erase(it);
}

void TjxoWSComponent::DoUnRegisterProtocol(const std::string& aProtocol) {
  // Declared outside the locked block, so the removed objects are destroyed after the lock is
  // released.
  std::vector<std::unique_ptr<TjxoWSProtocol>> doomed;
  {
    std::lock_guard g(FProtocolLock);
    // Runs from the back so that erasing does not shift entries still to be visited. The decrement
    // happens after the comparison: size 3 visits 2, 1, 0, and an empty list visits nothing
    // despite the unsigned index.
    for (size_t i = FProtocolObjectList.size(); i-- > 0;) {
      TjxoWSProtocol* o = FProtocolObjectList[i];
      if (o->Protocol != aProtocol) continue;
      FProtocolObjectList.erase(FProtocolObjectList.begin() + ptrdiff_t(i));
      // Objects the application owns are only detached.
      auto own = std::find_if(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                              [o](const std::unique_ptr<TjxoWSProtocol>& p) { return p.get() == o; });
      if (own != FOwnedProtocols.end()) {
        doomed.push_back(std::move(*own));
        FOwnedProtocols.erase(own);
      }
    }
  }
}

// There is one API slot; a new object replaces the former one, and null empties it.
void TjxoWSComponent::RegisterAPI(TjxoWSAPI* aObject) {
  if (aObject) aObject->SetNotifyEvents(NotifyEvents());
  FAPI.store(aObject);
}

// Clears the slot only if it still holds this object, so a late call cannot remove an API
// registered after it.
void TjxoWSComponent::UnRegisterAPI(TjxoWSAPI* aObject) {
  TjxoWSAPI* expected = aObject;
  FAPI.compare_exchange_strong(expected, nullptr);
}

std::vector<TjxoWSProtocol*> TjxoWSComponent::Matching(const std::string& aProtocol) {
  std::vector<TjxoWSProtocol*> out;
  std::lock_guard g(FProtocolLock);
  for (TjxoWSProtocol* o : FProtocolObjectList)
    if (MatchProtocol(aProtocol, *o)) out.push_back(o);
  return out;
}

// Picks the receivers of every event kind but disconnect. A connection with a protocol goes only
// to matching objects, and if none matches nobody hears the event. Without a protocol, the API
// gets it alone; in raw mode aOwn runs with the API as argument, and with no API it runs with
// null.
template <class Route, class Own>
void TjxoWSComponent::RouteEvent(const TjxoWSConnectionPtr& aConnection, Route&& aRoute, Own&& aOwn) {
  if (IsDestroying() || !aConnection) return;
  if (!aConnection->Protocol.empty()) {
    for (TjxoWSProtocol* o : Matching(aConnection->Protocol)) aRoute(o);
    return;
  }
  if (TjxoWSAPI* api = FAPI.load()) {
    if (!api->RawMessages)
      aRoute(api);
    else
      aOwn(api);
    return;
  }
  aOwn(nullptr);
}

namespace {
// Runs aFirst, then aThen also when aFirst raised; aFirst's exception is
// raised again after both.
template <class First, class Then>
void RunBoth(First&& aFirst, Then&& aThen) {
  std::exception_ptr failed;
  try {
    aFirst();
  } catch (...) {
    failed = std::current_exception();
  }
  // If aThen raises as well, its exception is the one that leaves and that of aFirst is lost.
  aThen();
  if (failed) std::rethrow_exception(failed);
}
}  // namespace

void TjxoWSComponent::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection) return;
  if (aConnection->Protocol.empty()) {
    if (TjxoWSAPI* api = FAPI.load()) {
      if (!api->RawMessages) return api->DoEventConnect(aConnection);
      // Raw mode: the endpoint's own event follows, also when the API raised.
      return RunBoth([&] { api->DoEventConnect(aConnection); },
                     [&] { TjxoWSComponent_Base::DoEventConnect(aConnection); });
    }
  }
  RouteEvent(
      aConnection, [&](TjxoWSComponent_Base* o) { o->DoEventConnect(aConnection); },
      [&](TjxoWSAPI*) { TjxoWSComponent_Base::DoEventConnect(aConnection); });
}

// Returns false when no object takes the disconnect, so that the caller delivers it and frees the
// connection. Exceptions are kept until the loop is over, because an early exit would skip the
// last target, the one that does the freeing.
bool TjxoWSComponent::RouteDisconnect(const TjxoWSConnectionPtr& aConnection) {
  std::vector<TjxoWSProtocol*> targets = Matching(aConnection->Protocol);
  // A protocol name that merely contains the broker name has no direct match, so it goes to the
  // first broker object.
  if (targets.empty() && Lower(aConnection->Protocol).find(kBroker) != std::string::npos) {
    std::vector<TjxoWSProtocol*> brokers = Matching(kBroker);
    if (!brokers.empty()) targets.push_back(brokers.front());
  }
  if (targets.empty()) return false;
  // Every matching object hears it; the last one frees the connection.
  std::exception_ptr failed;
  for (size_t i = 0; i < targets.size(); ++i) {
    try {
      if (i + 1 < targets.size())
        targets[i]->DoEventDisconnectOnly(aConnection);
      else
        targets[i]->DoEventDisconnect(aConnection);
    } catch (...) {
      // Only the first failure is raised again; later ones are dropped.
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return true;
}

// Does not use RouteEvent: an event without a receiver can be dropped there, but a disconnect must
// reach one that releases the connection. With a protocol that nobody serves, the endpoint itself
// takes that part.
void TjxoWSComponent::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection) return;
  if (!aConnection->Protocol.empty()) {
    if (!RouteDisconnect(aConnection)) TjxoWSComponent_Base::DoEventDisconnect(aConnection);
    return;
  }
  if (TjxoWSAPI* api = FAPI.load()) {
    if (!api->RawMessages) return api->DoEventDisconnect(aConnection);
    // Both hear it; only the endpoint's own path frees the connection.
    return RunBoth([&] { api->DoEventDisconnectOnly(aConnection); },
                   [&] { TjxoWSComponent_Base::DoEventDisconnect(aConnection); });
  }
  TjxoWSComponent_Base::DoEventDisconnect(aConnection);
}

// In raw mode the API sees the text first, through DoRawMessage, and the endpoint's own message
// event follows.
void TjxoWSComponent::DoEventMessage(const TjxoWSConnectionPtr& aConnection) {
  RouteEvent(
      aConnection, [&](TjxoWSComponent_Base* o) { o->DoEventMessage(aConnection); },
      [&](TjxoWSAPI* api) {
        if (api) api->DoRawMessage(aConnection, aConnection->MsgReceived);
        TjxoWSComponent_Base::DoEventMessage(aConnection);
      });
}

void TjxoWSComponent::DoEventBinary(const TjxoWSConnectionPtr& aConnection) {
  RouteEvent(
      aConnection, [&](TjxoWSComponent_Base* o) { o->DoEventBinary(aConnection); },
      [&](TjxoWSAPI*) { TjxoWSComponent_Base::DoEventBinary(aConnection); });
}

void TjxoWSComponent::DoEventFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData,
                                        TOpcode aOpCode, bool aContinuation) {
  RouteEvent(
      aConnection,
      [&](TjxoWSComponent_Base* o) {
        // Each receiver may read the stream to its end, so it is rewound for every one; otherwise
        // a second matching object would find no data.
        aData.SetPosition(0);
        o->DoEventFragmented(aConnection, aData, aOpCode, aContinuation);
      },
      [&](TjxoWSAPI*) { TjxoWSComponent_Base::DoEventFragmented(aConnection, aData, aOpCode, aContinuation); });
}

void TjxoWSComponent::DoEventError(const TjxoWSConnectionPtr& aConnection) {
  RouteEvent(
      aConnection, [&](TjxoWSComponent_Base* o) { o->DoEventError(aConnection); },
      [&](TjxoWSAPI*) { TjxoWSComponent_Base::DoEventError(aConnection); });
}

void TjxoWSComponent::DoEventException(const TjxoWSConnectionPtr& aConnection) {
  RouteEvent(
      aConnection, [&](TjxoWSComponent_Base* o) { o->DoEventException(aConnection); },
      [&](TjxoWSAPI*) { TjxoWSComponent_Base::DoEventException(aConnection); });
}

// -- timers

void TjxoWSComponent::StartTimer(std::unique_ptr<TjxoTimer>& aTimer, const char* aName, int aIntervalMs,
                                 TjxoTimer::TOnTimer aOnTimer, TjxoTimer::TjxoTimerOnException aOnException) {
  // Held from the test to the creation, so two threads cannot both make a timer. A timer that
  // exists is left as it is, so a changed interval takes effect only after a stop and a new start.
  std::lock_guard g(FTimerLock);
  // A timer runs from its creation, so one is made only for a real interval.
  if (aTimer || aIntervalMs <= 0 || IsDestroying()) return;
  aTimer = std::make_unique<TjxoTimer>(aIntervalMs, NotifyEvents(), std::move(aOnTimer), aName);
  aTimer->SetOnException(std::move(aOnException));
}

void TjxoWSComponent::StopTimer(std::unique_ptr<TjxoTimer>& aTimer) {
  std::unique_ptr<TjxoTimer> timer;
  {
    std::lock_guard g(FTimerLock);
    // The member is null from here on, so the Running checks report false and a new timer can be
    // started even before the old one is gone.
    timer = std::move(aTimer);
  }
  // Freed outside the lock: the timer's own event may be the caller.
  jxoFreeTimer(timer);
}

void TjxoWSComponent::StartHeartBeat() {
  if (!FHeartBeat.Enabled) return;
  // Interval counts in units of TimerUnitMs: with 1000 there, an interval of 30 gives 30000 ms.
  StartTimer(
      FHeartBeatTimer, "HeartBeat", FHeartBeat.Interval * TimerUnitMs, [this](TjxoTimer* t) { OnHeartBeatEvent(t); },
      [this](TjxoTimer* t, const std::exception& e) { OnHeartBeatExceptionEvent(t, e); });
}

void TjxoWSComponent::StopHeartBeat() { StopTimer(FHeartBeatTimer); }

void TjxoWSComponent::StartHeartBeatTimeout() {
  // A timeout below 1 means that unanswered pings are not watched at all.
  if (FHeartBeat.Timeout < 1) return;
  StartTimer(
      FHeartBeatTimeoutTimer, "HeartBeatTimeout", FHeartBeat.Timeout * TimerUnitMs,
      [this](TjxoTimer* t) { OnHeartBeatTimeoutEvent(t); },
      [this](TjxoTimer* t, const std::exception& e) { OnHeartBeatTimeoutExceptionEvent(t, e); });
}

void TjxoWSComponent::StopHeartBeatTimeout() { StopTimer(FHeartBeatTimeoutTimer); }

void TjxoWSComponent::StartWatchDog() {
  TjxoTCPWatchDog_Options& w = GetWatchDog();
  if (!w.Enabled) return;
  StartTimer(
      FWatchDogTimer, "WatchDog", w.Interval * TimerUnitMs, [this](TjxoTimer* t) { OnWatchDogEvent(t); },
      [this](TjxoTimer* t, const std::exception& e) { OnWatchDogExceptionEvent(t, e); });
}

void TjxoWSComponent::StopWatchDog() { StopTimer(FWatchDogTimer); }

// Counts ticks against the allowed attempts; a limit below 1 means no limit and no counting.
void TjxoWSComponent::OnWatchDogEvent(TjxoTimer* Sender) {
  (void)Sender;
  const int attempts = GetWatchDog().Attempts;
  if (attempts < 1) return;
  // fetch_add returns the old value, so 1 is added again for the comparison. With 3 attempts the
  // ticks give 1, 2, 3, and the third stops the timer.
  if (FWatchDogAttempts.fetch_add(1) + 1 >= attempts) StopWatchDog();
}

// Decides whether a connection has gone without a pong for too long. A last pong less than T away
// from the last ping, on either side, counts as an answer and clears FirstPing. Otherwise the
// elapsed time is measured from the last ping or the first one, depending on which of interval and
// timeout is longer.
bool TjxoWSComponent::HeartBeatExpired(TjxoWSConnection& aConnection) {
  const int T = FHeartBeat.Timeout, I = FHeartBeat.Interval;
  // Whole heartbeat seconds between two stamps (TimerUnitMs shortens them in tests).
  const double unitDays = double(TimerUnitMs) / 86400000.0;
  // The stamps are in days, so the difference is divided by the length of one unit in days. The
  // result is cut to whole units: 19.9 counts as 19 and does not yet reach a timeout of 20.
  auto seconds = [unitDays](TDateTime a, TDateTime b) { return int64_t(std::floor(std::fabs(a - b) / unitDays)); };
  const TDateTime lastPing = aConnection.LastPing.load(), lastPong = aConnection.LastPong.load();
  const TDateTime firstPing = aConnection.FirstPing.load();
  if (lastPing == 0) return false;  // never pinged yet
  if (seconds(lastPong, lastPing) < T) {
    aConnection.FirstPing = 0;
    return false;
  }
  const TDateTime now = jxoNow();
  // With an interval of 60 and a timeout of 20, a ping sent at second 120 and not answered expires
  // at second 140, before the next ping moves the stamp.
  if (I >= T && seconds(now, lastPing) >= T) return true;
  // With an interval of 10 and a timeout of 30, pings keep renewing LastPing, so the time since
  // the last one would never reach 30. The wait is therefore measured from FirstPing.
  return T >= I && firstPing != 0 && seconds(now, firstPing) >= T;
}

bool TjxoWSComponent::HeartBeatRunning() {
  std::lock_guard g(FTimerLock);
  return FHeartBeatTimer != nullptr;
}

bool TjxoWSComponent::HeartBeatTimeoutRunning() {
  std::lock_guard g(FTimerLock);
  return FHeartBeatTimeoutTimer != nullptr;
}

bool TjxoWSComponent::WatchDogRunning() {
  std::lock_guard g(FTimerLock);
  return FWatchDogTimer != nullptr;
}

// StartTimer hands over the mode only when it creates a timer, so those already running have to be
// told here.
void TjxoWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
  TjxoWSComponent_Base::SetNotifyEvents(aValue);
  std::lock_guard g(FTimerLock);
  for (TjxoTimer* t : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()})
    if (t) t->SetNotifyEvents(aValue);
}

void TjxoWSComponent::DoWriteQueuedData(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection) aConnection->DoWriteQueuedData();
}

void TjxoWSComponent::DoNotifyHandshake(const TjxoWSConnectionPtr& aConnection, jxo::plat::StringList& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection.get(), aHeaders);
}

// Waits for the handler in every mode, unlike the other events: the handler gets the response
// headers by reference and its changes must be in place when this returns.
void TjxoWSComponent::DoEventHandshake(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection) return;
  if (NotifyEvents() == neNoSync) return DoNotifyHandshake(aConnection, aConnection->HeadersResponse());
  // The connection travels with its own call: no list shared between threads.
  SynchronizeGuarded([this, &aConnection] { DoNotifyHandshake(aConnection, aConnection->HeadersResponse()); });
}

// ---------------------------------------------------------------------------
// TjxoWSComponent_Server

TjxoWSComponent_Server::TjxoWSComponent_Server(jxo::plat::Component* aOwner) : TjxoWSComponent(aOwner) {
  Extensions().SetMode(appServer);
}

void TjxoWSComponent_Server::OnHeartBeatExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  (void)Sender;
  // A new exception is made from the text, because make_exception_ptr(E) would copy only the
  // std::exception part and lose the message.
  DoEventException(E.what(), std::make_exception_ptr(jxo::plat::Exception(E.what())));
}

void TjxoWSComponent_Server::OnHeartBeatTimeoutExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  OnHeartBeatExceptionEvent(Sender, E);
}

void TjxoWSComponent_Server::OnWatchDogExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  OnHeartBeatExceptionEvent(Sender, E);
}

// Sends either the text or, when aMessage is null, the stream, which must then not be null. False
// means that the connection was skipped or the write failed; a failure is also reported through
// DoError, which disconnects.
bool TjxoWSComponent_Server::WriteToConnection(const TjxoWSConnectionPtr& aConnection, const std::string* aMessage,
                                               jxo::plat::Stream* aStream, int aSize, TwsStreaming aStreaming) {
  if (!aConnection || !aConnection->Enabled || aConnection->Disconnected()) return false;
  try {
    if (aMessage)
      aConnection->WriteData(*aMessage);
    else
      aConnection->WriteData(*aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
    return false;
  }
}

// Answers a request from the matching server protocol objects and joins their replies in order of
// registration. The target "/jxo/protocol/chat/a/b" becomes "chat/a/b", which gives the name
// "chat" and the path "a/b". aMatched tells an empty reply from a request that nobody took.
std::string TjxoWSComponent_Server::DoProtocolHTTPRequests(const TjxoWSConnectionPtr& aConnection,
                                                           std::string_view aTarget, const std::string& aBody,
                                                           bool& aMatched) {
  aMatched = false;
  std::string target = jxoTrimText(aTarget);
  // The prefix is 14 characters long, slashes included; the two must change together.
  for (size_t p; (p = target.find("/jxo/protocol/")) != std::string::npos;) target.erase(p, 14);
  const auto parts = jxoSplitText(target, '/');
  const std::string& name = parts.front();
  // A target that still begins with a slash has an empty first part and is treated as no match.
  if (name.empty()) return {};
  std::string path, reply;
  // Puts the slash before every part but the first of the path, so a target with only a name gives
  // an empty path.
  for (size_t i = 1; i < parts.size(); ++i) path += (i > 1 ? "/" : "") + parts[i];
  // The body is read once and handed to every matching object.
  for (TjxoWSProtocol* o : ProtocolObjects()) {
    auto* server = dynamic_cast<TjxoWSProtocol_Server*>(o);
    if (!server || !MatchProtocol(name, *o)) continue;
    aMatched = true;
    reply += server->DoHTTPRequest(aConnection, path, aBody);
  }
  return reply;
}

void TjxoWSComponent_Server::OnHeartBeatEvent(TjxoTimer* Sender) {
  (void)Sender;
  if (IsDestroying()) return;
  // The ping goes out before the timeout watch begins. This runs on every heartbeat, but a timeout
  // timer already running is kept.
  DoPing({});
  StartHeartBeatTimeout();
}

// Starts the server again if it is not active, otherwise runs the monitor if that is enabled. The
// check may wait in the main queue, so it tests for destruction once more when it runs, while the
// tick is counted without waiting for it.
void TjxoWSComponent_Server::OnWatchDogEvent(TjxoTimer* Sender) {
  if (IsDestroying()) return;
  auto check = [this] {
    if (IsDestroying()) return;
    if (!GetActive())
      Start();
    else if (WatchDog().Monitor().Enabled)
      DoWatchDogMonitor();
  };
  if (NotifyEvents() == neNoSync)
    check();
  else
    jxoQueueInMainThread(this, check);
  TjxoWSComponent::OnWatchDogEvent(Sender);
}

// The timer and the list of postponed connections belong to this class, so they must be dealt with
// here, before its members go.
TjxoWSComponent_Server::~TjxoWSComponent_Server() {
  BeginDestroy();
  ShutdownServer();
  ShutdownEndpoint();
}

void TjxoWSComponent_Server::ShutdownServer() { StopConnectionsFree(); }

// Creates the list on first use. Cache size and group level are read only at that moment, so
// changing the options later does not affect a list that already exists.
TjxoCacheQueueListConnections& TjxoWSComponent_Server::Connections() {
  std::lock_guard g(FListsLock);
  if (!FConnections) {
    FConnections = std::make_unique<TjxoCacheQueueListConnections>();
    FConnections->SetCacheSize(FOptimizations.Connections.CacheSize);
    FConnections->SetGroupLevel(FOptimizations.Connections.GroupLevel);
  }
  return *FConnections;
}

TjxoQueueListChannels& TjxoWSComponent_Server::Channels() {
  std::lock_guard g(FListsLock);
  if (!FChannels) FChannels = std::make_unique<TjxoQueueListChannels>();
  return *FChannels;
}

void TjxoWSComponent_Server::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection) return;
  // Added before the event is passed on, so a connect handler already finds the connection in the
  // list.
  if (FOptimizations.Connections.Enabled)
    Connections().AddItem(std::make_shared<TjxoQueueItemConnection>(aConnection));
  TjxoWSComponent::DoEventConnect(aConnection);
}

void TjxoWSComponent_Server::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  if (IsDestroying() || !aConnection) return;
  // The lists are cleaned by this ID before the event is routed, because routing may end with the
  // connection being freed.
  const std::string guid = aConnection->Guid();
  if (FOptimizations.Channels.Enabled) Channels().DeleteItem(guid);
  if (FOptimizations.Connections.Enabled) Connections().DeleteItem(guid);
  TjxoWSComponent::DoEventDisconnect(aConnection);
}

// Leaves the caller's pointer empty in the postponed case. With ConnectionsFree enabled the
// connection only joins a list, and the timer event frees the collected ones together.
void TjxoWSComponent_Server::FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  if (!aConnection) return;
  if (FOptimizations.ConnectionsFree.Enabled) {
    std::lock_guard g(FConnectionsFreeLock);
    FConnectionsFree.push_back(std::move(aConnection));
    aConnection.reset();
    return;
  }
  FreeBase(aConnection);
}

void TjxoWSComponent_Server::StartConnectionsFree() {
  if (!FOptimizations.ConnectionsFree.Enabled) return;
  StartTimer(
      FConnectionsFreeTimer, "ConnectionsFree", FOptimizations.ConnectionsFree.Interval * TimerUnitMs,
      [this](TjxoTimer* t) { OnConnectionsFreeEvent(t); },
      [this](TjxoTimer* t, const std::exception& e) { OnConnectionsFreeExceptionEvent(t, e); });
}

// The timer stops first, then one last pass frees what was collected since its last tick. That
// pass runs also when no timer was ever started.
void TjxoWSComponent_Server::StopConnectionsFree() {
  StopTimer(FConnectionsFreeTimer);
  OnConnectionsFreeEvent(nullptr);
}

void TjxoWSComponent_Server::OnConnectionsFreeEvent(TjxoTimer* Sender) {
  (void)Sender;
  std::vector<std::shared_ptr<TjxoSocketConnection_Base>> items;
  {
    std::lock_guard g(FConnectionsFreeLock);
    // Swapped out under the lock so that other threads can go on adding connections while these
    // are being freed.
    items.swap(FConnectionsFree);
  }
  // Connections are counted: one still used by a queued delivery or its
  // thread lives on until that reference goes.
  for (auto& c : items) FreeBase(c);
#if defined(__GLIBC__)
  // What they held stays in the allocator's per-thread pools, which do not
  // shrink by themselves: a server that once saw many connections would keep
  // its peak size for good.
  if (!items.empty()) malloc_trim(0);
#endif
}

void TjxoWSComponent_Server::OnConnectionsFreeExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  (void)Sender;
  DoEventException(E.what(), std::make_exception_ptr(jxo::plat::Exception(E.what())));
}

bool TjxoWSComponent_Server::ConnectionsFreeRunning() {
  std::lock_guard g(FTimerLock);
  return FConnectionsFreeTimer != nullptr;
}

size_t TjxoWSComponent_Server::ConnectionsFreeCount() {
  std::lock_guard g(FConnectionsFreeLock);
  return FConnectionsFree.size();
}

// Called directly on the current thread; without a handler the answer is to refuse.
bool TjxoWSComponent_Server::DoUnknownProtocol(const TjxoWSConnectionPtr& aConnection) {
  bool accept = false;
  if (OnUnknownProtocol) OnUnknownProtocol(aConnection.get(), accept);
  return accept;
}

// Returns false when no API is registered, otherwise what the API answers. The body is read into
// memory as a whole before the API sees it.
bool TjxoWSComponent_Server::DoHTTPAPIRequest(const std::string& aMethod, const std::string& aDocument,
                                              const std::string& aQueryParams, jxo::plat::Stream& aStream,
                                              std::string& aResponse) {
  TjxoWSAPI* api = API();
  if (!api) return false;
  TjxoWSAPIHTTPRequest request{aMethod, aDocument, aQueryParams, aStream.ToBytes()};
  return api->DoHTTPRequest(request, aResponse);
}

// Goes through SetServer so that the object's own pointer and the server's list stay in step, and
// a former server is left first.
void TjxoWSComponent_Server::RegisterProtocol(TjxoWSProtocol_Server* aObject) {
  if (aObject) aObject->SetServer(this);
}

void TjxoWSComponent_Server::UnRegisterProtocol(TjxoWSProtocol_Server* aObject) {
  if (aObject) aObject->SetServer(nullptr);
}

// ---------------------------------------------------------------------------
// Clients

TjxoWSComponent_Client::TjxoWSComponent_Client(jxo::plat::Component* aOwner) : TjxoWSComponent(aOwner) {
  Extensions().SetMode(appClient);
  // Follows the same rule as SetNotifyEvents: connections are parked only in neNoSync mode.
  FFreeConnectionOnDestroy.store(NotifyEvents() == neNoSync);
}

TjxoWSComponent_Client::~TjxoWSComponent_Client() {
  BeginDestroy();
  ShutdownEndpoint();
  std::lock_guard g(FDelayedLock);
  // Releases the connection still parked by FreeConnection, since no later one will push it out.
  FreeBase(FDelayedFreeConnection);
}

void TjxoWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) {
  TjxoWSComponent::SetNotifyEvents(aValue);
  FFreeConnectionOnDestroy.store(aValue == neNoSync);
}

// In neNoSync mode the disconnect event runs on the thread that raised it, so the connection is
// parked in a single slot instead of being freed here. Example: A goes into the slot; when B
// comes, A is freed and B is parked; the destructor frees B. In the other modes the connection is
// freed at once.
void TjxoWSComponent_Client::FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  if (!aConnection) return;
  if (!FFreeConnectionOnDestroy.load()) return FreeBase(aConnection);
  std::shared_ptr<TjxoSocketConnection_Base> previous;
  {
    std::lock_guard g(FDelayedLock);
    previous = std::move(FDelayedFreeConnection);
    FDelayedFreeConnection = std::move(aConnection);
    aConnection.reset();
  }
  // Freed after the lock is released, so another thread can park its connection meanwhile.
  FreeBase(previous);
}

void TjxoWSComponent_Client::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  StopWatchDog();
  TjxoWSComponent::DoNotifyConnect(aConnection);
  // Reset only after the handler has run, so the handler can still read how many attempts were
  // needed.
  SetWatchDogAttempts(0);
}

// Accepts only client APIs; anything else, null included, raises an exception that names the class
// or "nil". A URL supplied by the API replaces the client's own, while an empty one leaves it
// unchanged.
void TjxoWSComponent_Client::RegisterAPI(TjxoWSAPI* aObject) {
  auto* api = dynamic_cast<TjxoWSAPI_client*>(aObject);
  if (!api)
    throw jxo::plat::Exception("Error API: " +
                               (aObject ? jxo::plat::ClassNameOf(typeid(*aObject)) : std::string("nil")) +
                               " not supported.");
  // Set before the API is stored in the slot, so it knows its client when the first event arrives.
  // If this object is not a TjxoWSComponent_WSClient, the cast gives null.
  api->SetClient(dynamic_cast<TjxoWSComponent_WSClient*>(this));
  TjxoWSComponent::RegisterAPI(api);
  const std::string url = api->GetURL();
  if (!url.empty()) SetURL(url);
}

void TjxoWSComponent_Client::UnRegisterAPI(TjxoWSAPI* aObject) {
  auto* api = dynamic_cast<TjxoWSAPI_client*>(aObject);
  if (!api)
    throw jxo::plat::Exception("Error API: " +
                               (aObject ? jxo::plat::ClassNameOf(typeid(*aObject)) : std::string("nil")) +
                               " not supported.");
  api->SetClient(nullptr);
  TjxoWSComponent::UnRegisterAPI(api);
}

// Acts only on a change from inactive to active; other calls return at once. The connect hook runs
// only if the registered API names this very client as its own.
void TjxoWSComponent_WSClient::SetActive(bool aValue) {
  if (!aValue || GetActive()) return;
  auto* api = dynamic_cast<TjxoWSAPI_client*>(API());
  if (api && api->Client() == this) api->DoConnectHook();
}
