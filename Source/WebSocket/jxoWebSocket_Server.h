#pragma once
// The WebSocket server component.
//
// TjxoWSServer_Indy_Base holds the per-connection handlers (connect, execute,
// disconnect), request classification, broadcast, heartbeat and watchdog;
// TjxoWSServer owns the TCP server with its bindings and TLS; the published
// component is TjxoWebSocketServer.
//
// Threads: each accepted TCP connection runs on its own thread (or a pooled
// one); OnTCPConnect, OnUnknownProtocol and the authentication events run
// there in every notify mode. The connection objects live in the TCP
// server's per-connection Data slot; the TCP server's connection list is the
// server's connection list. Broadcasts copy their recipients and write
// outside any lock; every write has a send time-out (Options.WriteTimeOut,
// or DefaultWriteTimeOut when that is 0), so one peer that stops reading
// never stalls the others or a shutdown.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jxoBase_Options.h"
#include "jxoBase_Types.h"
#include "jxoHTTP2_Classes.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"
#include "jxoPlatform_Thread.h"
#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Connection_Server.h"

class TjxoWSCustomServer;
class TjxoWSIdLogFileServer;
class TjxoWSLoadBalancerClient;
namespace jxo::plat {
class TlsContext;
}
// Token services of the HTTP area; set by the application, never owned here.
class TjxoHTTPComponentServer_OAuth2;
class TjxoHTTPComponentServer_OAuth2_Provider;
class TjxoHTTPComponentServer_JWT;

// ---------------------------------------------------------------------------
// Option groups of the server.

class TjxoWSOptionsServer : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  // Milliseconds; a stored value of 0 or less reads as 1.
  int GetReadTimeOut() const { return ReadTimeOut > 0 ? ReadTimeOut : 1; }
  int ReadTimeOut = 10;
  int WriteTimeOut = 0;  // ms; 0: the server's DefaultWriteTimeOut
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
};

class TjxoWSSecurity_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // Comma list of origin masks; empty allows every origin.
  std::string OriginsAllowed;
};

class TjxoWSQueueServer_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoWSQueue Text, Binary, Ping;
};

class TjxoWSFlash_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  std::string Domain = "*";
  std::string Ports = "*";
};

class TjxoWSServerSentEvents_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  int Retry = 3000;
};

class TjxoWSFallBack_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoWSFlash_Options Flash;
  TjxoWSServerSentEvents_Options ServerSentEvents;
};

class TjxoWSThreadPool_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // With the pool on: connection threads never exceed it (0: no cap); a
  // connection beyond it is closed at once.
  int MaxThreads = 0;
  int PoolSize = 32;
};

enum TwsIOHandler : uint8_t { iohDefault, iohIOCP };

class TjxoWSIOCP_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  int IOCPThreads = 8;
  int WorkOpThreads = 32;
  int TimeOut = 10000;
};

// iohIOCP serves connections on the completion-port engine (jxoWebSocket_IOCP.h):
// WorkOpThreads threads, each waiting at most TimeOut ms between looks at its
// timers. IOCPThreads other than its default is refused: the engine has no
// separate completion threads.
class TjxoWSIOHandler_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TwsIOHandler IOHandlerType = iohDefault;
  TjxoWSIOCP_Options IOCP;
};

// The link to a load balancer: Host and Port of the balancer, AutoRestart the
// link's reconnect interval in seconds (0: no reconnect), the bindings it is
// told (the server's own with AutoRegisterBindings, then each
// "scheme://host:port" line of Bindings) and the server's Guid.
class TjxoWSLoadBalancerServer_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  std::string Host;
  int Port = 0;
  int AutoRestart = 0;
  bool AutoRegisterBindings = false;
  jxo::plat::StringList Bindings;
  std::string Guid;
};

class TjxoWSHTTP2Settings : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  int HeaderTableSize = 4096;
  bool EnablePush = true;
  int MaxConcurrentStreams = 2147483647;
  int InitialWindowSize = 65535;
  int MaxFrameSize = 16384;
  int MaxHeaderListSize = 2147483647;
  bool EnableConnectProtocol = false;
};

class TjxoWSHTTP2AltSvc_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
};

class TjxoWSHTTP2Events_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool OnConnect = false;
  bool OnDisconnect = false;
};

// HTTP/2 on the server: by the client connection preface (cleartext, prior
// knowledge) or by ALPN "h2" over TLS. Settings are the ones announced.
class TjxoWSHTTP2Server_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  TjxoWSHTTP2AltSvc_Options AltSvc;
  TjxoWSHTTP2Events_Options Events;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  TjxoWSHTTP2Settings Settings;
};

class TjxoWSAuthenticationOAuth_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPComponentServer_OAuth2* OAuth2 = nullptr;
  TjxoHTTPComponentServer_OAuth2_Provider* OAuth2Provider = nullptr;
};

class TjxoWSAuthenticationJWT_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPComponentServer_JWT* JWT = nullptr;
};

// How the chain asks an OAuth2 service, which stands above this area: each
// service installs its check when it is built. A service that is set while no
// check is installed authenticates nobody.
using TjxoWSOAuth2Validator = bool (*)(TjxoHTTPComponentServer_OAuth2* aService, TjxoWSConnection* aConnection,
                                       const jxo::plat::StringList& aHeaders);
using TjxoWSOAuth2ProviderValidator = bool (*)(TjxoHTTPComponentServer_OAuth2_Provider* aService,
                                               TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders);
void jxoSetOAuth2Validator(TjxoWSOAuth2Validator aCheck);
void jxoSetOAuth2ProviderValidator(TjxoWSOAuth2ProviderValidator aCheck);
// How the HTTP server variant hands plain requests to the services' own
// endpoints: each service installs them when it is built, like its check.
struct TjxoWSOAuth2Endpoints {
  // Whether the head asks for one of the service's endpoints.
  bool (*IsServiceRequest)(TjxoHTTPComponentServer_OAuth2* aService, const jxo::plat::StringList& aHeaders);
  // The request with its body; True when the service took it.
  bool (*ProcessHTTP)(TjxoHTTPComponentServer_OAuth2* aService, TjxoWSConnection* aConnection,
                      const jxo::plat::StringList& aHeaders, const std::string& aBody);
};
struct TjxoWSOAuth2ProviderEndpoints {
  bool (*IsServiceRequest)(TjxoHTTPComponentServer_OAuth2_Provider* aService, const jxo::plat::StringList& aHeaders);
  bool (*ProcessHTTP)(TjxoHTTPComponentServer_OAuth2_Provider* aService, TjxoWSConnection* aConnection,
                      const jxo::plat::StringList& aHeaders, const std::string& aBody);
  // Whether a request path needs the provider's token.
  bool (*IsPrivateEndpoint)(TjxoHTTPComponentServer_OAuth2_Provider* aService, const std::string& aPath);
};
// Static tables; null: none installed.
void jxoSetOAuth2Endpoints(const TjxoWSOAuth2Endpoints* aEndpoints);
void jxoSetOAuth2ProviderEndpoints(const TjxoWSOAuth2ProviderEndpoints* aEndpoints);
const TjxoWSOAuth2Endpoints* jxoOAuth2Endpoints();
const TjxoWSOAuth2ProviderEndpoints* jxoOAuth2ProviderEndpoints();

// A reply of a service, as the server that asked it writes it.
struct TjxoWSOAuthReply {
  bool Written = false;
  int Code = 0;
  std::string ContentType;
  std::string Body;
  std::vector<std::string> Headers;  // whole lines, Location among them for a redirect
};

// While one lives, the replies the services write on its thread land in it
// instead of on the connection: a server that answers requests itself (over
// HTTP/1.1 or on an HTTP/2 stream) writes them with its own reply writer.
class TjxoWSOAuthReplyCapture {
 public:
  TjxoWSOAuthReplyCapture();
  ~TjxoWSOAuthReplyCapture();
  TjxoWSOAuthReplyCapture(const TjxoWSOAuthReplyCapture&) = delete;
  TjxoWSOAuthReplyCapture& operator=(const TjxoWSOAuthReplyCapture&) = delete;
  // The innermost capture of the calling thread; null when none.
  static TjxoWSOAuthReplyCapture* Current();
  TjxoWSOAuthReply Reply;

 private:
  TjxoWSOAuthReplyCapture* FOuter;
};

// The installed checks; False when none is installed.
bool jxoOAuth2Validate(TjxoHTTPComponentServer_OAuth2* aService, TjxoWSConnection* aConnection,
                       const jxo::plat::StringList& aHeaders);
bool jxoOAuth2ProviderValidate(TjxoHTTPComponentServer_OAuth2_Provider* aService, TjxoWSConnection* aConnection,
                               const jxo::plat::StringList& aHeaders);

// Server authentication settings. AuthUsers lines are "name=password"; names
// match in any letter case, passwords exactly.
class TjxoWSAuthenticationServer_Options : public TjxoWSAuthentication_Options {
 public:
  TjxoWSAuthenticationServer_Options() {
    URL.Enabled = true;
    Session.Enabled = true;
  }
  void Assign(const jxo::plat::Persistent& Source) override;
  bool AllowNonAuth = false;
  jxo::plat::StringList AuthUsers;  // name=password per line
  TjxoWSAuthentication_URL URL;
  TjxoWSAuthentication_Session Session;
  TjxoWSAuthentication_Basic Basic;
  TjxoWSAuthenticationOAuth_Options OAuth;
  TjxoWSAuthenticationJWT_Options JWT;
};

// Issued session ids with the credentials they stand for. Ids expire; the
// store is bounded. Safe from any thread (the component's lock 1).
class TjxoWSSessionIDStore {
 public:
  // False when the id is already stored or aMax ids are.
  bool Add(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword, int aTimeOutMs,
           size_t aMax);
  bool Exists(const std::string& aSessionID);
  // Reads the credentials; aDelete takes the id out in the same step.
  bool Read(const std::string& aSessionID, std::string& aUser, std::string& aPassword, bool aDelete);
  void Delete(const std::string& aSessionID);

 private:
  struct TEntry {
    std::string User, Password;
    uint64_t Expires = 0;  // tick
  };
  // Under FLock; drops the id when it has expired.
  TEntry* Find(const std::string& aSessionID);
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FList;
};

// The watchdog's self-test: True when a WebSocket client reaches host:port
// (TLS unchecked: the server's own listener) on aPath within aTimeoutMs.
bool jxoWatchDogMonitorProbe(const std::string& aHost, int aPort, bool aTLS, TwsTLSVersions aVersion,
                             const std::string& aPath, int aTimeoutMs);

// ---------------------------------------------------------------------------
// Events of the server.

using TjxoWSTCPConnectEvent = std::function<void(TjxoWSConnection* Connection, bool& Accept)>;
using TjxoWSBeforeHeartBeatEvent = std::function<void(TjxoWSConnection* Connection, bool& Handled)>;
using TjxoWSAuthenticationEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& aUser, const std::string& aPassword,
                       bool& Authenticated)>;
using TjxoWSUnknownAuthenticationEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;
using TjxoWSSSLALPNSelectEvent =
    std::function<void(void* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)>;
using TjxoWSLoadBalancerServerErrorEvent = std::function<void(void* Sender, const std::string& Error)>;

using TjxoWSConnectionServerPtr = std::shared_ptr<TjxoWSConnectionServer>;

// ---------------------------------------------------------------------------

class TjxoWSServer_Indy_Base : public TjxoWSComponent_Server {
 public:
  explicit TjxoWSServer_Indy_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSServer_Indy_Base() override;

  // Lifecycle (the TCP server lives in TjxoWSServer).
  bool GetActive() override { return false; }
  virtual void SetActive(bool aValue) { (void)aValue; }
  bool Active() { return GetActive(); }
  // Run Active := True / False / stop-then-start on a short-lived thread.
  void Start() override;
  void Stop();
  void ReStart() override;

  // Option groups (setters copy).
  TjxoWSOptionsServer& Options() { return FOptions; }
  void SetOptions(const TjxoWSOptionsServer& aValue) { FOptions.Assign(aValue); }
  TjxoWSSecurity_Options& SecurityOptions() { return FSecurityOptions; }
  void SetSecurityOptions(const TjxoWSSecurity_Options& aValue) { FSecurityOptions.Assign(aValue); }
  TjxoWSQueueServer_Options& QueueOptions() { return FQueueOptions; }
  void SetQueueOptions(const TjxoWSQueueServer_Options& aValue) { FQueueOptions.Assign(aValue); }
  TjxoWSFallBack_Options& FallBack() { return FFallBack; }
  void SetFallBack(const TjxoWSFallBack_Options& aValue) { FFallBack.Assign(aValue); }
  TjxoWSSSL_Options& SSLOptions() { return FSSLOptions; }
  void SetSSLOptions(const TjxoWSSSL_Options& aValue) { FSSLOptions.Assign(aValue); }
  TjxoWSThreadPool_Options& ThreadPoolOptions() { return FThreadPoolOptions; }
  void SetThreadPoolOptions(const TjxoWSThreadPool_Options& aValue) { FThreadPoolOptions.Assign(aValue); }
  TjxoWSIOHandler_Options& IOHandlerOptions() { return FIOHandlerOptions; }
  void SetIOHandlerOptions(const TjxoWSIOHandler_Options& aValue) { FIOHandlerOptions.Assign(aValue); }
  TjxoWSAuthenticationServer_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TjxoWSAuthenticationServer_Options& aValue) { FAuthentication.Assign(aValue); }
  TjxoWSLoadBalancerServer_Options& LoadBalancer() { return FLoadBalancer; }
  void SetLoadBalancer(const TjxoWSLoadBalancerServer_Options& aValue) { FLoadBalancer.Assign(aValue); }
  TjxoWSHTTP2Server_Options& HTTP2Options() { return FHTTP2Options; }
  void SetHTTP2Options(const TjxoWSHTTP2Server_Options& aValue) { FHTTP2Options.Assign(aValue); }
  TjxoWSThrottle& Throttle() { return FThrottle; }
  void SetThrottle(const TjxoWSThrottle& aValue) { FThrottle.Assign(aValue); }
  bool SSL() const { return FSSL.load(); }
  virtual void SetSSL(bool aValue) { FSSL.store(aValue); }

  // Largest body of a request the server reads (the posts).
  int64_t MaxReadBufferSize = 1024000;
  // Largest request head (up to its blank line); a longer one is closed.
  int64_t MaxRequestHeadSize = 65536;
  // A connection's first request head must be whole within this many ms of
  // accept; one that is not (or a silent connection) is closed.
  int RequestHeadTimeOut = 10000;
  // What one connection may hold: a longer message closes with 1009; queued
  // sends past the second bound drop the connection (its peer does not read).
  // Its input holds no more than the head, a body or one read.
  uint64_t MaxMessageSize = 64ull * 1024 * 1024;
  uint64_t MaxQueuedBytes = 16ull * 1024 * 1024;
  bool UseNagle = false;
  // Send time-out (ms) used while Options.WriteTimeOut is 0, so that no write
  // waits for ever on a peer that stops reading.
  int DefaultWriteTimeOut = 30000;

  // Events (besides the seven connection events and OnHandshake,
  // OnUnknownProtocol of the bases).
  TjxoWSTCPConnectEvent OnTCPConnect;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TjxoWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TjxoWSAuthenticationEvent OnAuthentication;
  TjxoWSUnknownAuthenticationEvent OnUnknownAuthentication;
  TjxoWSSSLALPNSelectEvent OnSSLALPNSelect;
  // While TLS is switched on: the handler may be supplied (it is then used as
  // it is), else the server makes one from SSLOptions and raises the second.
  TjxoWSSSLGetHandlerEvent OnSSLGetHandler;
  TjxoWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  // The load-balancer link (on the link's reading thread).
  TNotifyEvent OnLoadBalancerConnect;
  TNotifyEvent OnLoadBalancerDisconnect;
  TjxoWSLoadBalancerServerErrorEvent OnLoadBalancerError;

  // An issued session id that is not redeemed within this many ms is gone;
  // the store holds at most MaxSessionIDs ids (a session request past that
  // is answered 503).
  int SessionIDTimeOut = 60000;
  size_t MaxSessionIDs = 10000;

  // Sending. aChannel/aProtocol select as the connection's subscription and
  // sub-protocol (empty protocol: only connections without one). With
  // LoadBalancer.Enabled a broadcast goes to the balancer, which hands it to
  // every server, this one included; while the link is down it is delivered
  // here directly.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = {}, const std::string& aProtocol = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {}) override;
  // The stream is read, never changed: each connection gets its own copy.
  void Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel = {}, const std::string& aProtocol = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {},
                 int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  // False when no enabled, open connection has that GUID (or the write
  // failed); with LoadBalancer.Enabled such a write goes to the balancer and
  // is True when the open link took it.
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  bool WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // An empty text sends the local time as "yyyymmddhhnnsszzz".
  void Ping(const std::string& aText = {});
  void DisconnectAll();

  TjxoWSConnectionServerPtr GetConnectionByGuid(const std::string& aGuid);
  TjxoWSConnectionServerPtr GetConnectionByIndex(int Index);
  // Connections whose object is built (handshake done or not).
  int Count();
  std::vector<TjxoWSConnectionPtr> LockList() override;
  void UnLockList() override;

  // The watchdog monitor's path secret while the server runs; empty otherwise.
  std::string WatchDogMonitorSecret();

  // The load-balancer link, made on first use (null while LoadBalancer.Enabled is off).
  std::shared_ptr<TjxoWSLoadBalancerClient> LoadBalancerClient();
  // The records a balancer is sent when the link opens, in order: server
  // data, bindings, one record per open connection, "ready".
  std::vector<std::string> LoadBalancerRecords();
  // A connection's record, Active as given.
  std::string LoadBalancerConnectionRecord(TjxoWSConnection& aConnection, bool aActive);
  void DoEventConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) override;

  void OnHeartBeatTimeoutEvent(TjxoTimer* Sender) override;

  // Handlers of the TCP server (run on the connection's thread).
  virtual void OnServerConnectEvent(const jxo::plat::TcpServerConnectionPtr& AContext);
  virtual void OnServerMessageEvent(TjxoWSConnection* Connection, const std::string& Text);
  virtual void OnServerBinaryEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream);
  virtual void OnServerFragmentedEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream,
                                       TOpcode OpCode, bool Continuation);
  virtual void OnServerDisconnectEvent(const jxo::plat::TcpServerConnectionPtr& AContext);
  virtual void OnServerExecuteEvent(const jxo::plat::TcpServerConnectionPtr& AContext) { (void)AContext; }
  // Type 1 after each handshake: the specification check, then the connect event.
  virtual void OnConnectionUpdateEvent(TjxoWSConnection* Connection, int aType);

  virtual void DoXHRPostRequest(const TjxoWSConnectionServerPtr& Connection, const std::string& aBody);
  virtual void DoProtocolPostRequest(const TjxoWSConnectionServerPtr& Connection, const std::string& aBody);
  virtual bool DoServeBuiltInFile(const TjxoWSConnectionServerPtr& Connection, const std::string& aRequestLine,
                                  int aStreamId, bool aNotFoundReply);
  // Switches a connection whose input begins with the client connection
  // preface to HTTP/2: settings from HTTP2Options, the connect event by
  // HTTP2Options.Events, then the frames after the preface are read.
  virtual void DoStartHTTP2Connection(const TjxoWSConnectionServerPtr& Connection);
  // The HTTP/2 handlers of a connection: a request (nothing here), and the
  // creation and end of a request body's stream (nothing here).
  virtual void OnHTTP2RequestEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                   const TBytes& aBytes, uint32_t aStreamIdentifierRequest,
                                   uint32_t aStreamIdentifierPush, jxo::plat::Stream* aPostStream);
  virtual void OnHTTP2ReadCreatePostStreamEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                                std::shared_ptr<jxo::plat::Stream>& aPostStream);
  virtual void OnHTTP2ReadDonePostStreamEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                              const std::shared_ptr<jxo::plat::Stream>& aPostStream);
  // Pre-load links per request path, pushed with HTTP/2 responses to GET.
  TjxoHTTP2PushPromiseList& PushPromiseList() { return FPushPromiseList; }
  // Closes the TCP connection without a goodbye and without the disconnect handler.
  virtual void DoDropConnection(const TjxoWSConnectionServerPtr& Connection);
  // Drops a connection that raised no event: its socket goes at once, only
  // the object may wait in the delayed-free list.
  virtual void DoDiscardContextConnection(const jxo::plat::TcpServerConnectionPtr& AContext);
  // The session request of the authentication scheme (answered only when authenticated).
  virtual void ReplySessionRequest(const TjxoWSConnectionServerPtr& Connection, const std::string& aTarget);

  // Authentication (all on the connection's thread). The user list, then
  // OnAuthentication; a verdict True of type authSession stores the
  // connection's session id with those credentials.
  virtual void OnServerAuthenticationEvent(TjxoWSConnection* Connection, const std::string& aUser,
                                           const std::string& aPassword, bool& Authenticated);
  // Raises the authentication event with the connection's stored user and
  // password and its verdict; stores the verdict it leaves.
  virtual bool DoAuthentication(const TjxoWSConnectionServerPtr& Connection);
  // The chain, first applicable link decides; True when authenticated.
  virtual bool DoAuthenticationChain(const TjxoWSConnectionServerPtr& Connection);
  virtual bool DoBasicAuthentication(const TjxoWSConnectionServerPtr& Connection, const std::string& aCredentials);
  virtual bool DoURLAuthentication(const TjxoWSConnectionServerPtr& Connection, const std::string& aTarget);
  virtual bool DoSessionAuthentication(const TjxoWSConnectionServerPtr& Connection, const std::string& aTarget);
  virtual bool DoUnknownAuthentication(const TjxoWSConnectionServerPtr& Connection);
  // Raises OnAuthentication alone.
  virtual void DoNotifyAuthentication(TjxoWSConnection* Connection, const std::string& aUser,
                                      const std::string& aPassword, bool& Authenticated);
  virtual void DoSendResponseHTTP(const TjxoWSConnectionServerPtr& Connection, const std::string& aContent,
                                  const std::string& aContentType);
  // Status 401 "Unauthorized".
  virtual void DoOAuth2Unauthorized(const TjxoWSConnectionServerPtr& Connection);
  virtual void DoJWTUnauthorized(const TjxoWSConnectionServerPtr& Connection);

  // The session-id store. Ids expire (SessionIDTimeOut); False when the id
  // is already stored or the store is full.
  bool AddSessionID(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword);
  bool SessionIDExists(const std::string& aSessionID);
  bool GetSessionCredentials(const std::string& aSessionID, std::string& aUser, std::string& aPassword);
  void DeleteSessionID(const std::string& aSessionID);
  // Looks up and deletes in one step, so an id redeems exactly one login.
  bool TakeSessionID(const std::string& aSessionID, std::string& aUser, std::string& aPassword);

 protected:
  virtual std::vector<jxo::plat::TcpServerConnectionPtr> Contexts() { return {}; }
  // Stops the timers and frees what waits for freeing; the live server's
  // destructor calls it after switching off.
  void ShutdownIndyBase();
  void DoBroadcast(const std::string* aMessage, jxo::plat::Stream* aStream, TOpcode aOpCode,
                   const std::string& aChannel, const std::string& aProtocol, const std::vector<std::string>& Exclude,
                   const std::vector<std::string>& Include, int aSize, TwsStreaming aStreaming);
  void DoPing(const std::string& aText) override;
  void SetWatchDogMonitorSecret(const std::string& aValue);
  // Runs the watchdog self-test: a client connects to the first binding.
  void DoWatchDogMonitor() override;
  virtual std::string MonitorHost() { return "127.0.0.1"; }
  virtual int MonitorPort() { return 0; }
  // True when the listener turns new connections away (the monitor's too).
  virtual bool AtConnectionLimit() { return false; }
  // The listening bindings a balancer is told: "host", port, TLS.
  struct TLoadBalancerBinding {
    std::string Host;
    int Port = 0;
    bool SSL = false;
  };
  virtual std::vector<TLoadBalancerBinding> OwnBindings() { return {}; }
  // Switches the link on (start-up) or off (shut-down).
  void StartLoadBalancer();
  void StopLoadBalancer();
  // Frees the link (destructors).
  void FreeLoadBalancer();
  virtual int SocketWriteTimeOut();
  // Some kind of send goes through the connections' queues.
  bool QueuesSends();
  // The connection objects of the live TCP connections (a copy).
  std::vector<TjxoWSConnectionServerPtr> ConnectionsCopy();
  // Clears the context's Data under the list lock.
  void ClearContextData(const jxo::plat::TcpServerConnectionPtr& AContext);
  // Waits for the start/stop/restart threads (the live server's destructor
  // calls it before switching off).
  void WaitServerThreads();

  std::recursive_mutex FListLock;  // LockList/UnLockList
  std::recursive_mutex FActiveLock;  // Start/Stop threads around SetActive

 public:
  // Runs aMethod under the component's activation lock; exceptions go to OnException.
  void RunLocked(const std::function<void()>& aMethod);
  // True when no start/stop/restart thread is running.
  bool ServerThreadsIdle();

 protected:
  void RunServerThread(const std::string& aMethod);

 private:
  TjxoWSOptionsServer FOptions;
  TjxoWSSecurity_Options FSecurityOptions;
  TjxoWSQueueServer_Options FQueueOptions;
  TjxoWSFallBack_Options FFallBack;
  TjxoWSSSL_Options FSSLOptions;
  TjxoWSThreadPool_Options FThreadPoolOptions;
  TjxoWSIOHandler_Options FIOHandlerOptions;
  TjxoWSAuthenticationServer_Options FAuthentication;
  TjxoWSLoadBalancerServer_Options FLoadBalancer;
  TjxoWSHTTP2Server_Options FHTTP2Options;
  TjxoHTTP2PushPromiseList FPushPromiseList;
  TjxoWSThrottle FThrottle;
  std::atomic<bool> FSSL{false};
  std::mutex FSecretLock;
  std::string FWatchDogMonitorSecret;
  std::mutex FServerThreadsLock;
  std::vector<std::unique_ptr<jxo::plat::Thread>> FServerThreads;
  std::mutex FLoadBalancerLock;
  std::shared_ptr<TjxoWSLoadBalancerClient> FClientLoadBalancer;
  void DoLoadBalancerConnect();
  void DoLoadBalancerError(const std::string& aError);
  // The link's writes by GUID, never handed back to the balancer.
  bool WriteLocal(const std::string& aGuid, const std::string* aMessage, jxo::plat::Stream* aStream, int aSize,
                  TwsStreaming aStreaming);
  TjxoWSSessionIDStore FSessionIDList;
  // The handlers its connections share: one block for each combination of a
  // handshake handler and channel tracking at connect time, made on first use.
  std::shared_ptr<const TjxoWSConnectionEvents> ConnectionEvents(bool aHandshake, bool aChannels);
  TjxoWSHTTP2RequestEvent HTTP2RequestHandler();
  std::mutex FConnectionEventsLock;
  std::shared_ptr<const TjxoWSConnectionEvents> FConnectionEvents[4];
  // The token links; True when one of them authenticated the connection.
  bool FindToken(const TjxoWSConnectionServerPtr& Connection);
  // Stores type and credentials on the connection, then DoAuthentication.
  bool AuthenticateAs(const TjxoWSConnectionServerPtr& Connection, TwsAuthentication aType, const std::string& aUser,
                      const std::string& aPassword);

 protected:
  // The traffic log while active with LogFile.Enabled.
  std::mutex FLogLock;
  std::shared_ptr<TjxoWSIdLogFileServer> FLogServer;
};

class TjxoWSServer : public TjxoWSServer_Indy_Base {
 public:
  explicit TjxoWSServer(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSServer() override;

  bool GetActive() override;
  // Raises what the TCP server raises (port in use, TLS files).
  void SetActive(bool aValue) override;
  int Port() const { return FPort; }
  void SetPort(int aValue) { FPort = aValue; }
  // Bindings (change while inactive). Port 0 takes the component's Port.
  void AddBinding(const std::string& aIP, int aPort, jxo::plat::IpVersion aVersion = jxo::plat::IpVersion::V4);
  void ClearBindings();
  std::vector<jxo::plat::ServerBinding> Bindings();
  // The port actually bound by the index-th binding while active (Port 0
  // asks for a free one); 0 when inactive or no such binding.
  int BoundPort(size_t aIndex = 0);
  void SetSSL(bool aValue) override;
  bool ThreadPool() const { return FThreadPool; }
  void SetThreadPool(bool aValue) { FThreadPool = aValue; }
  int MaxConnections = 0;

  TjxoWSCustomServer& TCPServer() { return GetTCPServer(); }
  // Stops every delivery, waits for the start/stop threads and switches the
  // server off (its connection threads end). Idempotent.
  void ShutdownLive();

  void OnServerExecuteEvent(const jxo::plat::TcpServerConnectionPtr& AContext) override;
  void OnServerDisconnectEvent(const jxo::plat::TcpServerConnectionPtr& AContext) override;
  // Serves a built-in file for ":method :path HTTP/2" (with the pre-load
  // links pushed first); 404 when nothing answered the stream.
  void OnHTTP2RequestEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders, const TBytes& aBytes,
                           uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                           jxo::plat::Stream* aPostStream) override;

 protected:
  virtual TjxoWSCustomServer& GetTCPServer();
  std::vector<jxo::plat::TcpServerConnectionPtr> Contexts() override;
  std::string MonitorHost() override;
  int MonitorPort() override;
  bool AtConnectionLimit() override;
  std::vector<TLoadBalancerBinding> OwnBindings() override;
  // The HTTP server variant answers HTTP/1.x requests that no earlier row
  // takes (DoExecuteHTTPRequest, which returns what ClassifyRequest returns)
  // and HTTP/2 requests itself.
  virtual bool ServesHTTPRequests() { return false; }
  virtual bool DoExecuteHTTPRequest(const jxo::plat::TcpServerConnectionPtr& AContext,
                                    const TjxoWSConnectionServerPtr& Connection, size_t aHeadLength) {
    (void)AContext, (void)Connection, (void)aHeadLength;
    return false;
  }
  // One step of reading and classifying the first request of a connection;
  // True when it goes on (frames), False while it waits for more and once it
  // is answered or discarded. Only a whole, valid head is answered; a head
  // that is refused, too large or not whole by the deadline (from accept) is
  // closed.
  virtual bool ClassifyRequest(const jxo::plat::TcpServerConnectionPtr& AContext,
                               const TjxoWSConnectionServerPtr& Connection);
  // The TLS context for SSLOptions (TLS 1.2 at least).
  virtual std::shared_ptr<jxo::plat::TlsContext> DoCreateSSLContext();
  // The server's TLS handler: OnSSLGetHandler's, else DoCreateSSLContext's
  // followed by OnSSLAfterCreateHandler.
  virtual std::shared_ptr<jxo::plat::TlsContext> DoCreateSSLHandler();
  // The post's body once it is all there (within RequestHeadTimeOut of its
  // head): the head and body leave the input, the post is answered and the
  // connection closed.
  void StepPost(const jxo::plat::TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection);

 private:
  // The rows of the classification for a whole, valid head (its lines in the
  // connection's HeadersRequest), and the ways a connection goes on.
  bool ClassifyHead(const jxo::plat::TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection,
                    size_t aHeadLength);
  bool AcceptUpgrade(const jxo::plat::TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection,
                     size_t aHeadLength);
  // The XHR post (aXHR) or the sub-protocol post: body, answer, close.
  bool AnswerPost(const jxo::plat::TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection,
                  size_t aHeadLength, bool aXHR);
  bool ServeFlashPolicy(const jxo::plat::TcpServerConnectionPtr& AContext,
                        const TjxoWSConnectionServerPtr& Connection);
  bool StartEventStream(const jxo::plat::TcpServerConnectionPtr& AContext,
                        const TjxoWSConnectionServerPtr& Connection);
  bool AcceptUnknownProtocol(const jxo::plat::TcpServerConnectionPtr& AContext,
                             const TjxoWSConnectionServerPtr& Connection);
  // The chain for a request that goes on; False when it failed and the
  // connection was answered as the failed link asks and discarded. A failed
  // upgrade with a close code goes on to its handshake and that close.
  bool PassAuthentication(const jxo::plat::TcpServerConnectionPtr& AContext,
                          const TjxoWSConnectionServerPtr& Connection, bool aUpgrade);
  // Served files with Basic on: a 401 challenge unless the chain passes.
  bool PassFileAuthentication(const jxo::plat::TcpServerConnectionPtr& AContext,
                              const TjxoWSConnectionServerPtr& Connection);
  // Writes queued sends, then waits for input; True when some is buffered.
  bool WaitForInput(jxo::plat::IoHandler& aIo, TjxoWSConnectionServer& aConnection);

  std::unique_ptr<TjxoWSCustomServer> FTCPServer;
  std::mutex FTCPServerLock;
  int FPort = 80;
  bool FThreadPool = false;
};

// A class deriving further calls ShutdownLive() first in its destructor:
// connection threads call the virtual handlers until the server is off.
class TjxoWebSocketServer : public TjxoWSServer {
 public:
  using TjxoWSServer::TjxoWSServer;
  ~TjxoWebSocketServer() override;
};
