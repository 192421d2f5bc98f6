#pragma once
// DTLS over datagrams that someone else carries. The component never touches a
// socket: its owner feeds it every datagram received from a peer (Read) and
// every plaintext to send (Write), and puts on the wire what OnWrite hands it.
// One OpenSSL session per peer address, each behind its own lock; a timer
// retransmits handshake flights that were lost. A peer that starts a
// handshake with us first answers a cookie request, so nothing is kept for an
// address that only sends hellos it cannot receive answers to.
//
// Threads: Read runs on the receiving thread and drives the handshake; Write
// runs on the writer's thread and waits up to ConnectTimeout for that
// handshake, so it must not be called from the thread that receives the same
// peer's datagrams before the handshake has ended. Events fire on the thread
// that called in (OnWrite also on the retransmission timer's thread), and
// outside the connection's lock, so a handler may call the component again;
// only OnVerifyPeer runs inside the handshake step, under that lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "jxoBase_Components.h"
#include "jxoP2P_Helpers.h"
#include "jxoUDP_Classes.h"
#include "jxoWebSocket_Classes_Queues.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_store_ctx_st;
class TjxoTimer;

// Every failure that the component raises; the texts start with "DTLS_error: ".
class TjxoDTLSException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TjxoDTLS_Connection;
class TjxoDTLS_Component;

// Certificate is the peer's X509 certificate at that depth (valid during the call).
using TjxoDTLSVerifyPeerEvent = std::function<bool(void* Certificate, bool AOk, int ADepth, int AError)>;
using TjxoDTLSConnectionEvent = std::function<void(TjxoDTLS_Connection* Sender, const TBytes& aBytes)>;
using TjxoDTLSConnectionErrorEvent = std::function<void(TjxoDTLS_Connection* Sender, const std::string& aError)>;
using TjxoDTLSConnectEvent = std::function<void(TjxoDTLS_Component* Sender, TjxoDTLS_Connection* aConnection)>;
using TjxoDTLSReadEvent = std::function<void(TjxoDTLS_Component* Sender, const std::string& aIPAddress,
                                             uint16_t aPort, const TBytes& aBytes)>;
using TjxoDTLSWriteEvent = TjxoDTLSReadEvent;
// A handshake or session that failed for good; the connection is dropped and
// the next datagram or Write for that peer starts afresh.
using TjxoDTLSErrorEvent = std::function<void(TjxoDTLS_Component* Sender, const std::string& aIPAddress,
                                              uint16_t aPort, const std::string& aError)>;

// SHA-256 of a certificate's DER form as upper-case hexadecimal pairs joined
// by ":" (the form session descriptions carry); empty for a null certificate.
std::string jxoDTLS_CertificateFingerprint(void* aCertificate);

// One peer: an OpenSSL session reading from one memory buffer and writing to another.
class TjxoDTLS_Connection : public TjxoQueueItemBase {
 public:
  // Largest datagram handed to OnWrite for handshake records; the session
  // fragments its flights to fit.
  static constexpr int kLinkMTU = 1200;
  // Largest plaintext of one record; a longer Write leaves as several records.
  static constexpr size_t kMaxPlainRecord = 16384;
  // How often a session write that asks for a retry is repeated before Write gives up.
  static constexpr int kMaxWriteRetries = 100;

  TjxoDTLS_Connection(std::string aID, std::string aIPAddress, uint16_t aPort, TwsDTLSMode aMode,
                      uint32_t aConnectTimeout, int32_t aVerifyDepth);
  ~TjxoDTLS_Connection() override;
  TjxoDTLS_Connection(const TjxoDTLS_Connection&) = delete;
  TjxoDTLS_Connection& operator=(const TjxoDTLS_Connection&) = delete;

  // Makes the session on the context. With aCheckPeerAddress, a client
  // checks that the server's certificate names the peer's address.
  virtual void SetContext(ssl_ctx_st* aContext, bool aCheckPeerAddress = false);
  // One handshake step; a client's first one sends the first flight.
  void Connect();
  // One datagram from the peer.
  void Read(const TBytes& aBytes);
  // Encrypts and sends; first waits up to ConnectTimeout for the handshake.
  void Write(const TBytes& aBytes);
  // Retransmits the last flight when its timer has run out.
  void HandleTimeout();
  // A server's datagram before its session has started: True when it is a
  // ClientHello that carries this peer's cookie (the next handshake step
  // answers it); otherwise a cookie request went out, or nothing did. Read
  // does the same on its own for a server that has not started yet.
  bool Listen(const TBytes& aBytes);

  const std::string& IPAddress() const { return FIPAddress; }
  uint16_t Port() const { return FPort; }
  TwsDTLSMode Mode() const { return FMode; }
  bool Connected() const { return FConnected.load(); }
  // The session failed or the peer closed it; nothing more goes through it.
  bool Finished() const { return FFinished.load(); }
  uint32_t ConnectTimeout() const { return FConnectTimeout; }
  int32_t VerifyDepth() const { return FVerifyDepth; }

  TNotifyEvent FOnConnect;
  TjxoDTLSConnectionEvent FOnRead, FOnWrite;
  TjxoDTLSVerifyPeerEvent FOnVerifyPeer;
  TjxoDTLSConnectionErrorEvent FOnError;
  // The peer ended the session with a close notification.
  TNotifyEvent FOnClose;

 protected:
  // The verdict for one certificate of the peer's chain.
  virtual bool DoVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError);

 private:
  // What one call produced, handed to the events once the lock is released.
  struct TOutput {
    std::vector<TBytes> Plaintexts;
    bool Connected = false;
    bool Closed = false;
    std::string Error;
  };
  friend class TjxoDTLS_Component;  // installs VerifyCallback on its context
  static int VerifyCallback(int aOk, x509_store_ctx_st* aContext);

  void DoHandshakeStep(TOutput& aOut);
  // The cookie round on the datagram in the read buffer (under FCS).
  bool DoListen();
  void DoSSLRead(TOutput& aOut);
  void DoBIORead();
  void DoFail(TOutput& aOut, const std::string& aError);
  void Dispatch(TOutput& aOut);
  void SendQueued();
  void WaitConnected();

  TjxoThreadSafe FCS;  // around every use of the session and its buffers
  ssl_st* FSSL = nullptr;
  bio_st* FRead = nullptr;   // owned by the session once attached
  bio_st* FWrite = nullptr;
  TBytes FReadBuffer;  // plaintext of one record, made on first use
  const std::string FIPAddress;
  const uint16_t FPort;
  const TwsDTLSMode FMode;
  const uint32_t FConnectTimeout;
  const int32_t FVerifyDepth;
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FFinished{false};
  bool FAwaitingCookie;  // a server before a hello with our cookie (under FCS)
  std::mutex FStateLock;  // FError, and waking a Write that waits for the handshake
  std::condition_variable FStateChanged;
  std::string FError;
  // Datagrams leave in the order the session wrote them, whichever thread
  // made them: one thread at a time hands the queue to OnWrite, and a thread
  // that finds another at it (or itself, further up its stack) leaves its
  // datagrams to that one.
  std::mutex FOutLock;
  std::deque<TBytes> FOutQueue;
  bool FSending = false;
};
using TjxoDTLS_ConnectionPtr = std::shared_ptr<TjxoDTLS_Connection>;

// The connections of a component, found by their key; owns them.
class TjxoDTLS_Connections : public TjxoQueue {
 public:
  TjxoDTLS_Connections() { SetOwnObjects(true); }
};

class TjxoDTLS_Component : public TjxoComponent_Base {
 public:
  explicit TjxoDTLS_Component(jxo::plat::Component* aOwner = nullptr);
  ~TjxoDTLS_Component() override;

  // Once per component: checks OpenSSL, makes the context and starts the
  // retransmission timer. Raises TjxoDTLSException.
  void Initialize();
  bool Initialized() const { return FInitialized.load(); }

  // Starts a handshake with the peer as the client (sends the first flight).
  void Connect(const std::string& aIPAddress, uint16_t aPort);
  // A datagram received from the peer. A new peer is taken as a client
  // starting a handshake with us.
  void Read(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  // Encrypts and sends aBytes to the peer. A new peer is a server to connect
  // to when Mode is dtlsmClient; otherwise Write waits for the peer to connect.
  void Write(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  void DeleteConnection(const std::string& aIPAddress, uint16_t aPort);
  // The peer's connection, or null.
  TjxoDTLS_ConnectionPtr FindConnection(const std::string& aIPAddress, uint16_t aPort);
  int64_t ConnectionCount() { return FConnections.Count(); }
  // Peers past the cookie round whose handshake has not ended; one more
  // pushes the oldest of them out, so spoofed hellos cannot pile up state.
  size_t MaxHalfOpen() const { return FMaxHalfOpen.load(); }
  void SetMaxHalfOpen(size_t aValue) { FMaxHalfOpen.store(aValue ? aValue : 1); }

  // A copy; the context takes its settings at Initialize, a connection its
  // VerifyDepth when it is made.
  TjxoUDPDTLS_Options DTLSOptions() const;
  void SetDTLSOptions(const TjxoUDPDTLS_Options& aValue);
  uint32_t ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(uint32_t aValue) { FConnectTimeout.store(aValue); }

  TjxoDTLSConnectEvent OnConnect;
  TjxoDTLSReadEvent OnRead;
  TjxoDTLSVerifyPeerEvent OnVerifyPeer;
  TjxoDTLSWriteEvent OnWrite;
  TjxoDTLSErrorEvent OnError;

 protected:
  virtual void DoLoadOpenSSL();
  virtual void DoCreateContext();
  virtual void OnConnectionRead(TjxoDTLS_Connection* aConnection, const TBytes& aBytes);
  virtual void OnConnectionWrite(TjxoDTLS_Connection* aConnection, const TBytes& aBytes);
  virtual void OnConnectionConnect(TjxoDTLS_Connection* aConnection);
  virtual bool OnConnectionVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError);
  virtual void OnConnectionError(TjxoDTLS_Connection* aConnection, const std::string& aError);
  virtual std::string GetConnectionID(const std::string& aIPAddress, uint16_t aPort);
  // Finds the peer's connection or makes one in aMode (a client sends its first flight).
  virtual TjxoDTLS_ConnectionPtr GetConnection(const std::string& aIPAddress, uint16_t aPort, TwsDTLSMode aMode);
  virtual void DoRead(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  virtual void DoWrite(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  virtual void DoConnect(TjxoDTLS_Connection* aConnection);
  virtual bool DoVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError);
  virtual void DoError(const std::string& aIPAddress, uint16_t aPort, const std::string& aError);

 private:
  void HandleTimeouts();
  void RemoveConnection(TjxoDTLS_Connection* aConnection);
  TjxoDTLS_ConnectionPtr NewConnection(const std::string& aID, const std::string& aIPAddress, uint16_t aPort,
                                       TwsDTLSMode aMode);
  // A ClientHello from a peer without a connection: the cookie round first.
  void AcceptPeer(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  // Lists the connection unless the peer has one already (then that one is
  // returned), pushing out the oldest half-open peer when full.
  TjxoDTLS_ConnectionPtr AddAccepted(const TjxoDTLS_ConnectionPtr& aConnection);
  static int GenerateCookie(ssl_st* aSSL, unsigned char* aCookie, unsigned int* aLength);
  static int VerifyCookie(ssl_st* aSSL, const unsigned char* aCookie, unsigned int aLength);
  static TBytes PeerCookie(ssl_st* aSSL);

  mutable std::mutex FOptionsLock;
  TjxoUDPDTLS_Options FDTLSOptions;
  std::mutex FInitLock;
  ssl_ctx_st* FContext = nullptr;
  std::atomic<bool> FInitialized{false};
  std::string FKeyPassword;  // the context reads it while loading the key
  std::mutex FConnectionsLock;  // find-or-make is one step
  TjxoDTLS_Connections FConnections;
  std::atomic<uint32_t> FConnectTimeout{1000};
  std::unique_ptr<TjxoTimer> FTimer;
  TBytes FCookieSecret;  // random per component: cookies of one server only
  std::atomic<size_t> FMaxHalfOpen{100};
};
