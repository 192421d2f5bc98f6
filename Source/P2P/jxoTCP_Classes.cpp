/*
 * Carries connect, disconnect, text, binary and exception events from connections to the
 * component's On... handlers. With neNoSync a DoEvent method calls its DoNotify method at once on
 * the calling thread. Otherwise it stores a snapshot in the list of that kind and posts a Drain to
 * the main thread, which takes entries in order and hands them to Fire. While message queueing is
 * on, text and binary stop in a second pair of lists until it is turned off. Once destruction has
 * begun, new events are dropped and drains end early.
 */
#include "jxoTCP_Classes.h"

#include <stdexcept>

#include "jxoWebSocket_Helpers.h"

namespace {

// Puts the source's position back afterwards, so its owner can go on reading where it was, and
// leaves the copy at 0 for its first reader.
void CopyStream(jxo::plat::Stream& aFrom, jxo::plat::MemoryStream& aTo) {
  int64_t pos = aFrom.Position();
  aFrom.SetPosition(0);
  aTo.CopyFrom(aFrom, 0);
  aFrom.SetPosition(pos);
  aTo.SetPosition(0);
}

// Gives an empty string for a null pointer, for an exception not derived from std::exception and
// for a blank message; DoNotifyException treats these three alike.
std::string Message(std::exception_ptr E) {
  try {
    if (E) std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- notify objects

jxo::plat::MemoryStream& TjxoTCPNotifyObject::Stream() {
  // Made on first use, so events without binary data allocate no stream. The reference lives only
  // as long as this object.
  if (!FStream) FStream = std::make_unique<jxo::plat::MemoryStream>();
  return *FStream;
}

void TjxoTCPObjectList::Add(std::unique_ptr<TjxoTCPNotifyObject> aObject) {
  std::lock_guard g(FLock);
  FItems.push_back(std::move(aObject));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  Add(std::move(o));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, const std::string& aText) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  o->FText = aText;
  Add(std::move(o));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, int aInt) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  o->FInt = aInt;
  Add(std::move(o));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, jxo::plat::Stream& aStream) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  CopyStream(aStream, o->Stream());
  Add(std::move(o));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                                        const std::string& aText1) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  o->FText = aText;
  o->FText1 = aText1;
  Add(std::move(o));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, jxo::plat::Stream& aStream,
                                        int aInt, bool aFlag) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  CopyStream(aStream, o->Stream());
  o->FInt = aInt;
  // The flag travels as text in FText1: true becomes "1", false "0".
  o->FText1.assign(1, aFlag ? '1' : '0');
  Add(std::move(o));
}

void TjxoTCPObjectList::AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                                        std::exception_ptr aException) {
  auto o = std::make_unique<TjxoTCPNotifyObject>();
  o->FConnection = aConnection;
  o->FText = aText;
  o->FRawException = aException;
  Add(std::move(o));
}

// With aFreeConnections each connection not yet marked is flagged as freed. The destructor asks
// for this because the dropped disconnect events can no longer reach FreeConnection; DoQueueClear
// does not, as dropping a message says nothing about its connection.
void TjxoTCPObjectList::DeleteAll(bool aFreeConnections) {
  std::lock_guard g(FLock);
  while (!FItems.empty()) {
    auto o = std::move(FItems.front());
    FItems.pop_front();
    if (aFreeConnections && o->FConnection && !o->FConnection->Freed()) o->FConnection->SetFreed(true);
  }
}

size_t TjxoTCPObjectList::Count() {
  std::lock_guard g(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- component

TjxoTCPComponent::TjxoTCPComponent(jxo::plat::Component* aOwner) : TjxoTCPComponent_Base(aOwner) {}

TjxoTCPComponent::~TjxoTCPComponent() {
  // This must come first: it stops drains and cancels waiting posts before the disconnect list is
  // emptied and the members go away.
  BeginDestroy();
  FNotifyDisconnect.DeleteAll(true);
}

void TjxoTCPComponent::BeginDestroy() {
  FDestroying.store(true);
  // Posts that still wait for the main thread must not reach a freed component.
  jxoCancelInMainThread(this);
}

TjxoTCPObjectList& TjxoTCPComponent::List(Kind aKind) {
  switch (aKind) {
    case kConnect:
      return FNotifyConnect;
    case kDisconnect:
      return FNotifyDisconnect;
    case kMessage:
      return FNotifyMessage;
    case kBinary:
      return FNotifyBinary;
    default:
      return FNotifyException;
  }
}

// Callers have already handled neNoSync and have released the list's FLock, which Drain needs on
// the main thread. Each event posts its own Drain, but one Drain empties the whole list, so a
// later one may find nothing to do.
void TjxoTCPComponent::Post(Kind aKind) {
  if (NotifyEvents() == neSynchronous)
    jxoSynchronizeInMainThread(this, [this, aKind] { Drain(aKind); });
  else
    jxoQueueInMainThread(this, [this, aKind] { Drain(aKind); });
}

void TjxoTCPComponent::Fire(Kind aKind, TjxoTCPNotifyObject& o) {
  switch (aKind) {
    case kConnect:
      DoNotifyConnect(o.FConnection);
      break;
    case kDisconnect: {
      // The handler runs before FreeConnection so that it still sees the connection; the Freed
      // test then skips one that was released in the meantime.
      DoNotifyDisconnect(o.FConnection);
      try {
        if (o.FConnection && !o.FConnection->Freed()) {
          std::shared_ptr<TjxoSocketConnection_Base> c = o.FConnection;
          FreeConnection(c);
        }
      } catch (...) {
      }
      break;
    }
    case kMessage:
      DoNotifyMessage(o.FConnection, o.FText);
      break;
    case kBinary:
      DoNotifyBinary(o.FConnection, o.Stream());
      break;
    case kException:
      DoNotifyException(o.FConnection, o.FText, o.FRawException);
      break;
  }
}

void TjxoTCPComponent::Drain(Kind aKind) {
  if (Destroying()) return;
  TjxoTCPObjectList& list = List(aKind);
  // Held while handlers run, so other threads adding this kind of event wait. A handler raising
  // the same kind takes it again on the same thread, which requires FLock to be recursive.
  std::lock_guard g(list.FLock);
  // A handler that raises an event of the same kind queues it behind this drain.
  if (list.FAsync) return;
  list.FAsync = true;
  while (!list.FItems.empty() && !Destroying()) {
    // The entry leaves the list before its handler runs, so nested additions cannot disturb it.
    // With A and B waiting, a handler of A that raises C appends it, and this loop delivers B,
    // then C.
    auto o = std::move(list.FItems.front());
    list.FItems.pop_front();
    try {
      Fire(aKind, *o);
    } catch (...) {
      // A handler's failure must not stall the events behind it.
    }
  }
  // Reached even after a handler fails, since the loop swallows exceptions; a flag left set would
  // block every later drain of this kind.
  list.FAsync = false;
}

void TjxoTCPComponent::DoEventConnect(const TjxoTCPConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  if (NotifyEvents() == neNoSync) return DoNotifyConnect(aConnection);
  FNotifyConnect.AddNotifyObject(aConnection);
  Post(kConnect);
}

void TjxoTCPComponent::DoEventDisconnect(const TjxoTCPConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  if (NotifyEvents() == neNoSync) {
    DoNotifyDisconnect(aConnection);
    std::shared_ptr<TjxoSocketConnection_Base> c = aConnection;
    FreeConnection(c);
    return;
  }
  FNotifyDisconnect.AddNotifyObject(aConnection);
  Post(kDisconnect);
}

void TjxoTCPComponent::DoEventMessage(const TjxoTCPConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  if (NotifyEvents() == neNoSync) return DoNotifyMessage(aConnection, aConnection->MsgReceived);
  // The text is copied now because the handler may run after the connection has replaced
  // MsgReceived.
  FNotifyMessage.AddNotifyObject(aConnection, aConnection->MsgReceived);
  Post(kMessage);
}

void TjxoTCPComponent::DoEventBinary(const TjxoTCPConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  auto& stream = aConnection->MsgBinaryReceived();
  if (NotifyEvents() == neNoSync) {
    // Here the handler gets the connection's own stream, so it is rewound by hand; on the queued
    // path CopyStream does that for the copy.
    stream.SetPosition(0);
    return DoNotifyBinary(aConnection, stream);
  }
  FNotifyBinary.AddNotifyObject(aConnection, stream);
  Post(kBinary);
}

void TjxoTCPComponent::DoEventException(const TjxoTCPConnectionPtr& aConnection) {
  if (Destroying() || !aConnection) return;
  if (NotifyEvents() == neNoSync)
    return DoNotifyException(aConnection, aConnection->MsgException, aConnection->RawException());
  FNotifyException.AddNotifyObject(aConnection, aConnection->MsgException, aConnection->RawException());
  Post(kException);
}

// For errors that belong to no connection: the handler receives a null connection pointer.
void TjxoTCPComponent::DoEventException(const std::string& aText, std::exception_ptr aException) {
  if (Destroying()) return;
  if (NotifyEvents() == neNoSync) return DoNotifyException(nullptr, aText, aException);
  FNotifyException.AddNotifyObject(nullptr, aText, aException);
  Post(kException);
}

void TjxoTCPComponent::DoNotifyConnect(const TjxoTCPConnectionPtr& aConnection) {
  if (OnConnect) OnConnect(aConnection.get());
}

void TjxoTCPComponent::DoNotifyDisconnect(const TjxoTCPConnectionPtr& aConnection) {
  if (OnDisconnect) OnDisconnect(aConnection.get());
}

void TjxoTCPComponent::DoNotifyMessage(const TjxoTCPConnectionPtr& aConnection, const std::string& aText) {
  // Queueing is decided at delivery, not when the event was raised, and applies in the neNoSync
  // mode too.
  if (QueueMessages()) return FQueueMessage.AddNotifyObject(aConnection, aText);
  if (OnMessage) OnMessage(aConnection.get(), aText);
}

void TjxoTCPComponent::DoNotifyBinary(const TjxoTCPConnectionPtr& aConnection, jxo::plat::MemoryStream& aStream) {
  if (QueueMessages()) return FQueueBinary.AddNotifyObject(aConnection, aStream);
  if (OnBinary) OnBinary(aConnection.get(), aStream);
}

void TjxoTCPComponent::DoNotifyException(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                                         std::exception_ptr aException) {
  if (!OnException) return;
  // Without an exception, or with one that says nothing, the handler gets one
  // that carries the text.
  std::string what = Message(aException);
  // Rethrowing hands the handler the original object with its real type. Its own message then
  // counts and aText is not passed on.
  if (aException && !what.empty()) {
    try {
      std::rethrow_exception(aException);
    } catch (const std::exception& e) {
      OnException(aConnection.get(), e);
      return;
    } catch (...) {
    }
  }
  // This exception lives on the stack, so the handler may use it only during the call.
  std::runtime_error temp(aText.empty() ? what : aText);
  OnException(aConnection.get(), temp);
}

void TjxoTCPComponent::DoException(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                                   std::exception_ptr aException) {
  try {
    if (OnException) {
      if (aConnection) {
        // Both fields must be set before DoEventException, which reads them from the connection.
        // The event is raised before the disconnect, so the error is reported ahead of its
        // consequence.
        aConnection->MsgException = aText;
        aConnection->SetRawException(aException);
        DoEventException(aConnection);
        aConnection->DisconnectOnError();
      } else {
        DoEventException(aText, aException);
      }
    } else if (aConnection) {
      // With no handler assigned there is nothing to report, but the connection is still closed.
      aConnection->DisconnectOnError();
    }
  } catch (...) {
  }
}

void TjxoTCPComponent::DoSetQueueMessages(bool aValue) {
  // Ignores changes made by a handler during delivery. Turning queueing on there would make
  // DoNotifyMessage append each entry to the very list being emptied, and the loop would not end.
  if (FQueueProcessing.load()) return;
  FQueueMessages.store(aValue);
  if (!aValue) DoDeliverQueuedMessages();
}

// Queueing must be off before this runs. All texts go out before all binaries, so order holds only
// within a kind: text 1, binary 1, text 2 arrive as text 1, text 2, binary 1.
void TjxoTCPComponent::DoDeliverQueuedMessages() {
  FQueueProcessing.store(true);
  {
    std::lock_guard g(FQueueMessage.FLock);
    while (!FQueueMessage.FItems.empty()) {
      auto o = std::move(FQueueMessage.FItems.front());
      FQueueMessage.FItems.pop_front();
      try {
        DoNotifyMessage(o->FConnection, o->FText);
      } catch (...) {
      }
    }
  }
  {
    std::lock_guard g(FQueueBinary.FLock);
    while (!FQueueBinary.FItems.empty()) {
      auto o = std::move(FQueueBinary.FItems.front());
      FQueueBinary.FItems.pop_front();
      try {
        DoNotifyBinary(o->FConnection, o->Stream());
      } catch (...) {
      }
    }
  }
  FQueueProcessing.store(false);
}

void TjxoTCPComponent::DoQueueClear() {
  FQueueMessage.DeleteAll(false);
  FQueueBinary.DeleteAll(false);
}
