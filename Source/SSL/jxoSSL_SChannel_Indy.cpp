/*
 * Runs a TLS session between the TCP client classes and the socket handler they read and write
 * through. Once the host is connected, or pass-through is switched off on an open connection,
 * StartSSL performs the handshake, stores the session under FLock and only then sets FSecure.
 * Reads, writes and the closing step take a shared_ptr copy of the session and work on it outside
 * the lock, so a session replaced meanwhile lives until they finish. FSecure, FStarting and
 * FPassThrough together decide whether bytes go through the session or straight to the base
 * handler.
 */
#include "jxoSSL_SChannel_Indy.h"

#include <cerrno>

#include "jxoPlatform_URI.h"

// Disconnects while this class's overrides and its session still exist; from the base destructor a
// virtual call would no longer reach TransportClosing.
TjxoIdSSLIOHandlerSocketSChannel::~TjxoIdSSLIOHandlerSocketSChannel() { Disconnect(false); }

// The session gets a forwarder that holds only this, so CallOnCredentials uses whichever event is
// current when it fires. Without a session the event is just kept, and StartSSL hands the
// forwarder to the handshake.
void TjxoIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent aEvent) {
  std::lock_guard g(FLock);
  FOnCredentials = std::move(aEvent);
  if (!FSession) return;
  if (FOnCredentials)
    FSession->SetCredentialsCallBack([this](TSSLInfo*, void*) { CallOnCredentials(); });
  else
    FSession->SetCredentialsCallBack({});
}

void TjxoIdSSLIOHandlerSocketSChannel::CallOnCredentials() {
  TCredentialsEvent e;
  {
    // Copied under the lock but called after it: FLock is not recursive, so a handler calling
    // SetOnCredentials or GetInfo would otherwise lock it twice on one thread.
    std::lock_guard g(FLock);
    e = FOnCredentials;
  }
  if (e) e(this);
}

void TjxoIdSSLIOHandlerSocketSChannel::SetPassThrough(bool aValue) {
  // exchange returns the old value, so only a change from true to false can start TLS, and
  // StartSSL already sees the flag as false.
  const bool was = FPassThrough.exchange(aValue);
  if (was && !aValue && Opened() && !FSecure.load()) StartSSL();
}

std::string TjxoIdSSLIOHandlerSocketSChannel::ServerName() const {
  if (!URIToCheck.empty()) {
    const auto uri = jxo::plat::Uri::Parse(URIToCheck);
    if (!uri.Host.empty()) return uri.Host;
  }
  return FHost;
}

void TjxoIdSSLIOHandlerSocketSChannel::StartSSL() {
  if (FPassThrough.load()) return;
  // Stays set after a successful handshake: it keeps Plain() false, so switching pass-through on
  // later sends no plaintext, and it tells SocketAttached that the previous socket had a TLS
  // start.
  FStarting = true;
  TCredentialsCallBack callBack;
  {
    std::lock_guard g(FLock);
    if (FOnCredentials) callBack = [this](TSSLInfo*, void*) { CallOnCredentials(); };
  }
  TSChannelStatus status;
  std::unique_ptr<TSSLInfo> session =
      SChannelConnect(Handle(), FCertificate, ServerName(), CipherList, FALPNProtocols.Items(), TLSVersion, status,
                      HandshakeTimeoutMs, std::move(callBack), this);
  if (!session) {
    Disconnect(false);
    throw SChannelError("SChannel initialization error: " + status.Text, status.CertStatus);
  }
  {
    std::lock_guard g(FLock);
    FSession = std::move(session);
  }
  // Set after the session is stored, so a thread that sees FSecure finds a session too.
  FSecure = true;
}

void TjxoIdSSLIOHandlerSocketSChannel::AfterConnect(const std::string& host) {
  FHost = host;
  if (!FPassThrough.load()) StartSSL();
}

std::shared_ptr<TSSLInfo> TjxoIdSSLIOHandlerSocketSChannel::Session() {
  std::lock_guard g(FLock);
  return FSession;
}

std::string TjxoIdSSLIOHandlerSocketSChannel::GetALPNProtocol() {
  const auto s = Session();
  return s ? s->GetALPN() : std::string();
}

const TjxoSChannelConnectionInfo* TjxoIdSSLIOHandlerSocketSChannel::GetInfo() {
  const auto s = Session();
  return s ? s->GetConnectionInfo() : nullptr;
}

std::unique_ptr<TjxoIdSSLIOHandlerSocketSChannel> TjxoIdSSLIOHandlerSocketSChannel::Clone() const {
  return std::make_unique<TjxoIdSSLIOHandlerSocketSChannel>();
}

void TjxoIdSSLIOHandlerSocketSChannel::SocketAttached() {
  // A session serves one connection only; a reconnect starts a fresh one.
  if (!FStarting.load()) return;
  FSecure = false;
  FStarting = false;
  std::lock_guard g(FLock);
  FSession.reset();
}

// Gives the byte count, -1 when the session has nothing to return yet, and 0 for an orderly end or
// a connection closed on this side; other failures raise TlsError.
long TjxoIdSSLIOHandlerSocketSChannel::TransportRead(uint8_t* buf, size_t cap) {
  if (Plain()) return IoHandler::TransportRead(buf, cap);
  const auto s = Session();
  if (!s || !FSecure.load()) throw jxo::plat::SocketError("TLS not established");
  const long r = s->Decrypt(buf, cap);
  if (r >= 0) return r;
  if (r == kSChannelWouldBlock) return -1;
  // The server's close notification ends the connection in order, as the OpenSSL handler reports it.
  if (s->Error.load() == uint32_t(jxo::plat::sspi::kSecContextExpired) || !Opened()) return 0;
  throw jxo::plat::TlsError(s->Status().Text);
}

bool TjxoIdSSLIOHandlerSocketSChannel::TransportHasPending() {
  const auto s = FSecure.load() ? Session() : nullptr;
  return s && s->HasPending();
}

void TjxoIdSSLIOHandlerSocketSChannel::TransportWriteV(const jxo::plat::IoPiece* pieces, size_t count,
                                                       uint64_t deadline) {
  if (Plain()) return IoHandler::TransportWriteV(pieces, count, deadline);
  WriteJoinedV(pieces, count, deadline);
}

void TjxoIdSSLIOHandlerSocketSChannel::TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) {
  if (Plain()) return IoHandler::TransportWrite(p, n, deadline);
  const auto s = Session();
  if (!s || !FSecure.load()) throw jxo::plat::SocketError("TLS not established");
  if (!Opened()) throw jxo::plat::SocketError("Not Connected");
  // Only a result equal to n counts as sent; a shorter one is a failure like a negative one.
  if (s->Encrypt(p, n, deadline) == long(n)) return;
  FailWrite(s->LastSendError.load() == ETIMEDOUT ? "Send time-out: the peer does not read" : s->Status().Text);
}

void TjxoIdSSLIOHandlerSocketSChannel::TransportClosing() {
  if (!FSecure.load()) return;
  if (const auto s = Session()) s->Shutdown();
}

std::unique_ptr<TjxoIdSSLIOHandlerSocketSChannel> jxoCreateSChannelHandler(const TjxoSocketTLS_Options& aOptions,
                                                                           int64_t aHandshakeTimeoutMs) {
  // Unsupported options are refused before a handler is made, so a caller learns of them instead
  // of running without them.
  if (!aOptions.KeyFile.empty())
    throw jxo::plat::TlsError(
        "KeyFile is not used with the SChannel handler: CertFile names a PFX file that holds the key");
  if (!aOptions.RootCertFile.empty())
    throw jxo::plat::TlsError(
        "RootCertFile is not used with the SChannel handler: trusted roots come from the certificate store's Root "
        "folder");
  if (aOptions.VerifyDepth > 0) throw jxo::plat::TlsError("VerifyDepth is not used with the SChannel handler");
  auto h = std::make_unique<TjxoIdSSLIOHandlerSocketSChannel>();
  const TjxoSChannelClient_Options& sc = aOptions.SChannel_Options();
  h->TLSVersion = aOptions.Version;
  h->Certificate().VerifyCertificate = aOptions.VerifyCertificate;
  h->Certificate().CertHash = sc.CertHash;
  h->Certificate().CertStorePath = sc.CertStorePath;
  h->Certificate().CertStoreName = sc.CertStoreName;
  h->Certificate().CertFile = aOptions.CertFile;
  h->Certificate().CertFilePassword = aOptions.Password;
  h->CipherList = sc.CipherList;
  h->SetALPNProtocols(aOptions.ALPNProtocols());
  h->HandshakeTimeoutMs = aHandshakeTimeoutMs;
  return h;
}
