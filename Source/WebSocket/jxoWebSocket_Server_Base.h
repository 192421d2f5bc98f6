#pragma once
// A second base for WebSocket servers that do their own socket work and keep
// their own list of connections (no class of the library derives from it).
//
// A descendant accepts connections on its socket layer, makes for each a
// TjxoWSConnectionServer_Base of its own (the byte-level operations over its
// sockets), hands it to InitializeConnection and AddConnection, puts each
// request head (and, for posts, the body after the blank line) into the
// connection's HeadersRequest() and asks DoDispatchRequest what to do:
// - 101: an upgrade (DoHandshake builds the reply lines in HeadersResponse(),
//   which the descendant writes, then it reads frames with ReadData; after a
//   login refused with a close code, FAuthenticationFailed, it closes with
//   AuthenticationCloseCode() instead), or a raw connection OnUnknownProtocol
//   let in (already enabled: it reads at once);
// - 200: answered here (an event stream stays open and is read on);
// - 404: the descendant answers 404 and closes.
// When a connection ends it calls OnServerDisconnectEvent.
//
// Threads: DoDispatchRequest and the handlers run on whatever thread the
// descendant reads a connection on; events follow the notify mode (neNoSync
// by default). Broadcasts copy their recipients under the list lock and write
// after releasing it.
#include <atomic>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Connection_Server.h"
#include "jxoWebSocket_HandShake_Server.h"
#include "jxoWebSocket_Server.h"

// One listening address of a descendant, and its URL.
class TjxoWSBinding {
 public:
  std::string Host;
  int Port = 0;
  std::string Parameters;  // the path the server answers on
  bool SSL = false;
  std::string SSLHash;
  std::string SSLCertStoreName;
  TwsIPVersion IPVersion = ipV4;
};

class TjxoWSBindings {
 public:
  TjxoWSBinding& Add();
  size_t Count() const { return FItems.size(); }
  TjxoWSBinding& operator[](size_t aIndex) { return FItems.at(aIndex); }
  void Clear() { FItems.clear(); }
  // "http" ("https" with SSL) "://" host ":" port, then the parameters (with
  // a "/" in front when they have none) and a final "/" when missing; empty
  // for an index beyond the list.
  std::string GetURL(int aIndex) const;

 private:
  std::vector<TjxoWSBinding> FItems;
};

class TjxoWSConnectionServer_Base : public TjxoWSConnection_Base_Indy {
 public:
  ~TjxoWSConnectionServer_Base() override;
  // Parses the upgrade in HeadersRequest() (only a missing
  // Sec-WebSocket-Key is refused), chooses the sub-protocol, checks the
  // origin, agrees extensions and builds the 101 lines in HeadersResponse();
  // OnHandshake may edit them. The connection is then enabled; the lines are
  // the descendant's to write. Raises TjxoWSException.
  void DoHandshake() override;
  // The target of the first GET (else POST) request line, taken once and kept.
  std::string GetURL() override;

  TjxoWSHandShakeServer_Base* Handshake() const { return FHandshake.get(); }
  TjxoWSConnectionAuthentication& GetAuthentication() { return FAuthentication; }
  std::string SessionID() { return FAuthentication.GetSessionID(); }
  void SetAuthenticationCloseCode(int aCloseCode) { FAuthenticationCloseCode = aCloseCode; }
  int AuthenticationCloseCode() const { return FAuthenticationCloseCode; }

  // Comma list of origin masks; empty allows every origin.
  std::string FServerOriginsAllowed;
  std::atomic<bool> FCustomHeartBeat{false};
  // A failed login whose close code is not 1000: the handshake is answered,
  // then closed with that code; no connect or disconnect event.
  std::atomic<bool> FAuthenticationFailed{false};

 protected:
  std::unique_ptr<TjxoWSHandShakeServer_Base> FHandshake;

 private:
  TjxoWSConnectionAuthentication FAuthentication;
  int FAuthenticationCloseCode = 1000;
  bool FURLTaken = false;
};
using TjxoWSConnectionServer_BasePtr = std::shared_ptr<TjxoWSConnectionServer_Base>;

class TjxoWSServer_Base : public TjxoWSComponent_Server {
 public:
  explicit TjxoWSServer_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSServer_Base() override;

  // The descendant's Active; SetActive here only starts or stops the
  // watchdog-monitor secret and the timers.
  bool GetActive() override { return false; }
  virtual void SetActive(bool aValue);
  // SetActive(True / False / off-then-on) on a short-lived thread; its
  // exceptions go to OnException. A descendant calls WaitServerThreads()
  // first in its destructor.
  void Start() override;
  void Stop();
  void ReStart() override;
  void WaitServerThreads();

  TjxoWSOptionsServer& Options() { return FOptions; }
  TjxoWSSecurity_Options& SecurityOptions() { return FSecurityOptions; }
  TjxoWSQueueServer_Options& QueueOptions() { return FQueueOptions; }
  TjxoWSFallBack_Options& FallBack() { return FFallBack; }
  // URL and session credentials on, Basic off.
  TjxoWSAuthenticationServer_Options& Authentication() { return FAuthentication; }
  virtual bool GetSSL() { return FSSL.load(); }
  virtual void SetSSL(bool aValue) { FSSL.store(aValue); }
  TjxoWSBindings& Bindings() { return FBindings; }
  // The log options with the file name cut down to its folder.
  TjxoWSLogFile GetLogFile();
  std::string WatchDogMonitorSecret();
  // Issued session ids expire after this many ms; at most MaxSessionIDs are kept.
  int SessionIDTimeOut = 60000;
  size_t MaxSessionIDs = 10000;
  // Largest post body taken (a longer one gets 404).
  int64_t MaxReadBufferSize = 1024000;

  // Gives a new connection the server's settings and handlers.
  virtual void InitializeConnection(const TjxoWSConnectionServer_BasePtr& Connection);
  // The status for the descendant to act on (101, 200 or 404); see above.
  virtual int DoDispatchRequest(const TjxoWSConnectionServer_BasePtr& Connection);

  // Own connection list (the objects themselves).
  virtual void AddConnection(const TjxoWSConnectionServer_BasePtr& Connection);
  // Removes the last entry with the connection's GUID; False when none.
  virtual bool RemoveConnection(const TjxoWSConnectionServer_BasePtr& Connection);
  virtual void FreeConnections();
  virtual TjxoWSConnectionServer_BasePtr GetConnectionByGuid(const std::string& aGuid);
  // Through the descendant's list view (ShareList).
  virtual TjxoWSConnectionServer_BasePtr GetConnectionByIndex(int Index);
  virtual int GetCount();
  std::vector<TjxoWSConnectionPtr> LockList() override;
  void UnLockList() override;
  virtual std::vector<TjxoWSConnectionPtr> ShareList() = 0;
  virtual void UnShareList() = 0;
  virtual int GetPort() = 0;
  virtual std::string GetHost() = 0;

  void Broadcast(const std::string& aMessage, const std::string& aChannel = {}, const std::string& aProtocol = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {}) override;
  void Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel = {}, const std::string& aProtocol = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {},
                 int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  bool WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // An empty text sends the local time as "yyyymmddhhnnsszzz".
  void Ping(const std::string& aText = {}) { DoPing(aText); }

  // Handlers of a connection's events.
  virtual void OnServerUpdateEvent(TjxoWSConnection* Connection);
  virtual void OnServerMessageEvent(TjxoWSConnection* Connection, const std::string& Text);
  virtual void OnServerBinaryEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream);
  virtual void OnServerFragmentedEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream, TOpcode OpCode,
                                       bool Continuation);
  // Removes the connection and raises the disconnect event (also when the
  // removal fails).
  virtual void OnServerDisconnectEvent(const TjxoWSConnectionServer_BasePtr& Connection);
  virtual bool DoServeBuiltInFile(const TjxoWSConnectionServer_BasePtr& Connection, const std::string& aRequestLine);

  void OnHeartBeatTimeoutEvent(TjxoTimer* Sender) override;

  TjxoWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TjxoWSAuthenticationEvent OnAuthentication;

 protected:
  virtual void DoProtocolPostRequest(const TjxoWSConnectionServer_BasePtr& Connection, const std::string& aBody);
  virtual void DoXHRPostRequest(const TjxoWSConnectionServer_BasePtr& Connection, const std::string& aBody);
  virtual void DoSendResponseHTTP(const TjxoWSConnectionServer_BasePtr& Connection, const std::string& aContent,
                                  const std::string& aContentType);
  // Status 401, for a descendant that answers a refused token so.
  virtual void DoUnauthorized(const TjxoWSConnectionServer_BasePtr& Connection);
  virtual void DoNotifyAuthentication(TjxoWSConnection* Connection, const std::string& aUser,
                                      const std::string& aPassword, bool& Authenticated);
  // OAuth2 service, OAuth2 provider or JWT alone when assigned; else URL,
  // session id, Basic, then OnAuthentication with empty credentials.
  virtual bool DoAuthenticationChain(const TjxoWSConnectionServer_BasePtr& Connection);
  virtual void CreateWatchDogMonitorSecret();
  virtual void ClearWatchDogMonitorSecret();
  virtual void DoBroadcast(const std::string* aMessage, jxo::plat::Stream* aStream, TOpcode aOpCode,
                           const std::string& aChannel, const std::string& aProtocol,
                           const std::vector<std::string>& Exclude, const std::vector<std::string>& Include,
                           int aSize, TwsStreaming aStreaming);
  void DoPing(const std::string& aText) override;
  // The self-test: a client to the first binding (else GetHost/GetPort).
  void DoWatchDogMonitor() override;

 private:
  int DispatchUpgrade(const TjxoWSConnectionServer_BasePtr& Connection);
  int DispatchPost(const TjxoWSConnectionServer_BasePtr& Connection, bool aXHR);
  int DispatchEventStream(const TjxoWSConnectionServer_BasePtr& Connection);
  int ReplySession(const TjxoWSConnectionServer_BasePtr& Connection);
  // Stores the credentials and asks the user list and OnAuthentication.
  bool AuthenticateAs(const TjxoWSConnectionServer_BasePtr& Connection, TwsAuthentication aType,
                      const std::string& aUser, const std::string& aPassword);
  // The body of a post: the header-list lines after the first empty one.
  static std::string BodyOf(const jxo::plat::StringList& aHeaders);

  TjxoWSOptionsServer FOptions;
  TjxoWSSecurity_Options FSecurityOptions;
  TjxoWSQueueServer_Options FQueueOptions;
  TjxoWSFallBack_Options FFallBack;
  TjxoWSAuthenticationServer_Options FAuthentication;
  TjxoWSBindings FBindings;
  std::atomic<bool> FSSL{false};
  std::recursive_mutex FListLock;
  std::recursive_mutex FActiveLock;  // around each start, stop or restart
  std::vector<TjxoWSConnectionServer_BasePtr> FConnections;
  std::mutex FSecretLock;
  std::string FWatchDogMonitorSecret;
  TjxoWSSessionIDStore FSessionIDs;
  std::mutex FServerThreadsLock;
  struct TServerThread {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::vector<TServerThread> FServerThreads;
  void RunServerThread(std::function<void()> aMethod);
  // The handlers its connections share, with and without a handshake
  // handler at connect time; made on first use.
  std::mutex FConnectionEventsLock;
  std::shared_ptr<const TjxoWSConnectionEvents> FConnectionEvents[2];
};
