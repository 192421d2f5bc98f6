#pragma once
// The component layer of the WebSocket endpoints.
//
// TjxoWSComponent_Base delivers the seven connection events by notify mode:
// at once on the reporting thread (neNoSync), posted to the main thread
// (neAsynchronous) or run there while the reporting thread waits
// (neSynchronous). Posted events travel as notification objects that hold a
// reference to their connection and a copy of their data, one locked list per
// kind, drained on the main thread in arrival order. Delivering one costs the
// same however many wait. In neAsynchronous a connection's reading thread
// waits while that connection has MaxPendingPerConnection messages waiting
// for the main thread, so one busy connection cannot bury the others' events.
//
// TjxoWSComponent routes a connection's events to the attached sub-protocol
// objects whose name matches the connection's sub-protocol, or to a
// registered API object; it owns the heartbeat and watchdog timers.
// TjxoWSComponent_Server and TjxoWSComponent_Client are the bases of the live
// server and client.
//
// Lifetime: every post to the main thread is tagged with its component and
// cancelled when the component goes. A class that overrides a notify
// operation and can be destroyed while events are still reported must call
// BeginDestroy() first thing in its destructor, so that no delivery reaches
// an object whose derived part is already gone.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoBase_Components.h"
#include "jxoBase_Options.h"
#include "jxoBase_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Classes.h"
#include "jxoWebSocket_Classes_Queues.h"
#include "jxoWebSocket_Extensions.h"
#include "jxoWebSocket_Frames.h"

using TjxoWSConnectionPtr = std::shared_ptr<TjxoWSConnection>;

// Event types of the components (the message, binary and fragment events share
// the connection's own types). Handlers get the connection as a plain pointer
// that stays valid for the call; jxoConnectionRef keeps it longer.
namespace jxo::plat {
class TlsContext;
}

// A TLS handler is the context every TLS connection of the component uses.
using TjxoWSSSLGetHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, std::shared_ptr<jxo::plat::TlsContext>& aSSLHandler)>;
using TjxoWSSSLAfterCreateHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, const std::shared_ptr<jxo::plat::TlsContext>& aSSLHandler)>;
// Certificate is OpenSSL's X509*; Accept starts as AOk and is the verdict.
using TjxoWSSSLVerifyPeerEvent =
    std::function<void(void* Sender, void* Certificate, bool AOk, int ADepth, int AError, bool& Accept)>;
using TjxoWSConnectEvent = std::function<void(TjxoWSConnection* Connection)>;
using TjxoWSDisconnectEvent = std::function<void(TjxoWSConnection* Connection, int Code)>;
using TjxoWSErrorEvent = std::function<void(TjxoWSConnection* Connection, const std::string& Error)>;
using TjxoExceptionEvent = std::function<void(TjxoWSConnection* Connection, const std::exception& E)>;
using TjxoWSHandshakeEvent = std::function<void(TjxoWSConnection* Connection, jxo::plat::StringList& Headers)>;
using TjxoWSRawMessageEvent = std::function<void(TjxoWSConnection* Connection, const std::string& Text, bool& Handled)>;
using TjxoWSUnknownProtocolEvent = std::function<void(TjxoWSConnection* Connection, bool& Accept)>;

// A counted reference to a connection that a handler got as a plain pointer.
TjxoWSConnectionPtr jxoConnectionRef(TjxoWSConnection* aConnection);
// The text of a heartbeat ping: the local time as "yyyymmddhhnnsszzz".
std::string jxoHeartBeatPingText();

// Copies an exception for a later delivery: the socket exceptions and
// TjxoWSException keep their class, every other class becomes a plain
// jxo::plat::Exception with the same message. aMessageIfEmpty replaces an
// empty message. Null stays null.
std::exception_ptr jxoCopyException(std::exception_ptr aException, const std::string& aMessageIfEmpty = {});

// One pending delivery.
class TjxoWSNotifyObject {
 public:
  TjxoWSConnectionPtr FConnection;  // null for component-level exceptions
  int FInt = 0;                     // close code or opcode
  std::string FText;                // message, error or exception text
  std::string FText1;               // fragments: "1" when more follow, else "0"
  bool FFreeConnection = true;      // disconnects: the drain frees the connection after the handler
  uint64_t FSeq = 0;                // its number in its list (arrival order)
  bool FCounted = false;            // counts in its connection's backlog

  // A copy of the payload, made on first use.
  jxo::plat::MemoryStream& Stream();
  bool HasStream() const { return FStream != nullptr; }
  // Keeps a copy (see jxoCopyException).
  void SetRawException(std::exception_ptr aValue, const std::string& aMessageIfEmpty = {}) {
    FRawException = jxoCopyException(aValue, aMessageIfEmpty);
  }
  std::exception_ptr RawException() const { return FRawException; }

 private:
  std::unique_ptr<jxo::plat::MemoryStream> FStream;
  std::exception_ptr FRawException;
};

// A locked list of notification objects.
class TjxoWSObjectList {
 public:
  TjxoWSObjectList() = default;
  TjxoWSObjectList(const TjxoWSObjectList&) = delete;
  TjxoWSObjectList& operator=(const TjxoWSObjectList&) = delete;

  TjxoWSNotifyObject& AddNotifyObject(const TjxoWSConnectionPtr& aConnection);
  TjxoWSNotifyObject& AddNotifyObject(const TjxoWSConnectionPtr& aConnection, int aCode);
  TjxoWSNotifyObject& AddNotifyObject(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  TjxoWSNotifyObject& AddNotifyObject(const TjxoWSConnectionPtr& aConnection, jxo::plat::Stream& aData);
  TjxoWSNotifyObject& AddNotifyObject(const TjxoWSConnectionPtr& aConnection, jxo::plat::Stream& aData,
                                      TOpcode aOpCode, bool aContinuation);
  TjxoWSNotifyObject& AddNotifyObject(const TjxoWSConnectionPtr& aConnection, const std::string& aText,
                                      std::exception_ptr aException);
  // The first object, taken out of the list; null when empty.
  std::unique_ptr<TjxoWSNotifyObject> TakeFirst();
  // Drops every object; with aFreeConnection each object's connection is
  // marked freed unless it already is.
  void DeleteAll(bool aFreeConnection);
  size_t Count();

 private:
  using TObjects = std::deque<std::unique_ptr<TjxoWSNotifyObject>>;
  friend class TjxoWSComponent_Base;
  TjxoWSNotifyObject& Append(std::unique_ptr<TjxoWSNotifyObject> aObject);
  // Every object, taken out at once.
  TObjects TakeAll();
  // The rest run under FLock. Take finds an object by its number (null once
  // it is gone); the others take the first object, or the first deferred one.
  std::unique_ptr<TjxoWSNotifyObject> Take(uint64_t aSeq);
  std::unique_ptr<TjxoWSNotifyObject> TakeFront();
  std::unique_ptr<TjxoWSNotifyObject> TakeFirstDeferred();
  void DropTakenFront();

  std::mutex FLock;
  // Slot i holds object number FFirstSeq + i; one taken out of turn leaves an
  // empty slot behind, dropped once it reaches the front.
  TObjects FList;
  uint64_t FFirstSeq = 0;
  size_t FCount = 0;
  bool FAsync = false;  // a drain of this kind is running
  // Posts that came while that drain's handler ran (it delivers them next).
  std::deque<uint64_t> FDeferred;
  bool FDeferAll = false;
};

class TjxoWSComponent_Base : public TjxoTCPComponent_Base {
 public:
  explicit TjxoWSComponent_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSComponent_Base() override;

  TjxoWSConnectEvent OnConnect;
  TjxoWSDisconnectEvent OnDisconnect;
  TjxoWSMessageEvent OnMessage;
  TjxoWSBinaryEvent OnBinary;
  TjxoWSFragmentedEvent OnFragmented;
  TjxoWSErrorEvent OnError;
  TjxoExceptionEvent OnException;

  virtual void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection);
  virtual void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode);
  virtual void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  virtual void DoNotifyBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData);
  virtual void DoNotifyFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData,
                                  TOpcode aOpCode, bool aContinuation);
  virtual void DoNotifyError(const TjxoWSConnectionPtr& aConnection, const std::string& aError);
  virtual void DoNotifyException(const TjxoWSConnectionPtr& aConnection, const std::string& aError,
                                 std::exception_ptr aException);

  virtual void DoEventConnect(const TjxoWSConnectionPtr& aConnection);
  // Delivers, then frees the connection (after the handler in the posted modes).
  virtual void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection);
  // Delivers a disconnect and leaves the freeing to whoever routes it.
  void DoEventDisconnectOnly(const TjxoWSConnectionPtr& aConnection) { DeliverDisconnect(aConnection, false); }
  virtual void DoEventMessage(const TjxoWSConnectionPtr& aConnection);
  virtual void DoEventBinary(const TjxoWSConnectionPtr& aConnection);
  virtual void DoEventFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData,
                                 TOpcode aOpCode, bool aContinuation);
  virtual void DoEventError(const TjxoWSConnectionPtr& aConnection);
  virtual void DoEventException(const TjxoWSConnectionPtr& aConnection);
  virtual void DoEventException(const std::string& aError, std::exception_ptr aException);
  virtual void DoException(const TjxoWSConnectionPtr& aConnection, const std::string& aError,
                           std::exception_ptr aException);
  // Reports an error; with a connection it then ends the connection.
  void DoError(const TjxoWSConnectionPtr& aConnection, const std::string& aError);

  bool QueueMessages() const { return FQueueMessages.load(); }
  virtual void SetQueueMessages(bool aValue);
  virtual void DoDeliverQueuedMessages();
  virtual void DoQueueClear();
  void QueueClear() { DoQueueClear(); }

  // The drains: deliver everything of that kind that waits (main thread).
  // Each post delivers its own notification, so a connection's events keep
  // their order across kinds; these empty a kind's list at once.
  void DoAsyncConnect() { Drain(ekConnect, kDrainAll); }
  void DoAsyncDisconnect() { Drain(ekDisconnect, kDrainAll); }
  void DoAsyncMessage() { Drain(ekMessage, kDrainAll); }
  void DoAsyncBinary() { Drain(ekBinary, kDrainAll); }
  void DoAsyncFragmented() { Drain(ekFragmented, kDrainAll); }
  void DoAsyncError() { Drain(ekError, kDrainAll); }
  void DoAsyncException() { Drain(ekException, kDrainAll); }

  // Deliveries waiting on the main thread (all kinds).
  size_t PendingNotifications();
  // Drops the message, binary and fragment deliveries that wait for the main
  // thread (connects, disconnects, errors and exceptions still come).
  virtual void DiscardPendingMessages();

  // Messages of one connection that may wait for the main thread before its
  // reading thread waits too (neAsynchronous).
  static constexpr int MaxPendingPerConnection = 256;

 protected:
  enum TjxoWSEventKind { ekConnect, ekDisconnect, ekMessage, ekBinary, ekFragmented, ekError, ekException, ekCount };

  // Stops every delivery of this component: posted drains do nothing and are
  // cancelled, synchronous waiters are released. Idempotent.
  void BeginDestroy();
  // False once BeginDestroy ran.
  bool Alive() const;
  void DeliverDisconnect(const TjxoWSConnectionPtr& aConnection, bool aFree);
  // Frees a connection unless it already is; exceptions are ignored.
  void ReleaseConnection(const TjxoWSConnectionPtr& aConnection);
  // Runs aMethod on the main thread and waits; nothing once destroying.
  // False when it did not run.
  bool SynchronizeGuarded(std::function<void()> aMethod);

 private:
  struct Guard {
    std::mutex FLock;
    bool FAlive = true;
    // Counted messages per connection not yet delivered, and their waiters.
    std::unordered_map<const TjxoWSConnection*, int> FBacklog;
    std::condition_variable FRoom;
  };
  static constexpr uint64_t kDrainAll = UINT64_MAX;

  // Appends under the guard (nothing once destroying) and posts its delivery
  // by mode; a message of aConnection in neAsynchronous first waits for room
  // in the connection's backlog.
  template <class Fill>
  void Post(TjxoWSEventKind aKind, TwsNotifyEvent aMode, const TjxoWSConnectionPtr& aConnection, Fill&& aFill);
  // Waits (aLock holds the guard) while the connection has a full backlog,
  // until it shrinks, the connection is closed or the component goes.
  void WaitForRoom(std::unique_lock<std::mutex>& aLock, const TjxoWSConnection& aConnection);
  // The object leaves its connection's backlog.
  void Settle(const TjxoWSNotifyObject& aObject);
  // Delivers object aOnly (kDrainAll: every waiting object of the kind),
  // then whatever was deferred meanwhile.
  void Drain(TjxoWSEventKind aKind, uint64_t aOnly);
  void Deliver(TjxoWSEventKind aKind, TjxoWSNotifyObject& aObject);
  void HandlerFailed(TjxoWSEventKind aKind, std::exception_ptr aException);

  std::shared_ptr<Guard> FGuard = std::make_shared<Guard>();
  std::array<std::unique_ptr<TjxoWSObjectList>, ekCount> FNotify;
  TjxoWSObjectList FQueueMessage, FQueueBinary, FQueueFragmented;
  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
};

// ---------------------------------------------------------------------------
// Settings whose feature is not built yet. Switching an endpoint on refuses
// it while one of them is set, naming each, rather than running without it;
// the error goes where the endpoint reports a start that failed. A feature
// that lands takes its line out of its endpoint's list (UnbuiltSettings in
// the server's and the client's unit).

class TjxoWSUnbuiltSettings : public TjxoWSException {
 public:
  explicit TjxoWSUnbuiltSettings(std::vector<std::string> aSettings);
  std::vector<std::string> Settings;
};
// Raises TjxoWSUnbuiltSettings when aSettings is not empty.
void jxoRefuseUnbuiltSettings(std::vector<std::string> aSettings);

// ---------------------------------------------------------------------------
// Option groups of the endpoints.

class TjxoWSHeartBeat_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  int Interval = 300;  // seconds
  int Timeout = 0;     // seconds; 0: no timeout check
};

class TjxoWSDrafts : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Hixie76 = true;
};

class TjxoWSSpecifications : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool RFC6455 = true;
  bool RFC8441 = false;
  TjxoWSDrafts Drafts;
};

class TjxoWSConnections_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
  int CacheSize = 100;
  int GroupLevel = 1;
};

class TjxoWSChannels_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
};

class TjxoWSConnectionsFree_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
  int Interval = 60;  // seconds
};

class TjxoWSOptimization_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoWSConnections_Options Connections;
  TjxoWSChannels_Options Channels;
  TjxoWSConnectionsFree_Options ConnectionsFree;
};

class TjxoWSWatchDogMonitorServer_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  int Timeout = 10;  // seconds
};

class TjxoWSWatchDogServer_Options : public TjxoTCPWatchDog_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoWSWatchDogMonitorServer_Options& Monitor() { return FMonitor; }
  void SetMonitor(const TjxoWSWatchDogMonitorServer_Options& aValue) { FMonitor.Assign(aValue); }

 private:
  TjxoWSWatchDogMonitorServer_Options FMonitor;
};

class TjxoWSWatchDogClient_Options : public TjxoTCPWatchDog_Options {
 public:
  TjxoWSWatchDogClient_Options() { Interval = 10; }
};

class TjxoWSAuthentication_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
};
class TjxoWSAuthentication_Session : public TjxoWSAuthentication_Options {};
class TjxoWSAuthentication_URL : public TjxoWSAuthentication_Options {};
class TjxoWSAuthentication_Basic : public TjxoWSAuthentication_Options {};
// The token is a secret: kept in memory only, never logged.
class TjxoWSAuthentication_Token : public TjxoWSAuthentication_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string AuthName = "Bearer";
  std::string AuthToken;
};

// ---------------------------------------------------------------------------
// Sub-protocol and API objects.

class TjxoWSComponent;
class TjxoWSComponent_Server;
class TjxoWSComponent_WSClient;

class TjxoWSProtocol : public TjxoWSComponent_Base {
 public:
  using TjxoWSComponent_Base::TjxoWSComponent_Base;
  ~TjxoWSProtocol() override;

  // Called by a broker on the protocols it carries.
  virtual void DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) { (void)aConnection; }
  virtual void DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) { (void)aConnection; }
  virtual void DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) { (void)aConnection; }
  // Fires OnRawMessage with Handled False; returns Handled.
  virtual bool DoRawMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  // The endpoint it is attached to is going; forget it.
  virtual void EndpointDestroyed(TjxoWSComponent* aEndpoint) { (void)aEndpoint; }
  // True when the sub-protocol keeps its connection alive itself: a client
  // then sends no heartbeat ping of its own.
  virtual bool DoHeartBeat() { return false; }

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  // Per-connection state of a sub-protocol: the item gets aID and joins the
  // connection's ProtocolData, which keeps it until the connection goes.
  // Nothing without a connection or item.
  void AddProtocolDataItem(TjxoWSConnection* aConnection, const std::string& aID, TjxoQueueItemPtr aItem);
  void AddProtocolDataItem(const TjxoWSConnectionPtr& aConnection, const std::string& aID, TjxoQueueItemPtr aItem) {
    AddProtocolDataItem(aConnection.get(), aID, std::move(aItem));
  }
  // Null without a connection or when no item has that id.
  TjxoQueueItemPtr GetProtocolDataItem(TjxoWSConnection* aConnection, const std::string& aID);
  TjxoQueueItemPtr GetProtocolDataItem(const TjxoWSConnectionPtr& aConnection, const std::string& aID) {
    return GetProtocolDataItem(aConnection.get(), aID);
  }

  // When set, the offered name is Guid, a dot and the protocol name.
  std::string Guid;
  // The sub-protocol name, or several separated by commas.
  std::string Protocol;
  TwsProtocolMessage MsgType = msgText;
  TjxoWSRawMessageEvent OnRawMessage;
};

class TjxoWSProtocol_Server : public TjxoWSProtocol {
 public:
  using TjxoWSProtocol::TjxoWSProtocol;
  ~TjxoWSProtocol_Server() override;

  // Answers an HTTP post routed to the sub-protocol; empty here.
  virtual std::string DoHTTPRequest(const TjxoWSConnectionPtr& aConnection, const std::string& aPath,
                                    const std::string& aBody);
  TjxoWSComponent_Server* Server() const { return FServer; }
  virtual void SetServer(TjxoWSComponent_Server* aValue);

  // The server's delayed-free list when it has one, else at once.
  void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) override;
  // Binary data of a text protocol on a server without RFC 6455 arrives as text.
  void DoEventBinary(const TjxoWSConnectionPtr& aConnection) override;
  void Loaded() override;
  void EndpointDestroyed(TjxoWSComponent* aEndpoint) override;

 private:
  TjxoWSComponent_Server* FServer = nullptr;
};

// An HTTP request handed to an API object.
struct TjxoWSAPIHTTPRequest {
  std::string Method;
  std::string Document;
  std::string QueryParams;
  std::string Content;
};

class TjxoWSAPI : public TjxoWSComponent_Base {
 public:
  using TjxoWSComponent_Base::TjxoWSComponent_Base;
  ~TjxoWSAPI() override;
  // Sees a raw message before the endpoint's own event; True when taken.
  virtual bool DoRawMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
    (void)aConnection;
    (void)aText;
    return false;
  }
  // Answers an HTTP request routed to the API; False when not handled.
  virtual bool DoHTTPRequest(const TjxoWSAPIHTTPRequest& aRequest, std::string& aResponse) {
    (void)aRequest;
    (void)aResponse;
    return false;
  }
  virtual void EndpointDestroyed(TjxoWSComponent* aEndpoint) { (void)aEndpoint; }
  bool RawMessages = false;
};

class TjxoWSAPI_client : public TjxoWSAPI {
 public:
  using TjxoWSAPI::TjxoWSAPI;
  ~TjxoWSAPI_client() override;
  TjxoWSComponent_WSClient* Client() const { return FClient; }
  virtual void SetClient(TjxoWSComponent_WSClient* aValue) { FClient = aValue; }
  virtual void DoConnectHook() {}
  virtual std::string GetURL() { return {}; }
  virtual bool DoClientHook() { return false; }
  void DoEventConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void EndpointDestroyed(TjxoWSComponent* aEndpoint) override;

 private:
  TjxoWSComponent_WSClient* FClient = nullptr;
};

// ---------------------------------------------------------------------------
// Endpoints.

class TjxoWSComponent : public TjxoWSComponent_Base {
 public:
  explicit TjxoWSComponent(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSComponent() override;

  // Routing (overrides of the base deliveries).
  void DoEventConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventMessage(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventBinary(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData, TOpcode aOpCode,
                         bool aContinuation) override;
  void DoEventError(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventException(const TjxoWSConnectionPtr& aConnection) override;
  using TjxoWSComponent_Base::DoEventException;

  // Whether aProtocol (a connection's sub-protocol) names the object.
  virtual bool MatchProtocol(const std::string& aProtocol, const TjxoWSProtocol& aObject);
  // Gives the object this endpoint's notify mode and attaches it.
  virtual void DoRegisterProtocol(TjxoWSProtocol* aObject);
  // Attaches a plain object of this name, owned here, with this endpoint's handlers.
  virtual void DoRegisterProtocol(const std::string& aProtocol);
  virtual void DoUnRegisterProtocol(TjxoWSProtocol* aObject);
  // Detaches every object of this name; frees only those made here.
  virtual void DoUnRegisterProtocol(const std::string& aProtocol);
  virtual void RegisterAPI(TjxoWSAPI* aObject);
  virtual void UnRegisterAPI(TjxoWSAPI* aObject);
  TjxoWSAPI* API() const { return FAPI; }
  // The attached objects, in attachment order.
  std::vector<TjxoWSProtocol*> ProtocolObjects();
  // The offered sub-protocols, comma-separated.
  std::string GetProtocols();
  // Also those of every attached object.
  void DiscardPendingMessages() override;

  TjxoWSSpecifications& Specifications() { return FSpecifications; }
  virtual void SetSpecifications(const TjxoWSSpecifications& aValue) { FSpecifications.Assign(aValue); }
  TjxoWSLogFile& LogFile() { return FLogFile; }
  virtual void SetLogFile(const TjxoWSLogFile& aValue) { FLogFile.Assign(aValue); }
  TjxoWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  virtual void SetHeartBeat(const TjxoWSHeartBeat_Options& aValue) { FHeartBeat.Assign(aValue); }
  TjxoTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
  // The compression extensions each new connection starts from (all off);
  // servers set their mode to appServer, clients to appClient.
  TjxoWSExtensions& Extensions() { return *FExtensions; }
  // The same settings, for connections to share until they need a copy.
  std::shared_ptr<const TjxoWSExtensions> SharedExtensions() const { return FExtensions; }
  virtual void SetExtensions(const TjxoWSExtensions& aValue) { FExtensions->Assign(aValue); }
  virtual TjxoTCPWatchDog_Options& GetWatchDog() = 0;

  virtual void OnHeartBeatTimeoutEvent(TjxoTimer* Sender) = 0;
  virtual void OnHeartBeatTimeoutExceptionEvent(TjxoTimer* Sender, const std::exception& E) = 0;
  virtual void OnHeartBeatEvent(TjxoTimer* Sender) = 0;
  virtual void OnHeartBeatExceptionEvent(TjxoTimer* Sender, const std::exception& E) = 0;
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();
  void StartHeartBeatTimeout();
  void StopHeartBeatTimeout();
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  virtual void OnWatchDogEvent(TjxoTimer* Sender);
  virtual void OnWatchDogExceptionEvent(TjxoTimer* Sender, const std::exception& E) = 0;
  // Whether the connection's pings went unanswered for HeartBeat.Timeout
  // (counted from the last ping when Interval >= Timeout, else from the first
  // unanswered one); an answered ping clears the first-unanswered time.
  bool HeartBeatExpired(TjxoWSConnection& aConnection);
  bool HeartBeatRunning();
  bool HeartBeatTimeoutRunning();
  bool WatchDogRunning();
  int WatchDogAttempts() const { return FWatchDogAttempts.load(); }
  void SetWatchDogAttempts(int aValue) { FWatchDogAttempts.store(aValue); }
  std::atomic<bool> FWatchDogEnabled{false};

  virtual void DoWriteQueuedData(const TjxoWSConnectionPtr& aConnection);
  // Fires OnHandshake; the handler edits the header list in place.
  virtual void DoNotifyHandshake(const TjxoWSConnectionPtr& aConnection, jxo::plat::StringList& aHeaders);
  // Runs the handshake event before the reply is written: at once in
  // neNoSync, else on the main thread while the caller waits.
  virtual void DoEventHandshake(const TjxoWSConnectionPtr& aConnection);
  TjxoWSHandshakeEvent OnHandshake;

  // Passes the mode to the running timers.
  void SetNotifyEvents(TwsNotifyEvent aValue) override;

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  bool AssignedCS() const { return DoAssignedCS(); }

  // Milliseconds per second of the timer options; tests shorten it.
  int TimerUnitMs = 1000;

 protected:
  // (Re)creates a running timer unless one runs; nothing for a non-positive interval.
  void StartTimer(std::unique_ptr<TjxoTimer>& aTimer, const char* aName, int aIntervalMs,
                  TjxoTimer::TOnTimer aOnTimer, TjxoTimer::TjxoTimerOnException aOnException);
  void StopTimer(std::unique_ptr<TjxoTimer>& aTimer);
  // Stops the timers and detaches every object; the destructors of the live
  // endpoints call it after BeginDestroy.
  void ShutdownEndpoint();
  std::mutex FTimerLock;  // guards the timer pointers (never held while one is freed)

 private:
  std::vector<TjxoWSProtocol*> Matching(const std::string& aProtocol);
  // Delivers a disconnect to every object that matches; False when none does.
  bool RouteDisconnect(const TjxoWSConnectionPtr& aConnection);
  template <class Route, class Own>
  void RouteEvent(const TjxoWSConnectionPtr& aConnection, Route&& aRoute, Own&& aOwn);

  std::mutex FProtocolLock;
  std::vector<TjxoWSProtocol*> FProtocolObjectList;
  std::vector<std::unique_ptr<TjxoWSProtocol>> FOwnedProtocols;
  std::atomic<TjxoWSAPI*> FAPI{nullptr};
  TjxoWSSpecifications FSpecifications;
  TjxoWSLogFile FLogFile;
  TjxoWSHeartBeat_Options FHeartBeat;
  TjxoTCPKeepAlive FTCPKeepAlive;
  std::shared_ptr<TjxoWSExtensions> FExtensions;
  std::unique_ptr<TjxoTimer> FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer;
  std::atomic<int> FWatchDogAttempts{0};
  bool FShutdown = false;
};

class TjxoWSComponent_Server : public TjxoWSComponent {
 public:
  explicit TjxoWSComponent_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSComponent_Server() override;

  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                         const std::string& aProtocol = {}, const std::vector<std::string>& Exclude = {},
                         const std::vector<std::string>& Include = {}) = 0;
  virtual void Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel = {},
                         const std::string& aProtocol = {}, const std::vector<std::string>& Exclude = {},
                         const std::vector<std::string>& Include = {}, int aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
  virtual bool WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  // The live connections, taken under the server's list lock (held until UnLockList).
  virtual std::vector<TjxoWSConnectionPtr> LockList() = 0;
  virtual void UnLockList() = 0;

  // Only with an API registered: what its HTTP handler answers.
  virtual bool DoHTTPAPIRequest(const std::string& aMethod, const std::string& aDocument,
                                const std::string& aQueryParams, jxo::plat::Stream& aStream, std::string& aResponse);
  virtual void StartConnectionsFree();
  virtual void StopConnectionsFree();
  virtual void OnConnectionsFreeEvent(TjxoTimer* Sender);
  virtual void OnConnectionsFreeExceptionEvent(TjxoTimer* Sender, const std::exception& E);
  // Fires OnUnknownProtocol with Accept False; returns Accept.
  virtual bool DoUnknownProtocol(const TjxoWSConnectionPtr& aConnection);
  // The live state and its switching, supplied by the server bases (Start
  // and ReStart run on short-lived threads).
  virtual bool GetActive() { return false; }
  virtual void Start() {}
  virtual void ReStart() {}
  bool ConnectionsFreeRunning();
  size_t ConnectionsFreeCount();

  void RegisterProtocol(TjxoWSProtocol_Server* aObject);
  void RegisterProtocol(const std::string& aProtocol) { DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(TjxoWSProtocol_Server* aObject);
  void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }

  void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) override;
  void DoEventConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  // A timer's exception goes to the component's exception event.
  void OnHeartBeatExceptionEvent(TjxoTimer* Sender, const std::exception& E) override;
  void OnHeartBeatTimeoutExceptionEvent(TjxoTimer* Sender, const std::exception& E) override;
  void OnWatchDogExceptionEvent(TjxoTimer* Sender, const std::exception& E) override;
  // A ping to every connection, then the time-out check's timer.
  void OnHeartBeatEvent(TjxoTimer* Sender) override;
  // Starts a server that is not active, else runs the self-test when its
  // monitor is on (on the main thread outside neNoSync); then counts the attempt.
  void OnWatchDogEvent(TjxoTimer* Sender) override;
  TjxoTCPWatchDog_Options& GetWatchDog() override { return FWatchDog; }
  TjxoWSWatchDogServer_Options& WatchDog() { return FWatchDog; }
  virtual void SetWatchDog(const TjxoWSWatchDogServer_Options& aValue) { FWatchDog.Assign(aValue); }
  TjxoWSOptimization_Options& Optimizations() { return FOptimizations; }
  void SetOptimizations(const TjxoWSOptimization_Options& aValue) { FOptimizations.Assign(aValue); }
  // Made on first use.
  TjxoCacheQueueListConnections& Connections();
  TjxoQueueListChannels& Channels();

  TjxoWSUnknownProtocolEvent OnUnknownProtocol;

 protected:
  // Stops the delayed-free timer and frees what it holds; the live server's destructor calls it.
  void ShutdownServer();
  // Writes aMessage (else aStream) to an enabled, open connection; False
  // without one or when the write fails (reported through OnError).
  bool WriteToConnection(const TjxoWSConnectionPtr& aConnection, const std::string* aMessage,
                         jxo::plat::Stream* aStream, int aSize, TwsStreaming aStreaming);
  // A post to aTarget "/jxo/protocol/<name>/<path>": the joined replies of
  // the server sub-protocol objects that <name> matches, each handed the
  // body; aMatched tells whether any did.
  std::string DoProtocolHTTPRequests(const TjxoWSConnectionPtr& aConnection, std::string_view aTarget,
                                     const std::string& aBody, bool& aMatched);
  // Pings every connection that takes one; an empty text sends the local time.
  virtual void DoPing(const std::string& aText) { (void)aText; }
  // The watchdog's self-test of the running server.
  virtual void DoWatchDogMonitor() {}
  // Reports "HeartBeat Timeout exceeded." for each connection of aList whose
  // pings went unanswered, and closes it. Only RFC 6455, Flash and RFC 8441
  // connections are looked at (Hixie-76 has no ping frame, so nothing could
  // answer), and none that its OnBeforeHeartBeat handler keeps alive.
  template <class ConnectionPtr>
  void CheckHeartBeatTimeouts(const std::vector<ConnectionPtr>& aList);

 private:
  std::mutex FListsLock;  // first-use creation of the cache and channel lists
  std::unique_ptr<TjxoCacheQueueListConnections> FConnections;
  std::unique_ptr<TjxoQueueListChannels> FChannels;
  std::mutex FConnectionsFreeLock;
  std::vector<std::shared_ptr<TjxoSocketConnection_Base>> FConnectionsFree;
  std::unique_ptr<TjxoTimer> FConnectionsFreeTimer;
  TjxoWSOptimization_Options FOptimizations;
  TjxoWSWatchDogServer_Options FWatchDog;
};

template <class ConnectionPtr>
void TjxoWSComponent_Server::CheckHeartBeatTimeouts(const std::vector<ConnectionPtr>& aList) {
  for (const auto& c : aList) {
    const TwsTransport t = c->Transport();
    if (t != trpRFC6455 && t != trpFlash && t != trpRFC8441) continue;
    if (c->FCustomHeartBeat || !c->Enabled || c->Disconnected() || !HeartBeatExpired(*c)) continue;
    const std::string text = "HeartBeat Timeout exceeded.";
    DoException(c, text, std::make_exception_ptr(TjxoWSException(text)));
    c->DisconnectOnError();
  }
}

class TjxoWSComponent_Client : public TjxoWSComponent {
 public:
  explicit TjxoWSComponent_Client(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSComponent_Client() override;

  virtual void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone) = 0;
  virtual void WriteData(jxo::plat::Stream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, int aTimeOut) = 0;
  virtual void SetURL(const std::string& aValue) = 0;

  TjxoTCPWatchDog_Options& GetWatchDog() override { return FWatchDog; }
  TjxoWSWatchDogClient_Options& WatchDog() { return FWatchDog; }
  virtual void SetWatchDog(const TjxoWSWatchDogClient_Options& aValue) { FWatchDog.Assign(aValue); }
  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
  // In neNoSync the connection is kept until the next disconnect or the
  // client's end, since the reading thread that reports it still uses it.
  void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) override;
  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;

  void RegisterProtocol(TjxoWSProtocol* aObject) { DoRegisterProtocol(aObject); }
  void RegisterProtocol(const std::string& aProtocol) { DoRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(TjxoWSProtocol* aObject) { DoUnRegisterProtocol(aObject); }
  void UnRegisterProtocol(const std::string& aProtocol) { DoUnRegisterProtocol(aProtocol); }
  // Only TjxoWSAPI_client objects; others raise "Error API: %s not supported.".
  void RegisterAPI(TjxoWSAPI* aObject) override;
  void UnRegisterAPI(TjxoWSAPI* aObject) override;

 private:
  std::atomic<bool> FFreeConnectionOnDestroy{false};
  std::mutex FDelayedLock;
  std::shared_ptr<TjxoSocketConnection_Base> FDelayedFreeConnection;
  TjxoWSWatchDogClient_Options FWatchDog;
};

class TjxoWSComponent_WSClient : public TjxoWSComponent_Client {
 public:
  using TjxoWSComponent_Client::TjxoWSComponent_Client;
  virtual bool GetActive() = 0;
  // Asks a bound API client to connect first when turning on.
  virtual void SetActive(bool aValue);
  TjxoWSTLS_Options& TLSOptions() { return FTLSOptions; }
  virtual void SetTLSOptions(const TjxoWSTLS_Options& aValue) { FTLSOptions.Assign(aValue); }
  std::string Host;
  int Port = 80;
  bool TLS = false;

 private:
  TjxoWSTLS_Options FTLSOptions;
};

class TjxoWSThrottle : public TjxoSocketThrottle {};

class TjxoWSComponent_Client_Indy : public TjxoWSComponent_WSClient {
 public:
  using TjxoWSComponent_WSClient::TjxoWSComponent_WSClient;
  virtual TjxoWSThrottle& GetThrottle() { return FThrottle; }
  virtual void SetThrottle(const TjxoWSThrottle& aValue) { FThrottle.Assign(aValue); }

 private:
  TjxoWSThrottle FThrottle;
};
