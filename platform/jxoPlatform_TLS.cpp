/*
 * Runs TLS over sockets with OpenSSL, in three layers. A context holds the settings, certificates
 * and keys and is shared by its sessions; a session wraps the SSL object of one connection and
 * takes its lock around the OpenSSL calls for handshake, reads and writes; the I/O handler puts a
 * session under the plain transport calls. StartTLS runs the handshake, and only after it succeeds
 * do TransportRead and TransportWrite go through the session. OpenSSL's callbacks find their
 * session through a pointer stored in the SSL object.
 */
#include "jxoPlatform_TLS.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "jxoPlatform_Ticks.h"

namespace jxo::plat {

namespace {

int SessionIndex() {
  // Reserved once for the process, on first use; the static's initialisation is thread-safe. The
  // slot holds the TlsSession that belongs to an SSL object.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int ProtoVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::TLS1_0: return TLS1_VERSION;
    case TlsVersion::TLS1_1: return TLS1_1_VERSION;
    case TlsVersion::TLS1_2: return TLS1_2_VERSION;
    case TlsVersion::TLS1_3: return TLS1_3_VERSION;
    // Zero tells the context constructor to set no limit for that end of the range.
    default: return 0;
  }
}

// OpenSSL writes sockets with write(), so a peer that is gone would raise
// SIGPIPE and end the process; the write's EPIPE is reported instead. An
// application's own SIGPIPE handler is left alone.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

int PasswordCallback(char* buf, int size, int, void* user) {
  auto* pw = static_cast<const std::string*>(user);
  if (!pw || size <= 0) return 0;
  // The password is cut to OpenSSL's buffer, and the result is its length; no terminating zero is
  // written.
  int n = int(std::min<size_t>(pw->size(), size_t(size)));
  std::memcpy(buf, pw->data(), size_t(n));
  return n;
}

}  // namespace

std::string TlsErrorQueueText() {
  std::string out;
  unsigned long e;
  // ERR_get_error removes what it returns, so this empties the calling thread's queue and a second
  // call gives an empty text.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Writes each name behind a byte with its length: "h2" and "http/1.1" become 2, h2, 8, http/1.1,
// 12 bytes in all. Empty names are skipped, as a zero length is not valid in the list.
std::vector<uint8_t> EncodeALPNProtocols(const std::vector<std::string>& names) {
  std::vector<uint8_t> out;
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (n.size() > 255) throw TlsError("Error Updating ALPN Protocols");
    out.push_back(uint8_t(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<std::string> DecodeALPNProtocols(const uint8_t* data, size_t length) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < length) {
    size_t n = data[i++];
    // A zero length or one that runs past the end stops the decoding; the names read before it are
    // kept. Comparing with length - i cannot overflow, since i is at most length here.
    if (n == 0 || n > length - i) break;
    out.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return out;
}

// OpenSSL calls this during chain verification with its own verdict in ok. The VerifyPeer handler
// may overrule that verdict either way; without a session or a handler it stands.
int TlsVerifyPeer(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsSession* s = TlsSession::FromHandle(ssl);
  if (!s || !s->Context()->Options().VerifyPeer) return ok;
  bool verdict;
  try {
    verdict = s->Context()->Options().VerifyPeer(X509_STORE_CTX_get_current_cert(store), ok != 0,
                                                 X509_STORE_CTX_get_error_depth(store),
                                                 X509_STORE_CTX_get_error(store));
  } catch (...) {
    verdict = false;  // nothing may unwind through OpenSSL: a failing handler refuses
  }
  // A certificate that OpenSSL accepted but the handler refused has no error code yet. Setting one
  // lets Handshake report a failed verification.
  if (!verdict && X509_STORE_CTX_get_error(store) == X509_V_OK)
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return verdict ? 1 : 0;
}

int TlsAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  *outlen = 0;
  TlsSession* s = TlsSession::FromHandle(ssl);
  if (!s || inlen == 0) return SSL_TLSEXT_ERR_NOACK;
  auto offered = DecodeALPNProtocols(in, inlen);
  if (offered.empty()) return SSL_TLSEXT_ERR_NOACK;
  std::string chosen;
  try {
    s->DoALPNSelect(offered, chosen);
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // A name the client did not offer makes conforming clients abort: answer none.
  if (chosen.empty() || std::find(offered.begin(), offered.end(), chosen) == offered.end())
    return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL reads the name through the returned pointer after this callback has ended, so it has
  // to live in the session and not in a local string.
  s->alpnChosen_ = chosen;
  *out = reinterpret_cast<const unsigned char*>(s->alpnChosen_.data());
  *outlen = static_cast<unsigned char>(s->alpnChosen_.size());
  return SSL_TLSEXT_ERR_OK;
}

// ---------------------------------------------------------------- context

TlsContext::TlsContext(TlsRole role, TlsOptions options) : role_(role), options_(std::move(options)) {
  IgnoreBrokenPipes();
  ctx_ = SSL_CTX_new(role == TlsRole::Client ? TLS_client_method() : TLS_server_method());
  if (!ctx_) throw TlsError("Cannot create TLS context: " + TlsErrorQueueText());
  try {
    // A renegotiation would have a writer wait for reads; nothing here needs it.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write return once some of the data is sent, and a moving buffer lets
    // a retry pass the same bytes from another address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (int v = ProtoVersion(options_.MinVersion); v && !SSL_CTX_set_min_proto_version(ctx_, v))
      throw TlsError("TLS version refused: " + TlsErrorQueueText());
    if (int v = ProtoVersion(options_.MaxVersion); v && !SSL_CTX_set_max_proto_version(ctx_, v))
      throw TlsError("TLS version refused: " + TlsErrorQueueText());
    if (!options_.CipherList.empty() && !SSL_CTX_set_cipher_list(ctx_, options_.CipherList.c_str()))
      throw TlsError("Cipher list refused: " + TlsErrorQueueText());
    if (!options_.CipherSuites.empty() && !SSL_CTX_set_ciphersuites(ctx_, options_.CipherSuites.c_str()))
      throw TlsError("Cipher suites refused: " + TlsErrorQueueText());
    SSL_CTX_set_default_passwd_cb(ctx_, PasswordCallback);
    // OpenSSL keeps this pointer into options_, so the member must stay in place as long as ctx_
    // is used. It is set before the key is loaded, because that is when the password is asked for.
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, &options_.Password);
    if (!options_.CertFile.empty()) {
      if (SSL_CTX_use_certificate_chain_file(ctx_, options_.CertFile.c_str()) != 1)
        throw TlsError("Cannot load certificate \"" + options_.CertFile + "\": " + TlsErrorQueueText());
      // Without a key file, the key is expected in the same PEM file as the certificate.
      const std::string& key = options_.KeyFile.empty() ? options_.CertFile : options_.KeyFile;
      if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw TlsError("Cannot load key \"" + key + "\": " + TlsErrorQueueText());
      if (SSL_CTX_check_private_key(ctx_) != 1)
        throw TlsError("Key does not match certificate: " + TlsErrorQueueText());
    }
    // A client verifies on one option; a server does so when it either asks for a client
    // certificate or insists on one.
    const bool verify = role == TlsRole::Client
                            ? options_.VerifyCertificate
                            : options_.VerifyClientCertificate || options_.RequireClientCertificate;
    if (verify) {
      if (!options_.RootCertFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, options_.RootCertFile.c_str(), nullptr) != 1)
          throw TlsError("Cannot load root certificates \"" + options_.RootCertFile +
                         "\": " + TlsErrorQueueText());
        // These are the authority names a server sends along when it asks for a certificate, so
        // that the client can choose a fitting one.
        if (role == TlsRole::Server)
          SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(options_.RootCertFile.c_str()));
      } else {
        SSL_CTX_set_default_verify_paths(ctx_);
      }
      int mode = SSL_VERIFY_PEER;
      // With VerifyClientCertificate alone, a client that sends no certificate is still let in;
      // this flag makes the handshake fail for it.
      if (role == TlsRole::Server && options_.RequireClientCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ctx_, mode, options_.VerifyPeer ? TlsVerifyPeer : nullptr);
      if (options_.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx_, options_.VerifyDepth);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    // OpenSSL decodes a certificate's extensions on first use; do it for the
    // shared ones here, before sessions on many threads read them at once.
    if (X509* own = SSL_CTX_get0_certificate(ctx_)) X509_check_purpose(own, -1, 0);
    if (X509_STORE* store = SSL_CTX_get_cert_store(ctx_)) {
      STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
      for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) X509_check_purpose(x, -1, 0);
    }
    // A client offers a fixed list set on the context. A server has to answer what each client
    // offers, so its choice is made by a callback during the handshake.
    if (role == TlsRole::Client)
      UpdateALPNProtocols();
    else
      SSL_CTX_set_alpn_select_cb(ctx_, TlsAlpnSelect, this);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the context has to be freed here.
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw;
  }
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

void TlsContext::SetALPNProtocols(const std::vector<std::string>& names) {
  options_.ALPNProtocols = names;
  // A server only stores the names: its answer comes from the session's OnALPNSelect.
  if (role_ == TlsRole::Client) UpdateALPNProtocols();
}

void TlsContext::UpdateALPNProtocols() {
  if (!ctx_ || options_.ALPNProtocols.empty()) return;
  auto wire = EncodeALPNProtocols(options_.ALPNProtocols);
  if (wire.empty()) return;
  // Unlike most OpenSSL calls, this one returns 0 for success.
  if (SSL_CTX_set_alpn_protos(ctx_, wire.data(), unsigned(wire.size())) != 0)
    throw TlsError("Error Updating ALPN Protocols");
}

// ---------------------------------------------------------------- session

TlsSession::TlsSession(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {
  ssl_ = SSL_new(context_->Handle());
  if (!ssl_) throw TlsError("Cannot create TLS session: " + TlsErrorQueueText());
  // The callbacks get back to this object through the stored address, so the session must not move
  // while ssl_ exists.
  if (SSL_set_ex_data(ssl_, SessionIndex(), this) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    throw TlsError("SSL_set_ex_data failed");
  }
}

TlsSession::~TlsSession() {
  if (ssl_) SSL_free(ssl_);
}

TlsSession* TlsSession::FromHandle(const SSL* ssl) {
  return ssl ? static_cast<TlsSession*>(SSL_get_ex_data(ssl, SessionIndex())) : nullptr;
}

void TlsSession::DoALPNSelect(const std::vector<std::string>& offered, std::string& chosen) {
  if (OnALPNSelect) OnALPNSelect(offered, chosen);
}

void TlsSession::Accept(SocketHandle fd, int64_t timeoutMs) {
  {
    // The lock covers only the setup, because Handshake takes it again for each of its steps.
    std::lock_guard g(lock_);
    SSL_set_fd(ssl_, fd);
    SSL_set_accept_state(ssl_);
  }
  Handshake(fd, timeoutMs);
}

void TlsSession::Connect(SocketHandle fd, const std::string& host, int64_t timeoutMs) {
  {
    std::lock_guard g(lock_);
    SSL_set_fd(ssl_, fd);
  }
  PrepareClient(host);
  Handshake(fd, timeoutMs);
}

void TlsSession::PrepareClient(const std::string& host) {
  {
    std::lock_guard g(lock_);
    const TlsOptions& o = context_->Options();
    // The server name extension carries host names only, so nothing is sent for an IP address.
    if (!host.empty() && !IsIPLiteral(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (o.VerifyCertificate && o.VerifyHostName) {
      if (host.empty()) throw TlsError("TLS host name check needs a host name");
      std::string bare = host;
      // "[::1]" becomes "::1", the form the address check can parse.
      if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
      // An address is compared with the IP entries of the certificate, a name with its host names,
      // so each needs its own call.
      int ok = IsIPLiteral(bare) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), bare.c_str())
                                 : SSL_set1_host(ssl_, bare.c_str());
      if (ok != 1) throw TlsError("Cannot set the host name to verify: " + host);
    }
    SSL_set_connect_state(ssl_);
  }
}

// Repeats SSL_do_handshake until it succeeds, fails or runs out of time. The lock is held for one
// step and released while waiting on the socket, so other calls on the session are not blocked for
// the whole handshake.
void TlsSession::Handshake(SocketHandle fd, int64_t timeoutMs) {
  // A negative timeout means no deadline, shown by UINT64_MAX.
  uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(timeoutMs);
  for (;;) {
    int rc, err;
    long verify;
    std::string queue;
    {
      std::lock_guard g(lock_);
      // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
      // would make a plain "wait" look like a failure. The other OpenSSL calls below clear it for
      // the same reason.
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      if (rc == 1) return;
      err = SSL_get_error(ssl_, rc);
      verify = SSL_get_verify_result(ssl_);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) queue = TlsErrorQueueText();
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      uint64_t now = TickCount64();
      if (now >= deadline) throw TlsError("TLS handshake timed out");
      // Only the rest of the time is waited for: with a timeout of 5000 ms and 1200 ms gone, the
      // wait is at most 3800 ms.
      int64_t wait = deadline == UINT64_MAX ? -1 : int64_t(deadline - now);
      if (!PollSocket(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait))
        throw TlsError("TLS handshake timed out");
      continue;
    }
    // A refused certificate is tested first, as its text says more than the general error in the
    // queue.
    if (verify != X509_V_OK)
      throw TlsError(std::string("TLS handshake failed: certificate verify failed: ") +
                     X509_verify_cert_error_string(verify));
    if (queue.empty())
      queue = err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN ? "connection closed by peer"
                                                                       : "error " + std::to_string(err);
    throw TlsError("TLS handshake failed: " + queue);
  }
}

bool TlsSession::HandshakeDone() const { return ssl_ && SSL_is_init_finished(ssl_); }

// Returns the number of bytes read, 0 at the end of the stream, or -1 when the socket is not
// ready. In the last case wantWrite tells whether to wait for writing or for reading.
long TlsSession::Read(uint8_t* buf, size_t cap, bool& wantWrite) {
  wantWrite = false;
  std::lock_guard g(lock_);
  ERR_clear_error();
  // SSL_read takes an int, so a larger buffer is filled only up to 1 << 30 bytes per call.
  int n = SSL_read(ssl_, buf, int(std::min<size_t>(cap, 1u << 30)));
  if (n > 0) return n;
  int err = SSL_get_error(ssl_, n);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_WANT_READ: return -1;
    case SSL_ERROR_WANT_WRITE: wantWrite = true; return -1;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        // With an empty queue errno decides. These values mean the peer is gone and count as an
        // end of stream; others raise with the socket's error text.
        if (errno == 0 || errno == EPIPE || errno == ENOTCONN) return 0;
        throw TlsError("Socket Error # " + std::to_string(errno) + " " + SocketErrorText(errno));
      }
      [[fallthrough]];
    default: throw TlsError("TLS read failed: " + TlsErrorQueueText());
  }
}

// May send less than n. The result is the number of bytes taken, or -1 when the caller has to
// wait, in the direction wantWrite gives, and then offer the same bytes again.
long TlsSession::Write(const uint8_t* p, size_t n, bool& wantWrite) {
  wantWrite = false;
  std::lock_guard g(lock_);
  ERR_clear_error();
  int w = SSL_write(ssl_, p, int(std::min<size_t>(n, 1u << 30)));
  if (w > 0) return w;
  int err = SSL_get_error(ssl_, w);
  if (err == SSL_ERROR_WANT_WRITE) {
    wantWrite = true;
    return -1;
  }
  if (err == SSL_ERROR_WANT_READ) return -1;
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    throw TlsError("Socket Error # " + std::to_string(errno) + " " + SocketErrorText(errno));
  throw TlsError("TLS write failed: " + TlsErrorQueueText());
}

bool TlsSession::Pending() {
  std::lock_guard g(lock_);
  // Counts bytes already decrypted and held by OpenSSL. Polling the socket would not show them, so
  // a reader that only polled could wait for data it already has.
  return SSL_pending(ssl_) > 0;
}

void TlsSession::SendCloseNotify() {
  std::lock_guard g(lock_);
  // The notice belongs to an established session, so nothing is sent while the handshake is
  // unfinished.
  if (!SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // one non-blocking try; the peer's answer is not awaited
  // A failed try is ignored, and its errors must not stay behind for this thread's next OpenSSL
  // call.
  ERR_clear_error();
}

std::string TlsSession::GetALPNProtocol() {
  std::lock_guard g(lock_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  if (!ssl_) return {};
  SSL_get0_alpn_selected(ssl_, &data, &len);
  if (!data || len == 0) return {};
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string TlsSession::GetSSLVersion() {
  std::lock_guard g(lock_);
  return ssl_ ? SSL_get_version(ssl_) : "";
}

// ---------------------------------------------------------------- I/O handler

TlsIoHandler::TlsIoHandler(std::shared_ptr<TlsContext> context)
    : context_(std::move(context)), session_(std::make_unique<TlsSession>(context_)) {}

// Disconnecting here, not in the base destructor, lets virtual calls still reach this class's
// overrides while session_ exists.
TlsIoHandler::~TlsIoHandler() { Disconnect(false); }

void TlsIoHandler::StartTLS(const std::string& host) {
  // The handler is copied into the session at this point, so it must be assigned before StartTLS
  // runs.
  session_->OnALPNSelect = OnALPNSelect;
  // Set before the handshake, so that Plain() turns false at once. Until secure_ is set below,
  // reads and writes through the transport raise instead of using the bare socket.
  starting_ = true;
  int64_t timeout = context_->Options().HandshakeTimeoutMs;
  try {
    if (context_->Role() == TlsRole::Server)
      session_->Accept(Handle(), timeout);
    else
      session_->Connect(Handle(), host, timeout);
  } catch (...) {
    // After a failed handshake the connection is of no use for either plain or encrypted data, so
    // it is closed before the error goes on to the caller.
    Disconnect(false);
    throw;
  }
  secure_ = true;
}

void TlsIoHandler::SocketAttached() {
  // A session serves one connection only; a reconnect starts a fresh one.
  if (starting_.load()) {
    secure_ = false;
    starting_ = false;
    session_ = std::make_unique<TlsSession>(context_);
  }
}

void TlsIoHandler::AfterAccept() {
  // With PassThrough the connection stays plain until StartTLS is called on it, as protocols that
  // switch to TLS midway need.
  if (!PassThrough) StartTLS();
}

void TlsIoHandler::AfterConnect(const std::string& host) {
  if (!PassThrough) StartTLS(host);
}

std::string TlsIoHandler::GetALPNProtocol() { return session_->GetALPNProtocol(); }
std::string TlsIoHandler::GetSSLVersion() { return secure_ ? session_->GetSSLVersion() : ""; }

// Before the handshake only a pass-through handler speaks plain; bytes written
// meanwhile by another thread must never reach the wire unencrypted.
bool TlsIoHandler::Plain() { return !secure_.load() && !starting_.load() && PassThrough; }

long TlsIoHandler::TransportRead(uint8_t* buf, size_t cap) {
  if (Plain()) return IoHandler::TransportRead(buf, cap);
  if (!secure_.load()) throw SocketError("TLS not established");
  bool wantWrite;
  return session_->Read(buf, cap, wantWrite);
}

bool TlsIoHandler::TransportHasPending() { return secure_.load() && session_->Pending(); }

void TlsIoHandler::TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) {
  if (Plain()) return IoHandler::TransportWrite(p, n, deadline);
  if (!secure_.load()) throw SocketError("TLS not established");
  // One pass may send only part of the data, so p and n move on by what was taken until nothing is
  // left. The deadline covers the whole loop, not each pass.
  while (n > 0) {
    // Tested on each pass, since the connection may be closed while this loop waits.
    if (!Opened()) throw SocketError("Not Connected");
    bool wantWrite;
    long w;
    try {
      w = session_->Write(p, n, wantWrite);
    } catch (const TlsError& e) {
      FailWrite(e.what());
    }
    if (w > 0) {
      p += w;
      n -= size_t(w);
      continue;
    }
    if (wantWrite) {
      WaitWritable(deadline);
    } else {
      // Here the session needs bytes from the peer before it can send more, so the wait is for
      // reading, limited to what is left until the deadline.
      uint64_t now = TickCount64();
      if (now >= deadline || !PollSocket(Handle(), POLLIN, deadline == UINT64_MAX ? -1 : int64_t(deadline - now)))
        FailWrite("Send time-out: the peer does not read");
    }
  }
}

void TlsIoHandler::TransportWriteV(const IoPiece* pieces, size_t count, uint64_t deadline) {
  if (Plain()) return IoHandler::TransportWriteV(pieces, count, deadline);
  WriteJoinedV(pieces, count, deadline);
}

void TlsIoHandler::TransportClosing() {
  // The close notice goes out only on an established session; a plain connection has none to send.
  if (secure_.load()) session_->SendCloseNotify();
}

IoHandlerPtr TlsServerIoHandlerFactory::MakeHandler() {
  // The handlers share the factory's context, while each one makes its own session from it.
  auto h = std::make_unique<TlsIoHandler>(context_);
  h->OnALPNSelect = OnALPNSelect;
  return h;
}

}  // namespace jxo::plat
