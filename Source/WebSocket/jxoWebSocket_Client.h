#pragma once
// The WebSocket client: its TCP socket with a reading thread (TjxoIdTCPClient),
// the client-side connection that writes the upgrade request and checks the
// reply (TjxoWSConnectionClient) and the component (TjxoWSClient).
//
// Threads: Active, Connect and Disconnect run on the caller's thread, which
// also makes the TCP (and TLS) connection and writes the upgrade request; the
// reply and every frame are read on the socket's reading thread. A redirect
// and a watchdog reconnect run on worker threads of the client, never on the
// reader or the main thread. Heartbeat and watchdog ticks come from their
// timers by the notify mode. A token source reports on its own thread and the
// client connects from there; its reports stop reaching the client when the
// client goes.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoHTTP_Classes.h"
#include "jxoPlatform_Net.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Connection_Indy.h"

namespace jxo::plat {
class TlsContext;
}
class TjxoIdHTTP;
class TjxoIdSSLIOHandlerSocketSChannel;
class TjxoWSIdLogFileClient;
class TjxoHTTP2_ClientConnection;

using TjxoNotifyEvent = std::function<void()>;
using TjxoReadThreadExceptionEvent = std::function<void(const std::exception& E)>;

class TjxoIdTCPClient;

// The TLS handler the client made for a connection: its OpenSSL context, or
// the SChannel-style handler (TLSOptions.IOHandler = iohSChannel). Exactly
// one is set; settings changed on it apply to that connection.
struct TjxoWSClientSSLHandler {
  std::shared_ptr<jxo::plat::TlsContext> Context;
  TjxoIdSSLIOHandlerSocketSChannel* SChannel = nullptr;
};
using TjxoWSClientSSLAfterCreateHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, const TjxoWSClientSSLHandler& aSSLHandler)>;

// Waits for input in 10 ms slices and hands it to the client.
class TjxoTCPReadThread {
 public:
  explicit TjxoTCPReadThread(TjxoIdTCPClient* aClient);
  ~TjxoTCPReadThread();
  TjxoTCPReadThread(const TjxoTCPReadThread&) = delete;
  TjxoTCPReadThread& operator=(const TjxoTCPReadThread&) = delete;

  void Terminate();
  void ForceTerminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated.load(); }
  // The owner is ending the reads: a failure from now on is of its making
  // (a socket it is closing), no read error.
  bool OwnerStopping() const { return FTerminated.load() || !FReadSocket.load(); }
  // Joins unless called from the thread itself.
  void WaitFor();
  bool IsCurrentThread() const;
  bool Finished() const { return FFinished.load(); }

  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FExecuted{false};

 private:
  void Execute();
  TjxoIdTCPClient* FClient;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

// A TCP (optionally TLS) client socket with its own reading thread.
class TjxoIdTCPClient {
 public:
  TjxoIdTCPClient();
  virtual ~TjxoIdTCPClient();
  TjxoIdTCPClient(const TjxoIdTCPClient&) = delete;
  TjxoIdTCPClient& operator=(const TjxoIdTCPClient&) = delete;

  std::string Host;
  uint16_t Port = 0;
  int64_t ConnectTimeout = 10000;  // ms for every address of the host together
  int64_t ReadTimeout = -1;
  int64_t SendTimeout = 10000;
  bool UseNagle = false;
  jxo::plat::IpVersion IPVersion = jxo::plat::IpVersion::V4;
  bool AnyIPVersion = false;  // try every address the resolver gives
  // Local port range to bind to; 0 and 0: any port.
  uint16_t BoundPortMin = 0, BoundPortMax = 0;
  // Seconds SO_LINGER keeps unsent data at close; -1: the system's default.
  int LingerState = -1;
  // TCP keep-alive: ms of silence before the first probe and between probes.
  bool KeepAlive = false;
  int64_t KeepAliveTime = 7200000, KeepAliveInterval = 1000;
  TjxoTCPMode FTCPMode = tcpmDefault;
  // TLS context for the next Connect; null: plain TCP.
  std::shared_ptr<jxo::plat::TlsContext> TLSContext;
  // A TLS handler of another kind for the next Connect (used once; before TLSContext).
  std::shared_ptr<jxo::plat::IoHandler> TLSHandler;
  // A proxy tunnel to Host:Port; the socket then connects to the proxy.
  std::shared_ptr<jxo::plat::ProxyConnector> Proxy;
  // Traffic log and throttle for the next Connect.
  std::shared_ptr<jxo::plat::IoIntercept> Intercept;

  // Raised on the reading thread.
  TjxoNotifyEvent OnThread;
  TjxoNotifyEvent OnRead;
  TjxoReadThreadExceptionEvent OnReadException;
  // After TCP and TLS are up, before reading starts (caller's thread).
  TjxoNotifyEvent OnConnected;

  // Raises SocketError / TlsError.
  void Connect();
  // Stops reading and closes the socket; waits for the reading thread unless
  // called from it.
  void Disconnect(bool ANotifyPeer = true);
  bool Connected();
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  std::shared_ptr<jxo::plat::IoHandler> IOHandler();
  bool InReadingThread();
  // Stops the reading thread without closing the socket.
  void StopReadThread();

 protected:
  virtual void DoNotifyThread();
  virtual void DoNotifyRead();
  virtual void DoNotifyReadException(const std::exception& E);
  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }

 private:
  friend class TjxoTCPReadThread;
  void FreeReadThread();
  std::mutex FLock;  // guards the handler and thread pointers
  std::shared_ptr<jxo::plat::IoHandler> FIOHandler;
  std::unique_ptr<TjxoTCPReadThread> FTCPRead;
  jxo::plat::RecursiveLock FCS;
};

class TjxoWSCustomClient : public TjxoIdTCPClient {};

class TjxoWSOptionsClient : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  std::string Origin;
  // The request path and query; read with a "/" in front.
  std::string GetParameters();
  void SetParameters(const std::string& aValue) { FParameters = aValue; }
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;

 private:
  std::string FParameters;
};

class TjxoWSAuthenticationClient_URL : public TjxoWSAuthentication_URL {};
class TjxoWSAuthenticationClient_Basic : public TjxoWSAuthentication_Basic {};

// ID, Extensions and Protocols come from the server's session reply.
class TjxoWSAuthenticationClient_Session : public TjxoWSAuthentication_Session {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string ID;  // a credential: never logged
  std::string Extensions;
  std::string Protocols;
};

// A token source (not owned) gives AuthName and AuthToken before each connection.
class TjxoWSAuthenticationClient_Token : public TjxoWSAuthentication_Token {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPComponentClientAuthToken_Base* JWT = nullptr;
  TjxoHTTPComponentClientAuthToken_Base* OAuth = nullptr;
};

class TjxoWSAuthenticationClient_Options : public TjxoWSAuthentication_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string User;
  std::string Password;  // never logged
  TjxoWSAuthenticationClient_URL URL;
  TjxoWSAuthenticationClient_Session Session;
  TjxoWSAuthenticationClient_Basic Basic;
  TjxoWSAuthenticationClient_Token Token;
  TjxoWSAuthenticationClient_Options() { URL.Enabled = true; }
};

class TjxoWSProxy_Options : public TjxoSocketProxy_Options {
 public:
  TjxoWSProxy_Options() { Port = 8080; }
};

// A balancer that names the server (GET /jxo@lb@client@get@binding), or a
// list of "scheme://host:port" entries to pick from.
class TjxoWSLoadBalancerClient_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  std::string Host;
  int Port = 0;
  jxo::plat::StringList Servers;
};

// The parsed upgrade reply.
class TjxoWSHandShakeClient {
 public:
  bool FRedirect = false;
  std::string FAccept;
  std::string FLocation;
  std::string FProtocols;
  std::string FExtensions;
  std::string FStatus;
};

using TjxoWSRedirectEvent = std::function<void(TjxoWSConnection* Sender, const std::string& aLocation)>;

class TjxoWSConnectionClient : public TjxoWSConnection_Indy {
 public:
  TjxoWSConnectionClient();
  ~TjxoWSConnectionClient() override;
  std::string FHost;
  int FPort = 80;
  bool FTLS = false;
  std::string FKey;
  // Offered sub-protocols, comma list.
  std::string FProtocols;
  TjxoWSOptionsClient FOptions;
  TjxoWSAuthenticationClient_Options FAuthentication;
  bool FSendCredentials = true;
  TjxoWSHandShakeClient FHandshake;
  std::atomic<bool> FBeforeDisconnect{false};

  TjxoWSConnectionEvent FOnEnabled;
  TjxoWSConnectionEvent FOnBeforeDisconnect;
  TjxoWSRedirectEvent FOnRedirect;
  // Edits the request's header list before it is written.
  TjxoWSConnectionEvent FOnHandshakeRequest;

  // Upgrade request lines (without the blank line).
  void BuildUpgradeRequest();
  // Writes the upgrade request, or enables a raw TCP connection at once.
  void DoInitialize();
  // Reads the reply head once it is complete and checks it.
  void DoHandshake() override;
  // Largest reply head accepted.
  size_t MaxHeadSize = 16384;

  // The WebSocket over an HTTP/2 stream (transport trpRFC8441): the preface
  // and SETTINGS go out at DoInitialize, the CONNECT request once the
  // server's SETTINGS allow it, and from the ":status" 200 response on every
  // frame travels in DATA of that stream. The byte operations below then
  // work on the stream's DATA, so the frame reader and writer run unchanged.
  // One lock serialises the HTTP/2 engine and the socket writes of what it
  // produced; it is taken after the main lock, never before it.
  // The CONNECT request's header list in HeadersResponse(), "name = value" lines.
  void DoWriteHTTP2Headers();
  void ReadData(bool aMaskRequired) override;
  size_t GetInputBufferSize() override;
  size_t TakeInput(TInputTake aTake, void* aContext) override;
  size_t ReadBytes(uint8_t* aBuffer, size_t aCount) override;
  using TjxoWSConnection_Indy::ReadBytes;
  void WriteBytes(const uint8_t* aData, size_t aSize) override;
  using TjxoWSConnection_Indy::WriteBytes;
  void WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) override;
  void ClearInputBuffer() override;
  void DoClose(int aCloseCode) override;
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;

 protected:
  // The connection's extensions take the server's answer; raises on an
  // extension that was not offered or a value that cannot be accepted.
  virtual void DoDecodeExtensions(const std::string& aExtensions) { Extensions().DecodeExtensions(aExtensions); }
  void CheckReply(const std::string& aHead);
  // The Authorization lines of the request, when credentials go to this host.
  void AddCredentials(jxo::plat::StringList& aLines);
  // The server's sub-protocol must be one that was offered.
  void CheckProtocol(const std::string& aProtocol);

 private:
  // Server octets into the engine, then what it answered to the socket.
  void PumpHTTP2();
  // The request when the server's SETTINGS allow it; the response when it came.
  void DoHTTP2Handshake();
  void FlushHTTP2Locked();
  std::mutex FH2Lock;
  std::unique_ptr<TjxoHTTP2_ClientConnection> FH2;
};

class TjxoWSClient;
using TjxoWSBeforeConnectEvent = std::function<void(TjxoWSClient* Sender)>;
using TjxoWSClientBeforeHeartBeatEvent =
    std::function<void(TjxoWSClient* Sender, TjxoWSConnection* Connection, bool& Handled)>;
using TjxoWSBeforeWatchDogEvent = std::function<void(TjxoWSClient* Sender, bool& Handled)>;
using TjxoWSLoadBalancerErrorEvent = std::function<void(TjxoWSClient* Sender, const std::string& Error)>;

class TjxoWSClient : public TjxoWSComponent_Client_Indy {
 public:
  explicit TjxoWSClient(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSClient() override;

  bool GetActive() override;
  void SetActive(bool aValue) override;
  bool Active() { return GetActive(); }
  bool Connect(int aTimeout);
  bool Disconnect(int aTimeout);
  bool Connected();
  // Active := True / False on a short-lived thread.
  void Start();
  void Stop();

  void SetURL(const std::string& aValue) override;
  void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  void WriteData(jxo::plat::Stream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  std::string WriteAndWaitData(const std::string& aText, int aTimeOut) override;
  void Ping(const std::string& aText);
  bool Ping(int aTimeout, const std::string& aText);
  // The current connection (null when none).
  std::shared_ptr<TjxoWSConnectionClient> Connection();

  TjxoWSOptionsClient& Options() { return FOptions; }
  void SetOptions(const TjxoWSOptionsClient& aValue) { FOptions.Assign(aValue); }
  TjxoWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TjxoWSAuthenticationClient_Options& aValue) { FAuthentication.Assign(aValue); }
  TjxoWSQueueOptions& QueueOptions() { return FQueueOptions; }
  TjxoWSProxy_Options& Proxy() { return FProxy; }
  void SetProxy(const TjxoWSProxy_Options& aValue) { FProxy.Assign(aValue); }
  TjxoWSLoadBalancerClient_Options& LoadBalancer() { return FLoadBalancer; }
  void SetLoadBalancer(const TjxoWSLoadBalancerClient_Options& aValue) { FLoadBalancer.Assign(aValue); }

  // TCP connect time-out in ms; 0: the time-out of Connect, else 10 s.
  int ConnectTimeout = 0;
  int ReadTimeout = -1;
  int WriteTimeout = 0;
  // A longer message from the server ends the connection with 1009.
  uint64_t MaxMessageSize = 64ull * 1024 * 1024;
  bool UseNagle = false;
  jxo::plat::IpVersion IPVersion = jxo::plat::IpVersion::V4;
  // Local port range to bind to; 0 and 0: any port.
  uint16_t BoundPortMin = 0, BoundPortMax = 0;
  // Seconds SO_LINGER keeps unsent data at close; -1: the system's default.
  int LingerState = -1;
  // Time allowed for the upgrade reply in ms; 0: the time-out of Connect, else 10 s.
  int HandshakeTimeout = 0;
  // Redirects followed in a row before giving up.
  int MaxRedirects = 5;

  TjxoWSBeforeConnectEvent OnBeforeConnect;
  // On the heartbeat timer's delivery thread; Handled skips this tick's ping.
  TjxoWSClientBeforeHeartBeatEvent OnBeforeHeartBeat;
  // Before each watchdog reconnect; Handled skips it.
  TjxoWSBeforeWatchDogEvent OnBeforeWatchDog;
  // The balancer could not be asked; the server list is tried next.
  TjxoWSLoadBalancerErrorEvent OnLoadBalancerError;
  // May supply the TLS handler for the next connection (used as it is).
  TjxoWSSSLGetHandlerEvent OnSSLGetHandler;
  // After the client made its own handler (either kind), before it is used.
  TjxoWSClientSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  // Each certificate of the server's chain when TLSOptions.VerifyCertificate
  // is on (the client's own handler, on the connecting thread).
  TjxoWSSSLVerifyPeerEvent OnSSLVerifyPeer;

  // Pings the open connection unless a sub-protocol keeps it alive itself.
  void OnHeartBeatEvent(TjxoTimer* Sender) override;
  void OnHeartBeatExceptionEvent(TjxoTimer* Sender, const std::exception& E) override;
  // Reports "HeartBeat Timeout exceeded." and closes the connection.
  void OnHeartBeatTimeoutEvent(TjxoTimer* Sender) override;
  void OnHeartBeatTimeoutExceptionEvent(TjxoTimer* Sender, const std::exception& E) override;
  // Reconnects on a worker thread while the client is not active.
  void OnWatchDogEvent(TjxoTimer* Sender) override;
  void OnWatchDogExceptionEvent(TjxoTimer* Sender, const std::exception& E) override;

  // The token source's events.
  virtual void OnAuthTokenEvent(jxo::plat::Component* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  virtual void OnAuthTokenErrorEvent(jxo::plat::Component* Sender, const std::string& Error,
                                     const std::string& ErrorDescription, const std::string& Data);

 protected:
  // The session request: True when the server gave a session ID.
  virtual bool DoGetSession();
  virtual std::string GetSessionURL();
  virtual std::string GetSessionStreamText() { return {}; }
  // Lines 1 to 3 of the reply (when there are more than two): ID, extensions, protocols.
  virtual bool DoReadSession(const std::string& aText);
  // May replace Host, Port and TLS (TLS is never turned off).
  virtual void SelectLoadBalancerServer();
  // The proxy tunnel and the intercepts of the next socket.
  virtual void SetProxy(TjxoIdTCPClient& aSocket);
  virtual void DoLoadBalancerError(const std::string& aError);
  virtual void DoStopReadThread();
  // Gives the socket OnSSLGetHandler's context, else the client's own handler
  // by TLSOptions.IOHandler, after OnSSLAfterCreateHandler has seen it.
  virtual void DoCreateSSLHandler(TjxoIdTCPClient& aSocket);
  // OpenSSL's verdict on one certificate, through OnSSLVerifyPeer.
  virtual bool OnVerifyPeerEvent(void* aCertificate, bool aOk, int aDepth, int aError);
  virtual void OnClientConnectedEvent();
  virtual void OnClientRedirectEvent(TjxoWSConnection* Sender, const std::string& aLocation);
  virtual void OnClientEnabledEvent(TjxoWSConnection* Sender);
  virtual void OnClientMessageEvent(TjxoWSConnection* Sender, const std::string& aText);
  virtual void OnClientBinaryEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream);
  virtual void OnClientFragmentedEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream, TOpcode aOpCode,
                                       bool aContinuation);
  virtual void OnClientHandshakeEvent(TjxoWSConnection* Sender);
  virtual void OnReadEvent();
  virtual void OnReadExceptionEvent(const std::exception& E);
  virtual void OnThreadEvent();
  virtual void DoClientDisconnect(const std::shared_ptr<TjxoWSConnectionClient>& aConnection);

 private:
  void Activate();
  // Puts "h2" first in the TLS options' ALPN offer (RFC 8441 over TLS).
  void OfferHTTP2();
  // Authentication of an activation; False when a token source connects later.
  bool Authenticate();
  // The last step of an activation: the TCP connect of the prepared socket.
  void ConnectSocket(const std::shared_ptr<TjxoWSCustomClient>& aSocket);
  void ReportActivationError(const std::exception& aError, std::exception_ptr aException);
  // After a failed connection or a disconnect, while the watchdog has attempts left.
  void RestartWatchDog();
  void SetIntercepts(TjxoIdTCPClient& aSocket);
  // A temporary HTTP client with this client's proxy and TLS settings.
  void ConfigureHTTP(TjxoIdHTTP& aHTTP);
  bool PickFromServers();
  // Whether the connection's sub-protocol object (or the API) sends its own keep-alive.
  bool KeepsAliveItself(const TjxoWSConnection& aConnection);
  void Deactivate();
  // Runs aWork on a worker thread (joined by the destructor); finished ones are reaped.
  void RunWorker(std::function<void()> aWork);
  // Takes the switch lock; False on a reading thread while another thread holds it.
  bool LockSwitch(std::unique_lock<std::recursive_mutex>& aLock);
  void JoinWorkers();
  int64_t EffectiveTimeout(int aValue) const;

  std::recursive_mutex FActiveLock;  // serialises activation and deactivation
  std::mutex FConnLock;              // guards FWSConnection and FTCPClient
  std::shared_ptr<TjxoWSCustomClient> FTCPClient;
  std::shared_ptr<TjxoWSCustomClient> FRetiredTCPClient;  // under FActiveLock
  std::shared_ptr<TjxoWSConnectionClient> FWSConnection;
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FAwaitingToken{false};  // a token source connects when its token arrives
  // Completed handshakes: Connect succeeds on a handshake of its own even when
  // the peer has already closed again by the time Connect looks.
  std::atomic<uint64_t> FHandshakes{0};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<uint64_t> FHandshakeDeadline{0};
  std::atomic<int> FConnectWait{0};  // time-out of the running Connect call
  TjxoWSOptionsClient FOptions;
  TjxoWSAuthenticationClient_Options FAuthentication;
  TjxoWSQueueOptions FQueueOptions;
  // Redirect bookkeeping: the host that credentials belong to, hops so far,
  // whether the chain started on TLS.
  std::string FCredentialHost;
  int FRedirects = 0;
  bool FRedirecting = false;
  bool FStartedTLS = false;
  TjxoWSProxy_Options FProxy;
  TjxoWSLoadBalancerClient_Options FLoadBalancer;
  std::mutex FAuthLock;  // the token's two strings, written by the token source's thread
  std::unique_ptr<TjxoAuthTokenBinding> FTokenBinding;
  std::shared_ptr<TjxoWSIdLogFileClient> FInterceptLogFile;
  std::string FInterceptLogFileName;
  struct Worker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex FWorkerLock;
  std::vector<Worker> FWorkers;
  std::atomic<bool> FClosing{false};
  // What the verify hook of the client's own TLS contexts calls: a context
  // may outlive the client (kept by an application), and then gets
  // OpenSSL's verdict alone. Cleared first thing by the destructor, which
  // waits for a running verification.
  struct VerifyTarget {
    std::mutex Lock;
    TjxoWSClient* Client = nullptr;
  };
  std::shared_ptr<VerifyTarget> FVerifyTarget;
};
