#pragma once
// TLS over OpenSSL: a context (role, versions, ciphers, certificate and key
// files, verification, ALPN), a session (handshake and record I/O on a
// non-blocking socket, one lock around every OpenSSL call so that a reader and
// a writer thread may share it) and a drop-in I/O handler for clients and
// servers. Clients verify the peer's certificate and host name unless told not to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_Net.h"
#include "jxoPlatform_NetServer.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace jxo::plat {

class TlsError : public SocketError {
 public:
  using SocketError::SocketError;
};

enum class TlsVersion { Default, TLS1_0, TLS1_1, TLS1_2, TLS1_3 };
enum class TlsRole { Client, Server };

// Server's choice among the client's offered names (client order); leave
// chosen empty for no ALPN.
using AlpnSelectEvent = std::function<void(const std::vector<std::string>& offered, std::string& chosen)>;

struct TlsOptions {
  std::string CertFile;      // PEM chain (server; client certificate for clients)
  std::string KeyFile;       // PEM key; empty: taken from CertFile
  std::string Password;      // of the key file; never logged
  std::string RootCertFile;  // trusted CAs; empty: the system's store
  std::string CipherList;    // TLS 1.2 and below, OpenSSL syntax; empty: default
  std::string CipherSuites;  // TLS 1.3; empty: default
  TlsVersion MinVersion = TlsVersion::Default;
  TlsVersion MaxVersion = TlsVersion::Default;
  // Client: check the server's certificate chain and its host name.
  bool VerifyCertificate = true;
  bool VerifyHostName = true;
  // Server: ask for a client certificate and check one that is sent; a
  // client without one is served.
  bool VerifyClientCertificate = false;
  // Server: as above, and refuse a client without a valid one.
  bool RequireClientCertificate = false;
  int VerifyDepth = 0;  // 0: OpenSSL's default
  // With verification on: sees each certificate of the peer's chain (an
  // X509*) with OpenSSL's verdict, depth and error, and gives the verdict.
  std::function<bool(void* Certificate, bool Ok, int Depth, int Error)> VerifyPeer;
  std::vector<std::string> ALPNProtocols;  // client offer
  int64_t HandshakeTimeoutMs = 10000;
};

// The RFC 7301 protocol-name list: a length octet and the name, per non-empty
// name. Names over 255 octets raise TlsError("Error Updating ALPN Protocols").
std::vector<uint8_t> EncodeALPNProtocols(const std::vector<std::string>& names);
// Reads such a list; stops at a zero octet or at a length running past the end.
std::vector<std::string> DecodeALPNProtocols(const uint8_t* data, size_t length);
// The pending OpenSSL error texts, joined (clears the queue).
std::string TlsErrorQueueText();

class TlsContext {
 public:
  // Raises TlsError when a file cannot be loaded or a setting is refused.
  TlsContext(TlsRole role, TlsOptions options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Handle() const { return ctx_; }
  TlsRole Role() const { return role_; }
  const TlsOptions& Options() const { return options_; }
  // The client's offer; UpdateALPNProtocols hands it to OpenSSL.
  const std::vector<std::string>& ALPNProtocols() const { return options_.ALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& names);
  void UpdateALPNProtocols();

 private:
  TlsRole role_;
  TlsOptions options_;
  SSL_CTX* ctx_ = nullptr;
};

class TlsSession {
 public:
  explicit TlsSession(std::shared_ptr<TlsContext> context);
  virtual ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  SSL* Handle() const { return ssl_; }
  const std::shared_ptr<TlsContext>& Context() const { return context_; }
  static TlsSession* FromHandle(const SSL* ssl);
  // Serialises OpenSSL calls on this session.
  std::recursive_mutex& Lock() { return lock_; }

  // Blocking handshakes on a non-blocking socket, bounded by timeoutMs; the
  // socket's shutdown from another thread ends them at once. Raise TlsError.
  void Accept(SocketHandle fd, int64_t timeoutMs);
  void Connect(SocketHandle fd, const std::string& host, int64_t timeoutMs);
  // Client set-up without a socket: SNI and the host-name check.
  void PrepareClient(const std::string& host);
  bool HandshakeDone() const;

  // Record I/O on the socket, never waiting: >0 bytes, 0 the peer closed,
  // -1 nothing possible now (wantWrite: wait for the socket to take bytes).
  long Read(uint8_t* buf, size_t cap, bool& wantWrite);
  long Write(const uint8_t* p, size_t n, bool& wantWrite);
  bool Pending();
  void SendCloseNotify();

  std::string GetALPNProtocol();
  std::string GetSSLVersion();

  AlpnSelectEvent OnALPNSelect;
  virtual void DoALPNSelect(const std::vector<std::string>& offered, std::string& chosen);

 private:
  friend int TlsAlpnSelect(SSL*, const unsigned char**, unsigned char*, const unsigned char*,
                           unsigned int, void*);
  void Handshake(SocketHandle fd, int64_t timeoutMs);

  std::shared_ptr<TlsContext> context_;
  SSL* ssl_ = nullptr;
  std::recursive_mutex lock_;
  std::string alpnChosen_;  // OpenSSL points into it after the callback returns
};

// A connection's I/O over TLS. PassThrough keeps it plain (a proxy tunnel
// first, or a protocol that starts TLS later) until StartTLS.
class TlsIoHandler : public IoHandler {
 public:
  explicit TlsIoHandler(std::shared_ptr<TlsContext> context);
  ~TlsIoHandler() override;

  // Set before the connection starts.
  bool PassThrough = false;
  void StartTLS(const std::string& host = {});
  TlsSession* Session() { return session_.get(); }
  std::string GetALPNProtocol() override;
  std::string GetSSLVersion();
  bool UsesTLS() const override { return !PassThrough || secure_.load(); }
  AlpnSelectEvent OnALPNSelect;  // server: copied into the session

  void AfterAccept() override;
  void AfterConnect(const std::string& host) override;

 protected:
  long TransportRead(uint8_t* buf, size_t cap) override;
  bool TransportHasPending() override;
  void TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) override;
  void TransportWriteV(const IoPiece* pieces, size_t count, uint64_t deadline) override;
  void TransportClosing() override;
  void SocketAttached() override;

 private:
  bool Plain();
  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<TlsSession> session_;
  std::atomic<bool> starting_{false};
  std::atomic<bool> secure_{false};
};

// Makes a TLS handler for each accepted connection of a TcpServer; the
// handshake runs on the connection's thread.
class TlsServerIoHandlerFactory : public ServerIoHandlerFactory {
 public:
  explicit TlsServerIoHandlerFactory(std::shared_ptr<TlsContext> context)
      : context_(std::move(context)) {}
  IoHandlerPtr MakeHandler() override;
  AlpnSelectEvent OnALPNSelect;
  const std::shared_ptr<TlsContext>& Context() const { return context_; }

 private:
  std::shared_ptr<TlsContext> context_;
};

}  // namespace jxo::plat
