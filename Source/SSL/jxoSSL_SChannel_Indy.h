#pragma once
// The SChannel-style TLS client (jxoSSL_SChannel.h) as a drop-in I/O handler:
// the TCP clients read and write plaintext through it exactly as through the
// OpenSSL handler, so the connection classes above do not know which runs.
//
// The handshake runs on the connecting thread when the client's connect is
// done (or when PassThrough is switched off on a connected handler), bounded
// by HandshakeTimeoutMs; it names and checks the target host (URIToCheck's
// host when set), never a proxy's. A failed start raises SChannelError with
// the failing step's text and the certificate status.
//
// Threads: the IoHandler contract: one reader, writers under the send lock,
// Disconnect from any thread (it sends the close notification when the
// socket takes it at once). The session lives until the handler is destroyed
// or a new socket is attached. Settings are set before the connection starts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jxoBase_Options.h"
#include "jxoPlatform_Net.h"
#include "jxoPlatform_StringList.h"
#include "jxoSSL_SChannel.h"

using TCredentialsEvent = std::function<void(void* Sender)>;

class TjxoIdSSLIOHandlerSocketSChannel : public jxo::plat::IoHandler {
 public:
  TjxoIdSSLIOHandlerSocketSChannel() = default;
  ~TjxoIdSSLIOHandlerSocketSChannel() override;

  TwsTLSVersions TLSVersion = tlsUndefined;  // TLS 1.2 and 1.3 as the TLS library allows
  std::string CipherList;                    // algorithm names separated by ":"
  std::string URIToCheck;                    // its host is the name checked, when it has one
  int64_t HandshakeTimeoutMs = 10000;

  TjxoSChannelCertificate& Certificate() { return FCertificate; }
  void SetCertificate(const TjxoSChannelCertificate& aValue) { FCertificate.Assign(aValue); }
  jxo::plat::StringList& ALPNProtocols() { return FALPNProtocols; }
  void SetALPNProtocols(const jxo::plat::StringList& aValue) { FALPNProtocols = aValue; }
  // Fired at the start of a handshake and before the store is searched for a
  // client certificate; assigning it also reaches a running session.
  void SetOnCredentials(TCredentialsEvent aEvent);

  bool PassThrough() const { return FPassThrough.load(); }
  // Switching it off on a connected handler starts TLS at once.
  void SetPassThrough(bool aValue);
  void StartSSL();

  std::string GetALPNProtocol() override;
  // Null without a session.
  const TjxoSChannelConnectionInfo* GetInfo();
  // A new handler with default settings.
  std::unique_ptr<TjxoIdSSLIOHandlerSocketSChannel> Clone() const;

  void AfterConnect(const std::string& host) override;

 protected:
  long TransportRead(uint8_t* buf, size_t cap) override;
  bool TransportHasPending() override;
  void TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) override;
  void TransportWriteV(const jxo::plat::IoPiece* pieces, size_t count, uint64_t deadline) override;
  void TransportClosing() override;
  void SocketAttached() override;

 private:
  std::string ServerName() const;
  std::shared_ptr<TSSLInfo> Session();
  bool Plain() const { return !FSecure.load() && !FStarting.load() && FPassThrough.load(); }
  void CallOnCredentials();

  TjxoSChannelCertificate FCertificate;
  jxo::plat::StringList FALPNProtocols;
  std::mutex FLock;  // guards the session pointer and the event
  std::shared_ptr<TSSLInfo> FSession;
  TCredentialsEvent FOnCredentials;
  std::string FHost;
  std::atomic<bool> FPassThrough{false};
  std::atomic<bool> FStarting{false};
  std::atomic<bool> FSecure{false};
};

// The handler for a client's TLS options: version, verification, the
// certificate by thumbprint from the store or CertFile as a PFX file with
// Password, the cipher list and ALPN. Raises jxo::plat::TlsError for the
// options this handler would leave unused (KeyFile, RootCertFile, VerifyDepth).
std::unique_ptr<TjxoIdSSLIOHandlerSocketSChannel> jxoCreateSChannelHandler(const TjxoSocketTLS_Options& aOptions,
                                                                           int64_t aHandshakeTimeoutMs);
