#pragma once
// The base of the raw TCP client component: its five connection events,
// delivered by the component's notify mode (at once, posted to the main
// thread, or run there while the network thread waits), and the holding of
// text and binary events while QueueMessages is on.
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jxoBase_Components.h"
#include "jxoBase_Connections.h"
#include "jxoPlatform_Streams.h"

using TjxoTCPConnectionPtr = std::shared_ptr<TjxoTCPConnection>;

using TjxoTCPConnectEvent = std::function<void(TjxoTCPConnection* Connection)>;
using TjxoTCPDisconnectEvent = std::function<void(TjxoTCPConnection* Connection)>;
using TjxoTCPMessageEvent = std::function<void(TjxoTCPConnection* Connection, const std::string& Text)>;
using TjxoTCPBinaryEvent = std::function<void(TjxoTCPConnection* Connection, jxo::plat::MemoryStream& Data)>;
using TjxoTCPExceptionEvent = std::function<void(TjxoTCPConnection* Connection, const std::exception& E)>;

// One pending event.
class TjxoTCPNotifyObject {
 public:
  TjxoTCPConnectionPtr FConnection;
  int FInt = 0;
  std::exception_ptr FRawException;
  std::string FText, FText1;
  jxo::plat::MemoryStream& Stream();  // made on first use
  bool HasStream() const { return FStream != nullptr; }

 private:
  std::unique_ptr<jxo::plat::MemoryStream> FStream;
};

// Pending events in arrival order; every change under the list lock.
class TjxoTCPObjectList {
 public:
  ~TjxoTCPObjectList() { DeleteAll(false); }
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection);
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, const std::string& aText);
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, int aInt);
  // A copy of the whole stream.
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, jxo::plat::Stream& aStream);
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, const std::string& aText, const std::string& aText1);
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, jxo::plat::Stream& aStream, int aInt, bool aFlag);
  void AddNotifyObject(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                       std::exception_ptr aException);
  // Drops every object from the head; with aFreeConnections their connections
  // are flagged freed first (those already freed are left alone).
  void DeleteAll(bool aFreeConnections);
  size_t Count();

 private:
  friend class TjxoTCPComponent;
  void Add(std::unique_ptr<TjxoTCPNotifyObject> aObject);
  std::recursive_mutex FLock;
  std::deque<std::unique_ptr<TjxoTCPNotifyObject>> FItems;
  bool FAsync = false;  // a drain of this list is running
};

class TjxoTCPComponent : public TjxoTCPComponent_Base {
 public:
  explicit TjxoTCPComponent(jxo::plat::Component* aOwner = nullptr);
  ~TjxoTCPComponent() override;

  bool QueueMessages() const { return FQueueMessages.load(); }
  void SetQueueMessages(bool aValue) { DoSetQueueMessages(aValue); }
  void QueueClear() { DoQueueClear(); }

  TjxoTCPConnectEvent OnConnect;
  TjxoTCPDisconnectEvent OnDisconnect;
  TjxoTCPMessageEvent OnMessage;
  TjxoTCPBinaryEvent OnBinary;
  TjxoTCPExceptionEvent OnException;

  // Raised by the connection and the client when something happens: the
  // message event takes the connection's MsgReceived, the binary event a copy
  // of its MsgBinaryReceived, the exception event its MsgException and
  // RawException.
  virtual void DoEventConnect(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoEventDisconnect(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoEventMessage(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoEventBinary(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoEventException(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoEventException(const std::string& aText, std::exception_ptr aException);
  // Reports a failure; never raises.
  virtual void DoException(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                           std::exception_ptr aException);

 protected:
  virtual void DoNotifyConnect(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoNotifyDisconnect(const TjxoTCPConnectionPtr& aConnection);
  virtual void DoNotifyMessage(const TjxoTCPConnectionPtr& aConnection, const std::string& aText);
  virtual void DoNotifyBinary(const TjxoTCPConnectionPtr& aConnection, jxo::plat::MemoryStream& aStream);
  virtual void DoNotifyException(const TjxoTCPConnectionPtr& aConnection, const std::string& aText,
                                 std::exception_ptr aException);
  virtual void DoSetQueueMessages(bool aValue);
  virtual void DoDeliverQueuedMessages();
  virtual void DoQueueClear();

  // Marks the component as going away: nothing is delivered from then on.
  void BeginDestroy();
  bool Destroying() const { return FDestroying.load(); }

 private:
  enum Kind { kConnect, kDisconnect, kMessage, kBinary, kException };
  TjxoTCPObjectList& List(Kind aKind);
  void Post(Kind aKind);
  void Drain(Kind aKind);
  void Fire(Kind aKind, TjxoTCPNotifyObject& aObject);

  std::atomic<bool> FDestroying{false};
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  TjxoTCPObjectList FQueueMessage, FQueueBinary;
  TjxoTCPObjectList FNotifyConnect, FNotifyDisconnect, FNotifyMessage, FNotifyBinary, FNotifyException;
};
