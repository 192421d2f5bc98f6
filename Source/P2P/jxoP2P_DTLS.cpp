/*
 * Runs one OpenSSL DTLS session per peer over memory buffers, so received datagrams are fed in and
 * produced records are taken out without a socket. The connection's entry points share one
 * pattern: under FCS they step the session and collect results in a TOutput, DoBIORead moves the
 * session's bytes to FOutQueue, and after the lock is released Dispatch sends them and fires
 * handlers. The component lists connections by address and port and lends them its one context,
 * whose callbacks find the connection and component again through app data. That context must
 * exist before a session is made, so Connect, Read and Write begin with Initialize. FFinished is
 * final: a failed or closed connection leaves the list, and a later call makes a new one.
 */
#include "jxoP2P_DTLS.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "jxoBase_Classes.h"

namespace {

// 1 + 2 + 2 + 6 + 2 bytes = 13, so the payload length sits at offsets 11 and 12 and the payload
// itself starts at offset 13.
constexpr size_t kRecordHeader = 13;  // type, version, epoch, sequence, length

// Text made up solely of blanks gives an empty string; past that check a last non-blank character
// is sure to exist.
std::string Trim(const std::string& aText) {
  const char* blanks = " \t\r\n";
  size_t first = aText.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  size_t last = aText.find_last_not_of(blanks);
  return aText.substr(first, last - first + 1);
}

// The reason of the first error on this thread's OpenSSL queue (the queue is emptied).
std::string TakeOpenSSLReason() {
  unsigned long first = ERR_get_error();
  // Draining the rest matters because the queue belongs to the thread, and a leftover entry would
  // be reported as the reason of some later, unrelated failure.
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return {};
  const char* reason = ERR_reason_error_string(first);
  if (reason) return reason;
  char text[256];
  // Reached when OpenSSL has no text for the code, so the caller still gets the numeric form.
  ERR_error_string_n(first, text, sizeof(text));
  return text;
}

// Builds the text from the queued reason, then the certificate verdict in parentheses, as in
// "reason (verdict)". With neither at hand it falls back on aError, so SSL_ERROR_SYSCALL gives
// "I/O error" and a code of 1 gives "error 1". The result is therefore not empty, which matters
// because Dispatch and Write take an empty error string to mean success.
std::string SessionErrorText(SSL* aSSL, int aError) {
  std::string reason = TakeOpenSSLReason();
  long verify = SSL_get_verify_result(aSSL);
  // Without peer verification a bad verify result did not cause the failure, so it is left out of
  // the text.
  if (verify != X509_V_OK && SSL_get_verify_mode(aSSL) != SSL_VERIFY_NONE) {
    if (!reason.empty()) reason += " ";
    reason += std::string("(") + X509_verify_cert_error_string(verify) + ")";
  }
  if (reason.empty()) reason = aError == SSL_ERROR_SYSCALL ? "I/O error" : "error " + std::to_string(aError);
  return reason;
}

// A ClientHello record: the only datagram from an unknown peer worth a session.
bool StartsHandshake(const TBytes& aBytes) {
  // The size test comes first and guards both index reads. Byte 0 is the record's content type
  // (22, handshake) and byte 13, the first after the header, is the handshake message type (1,
  // ClientHello).
  return aBytes.size() > kRecordHeader && aBytes[0] == 22 && aBytes[kRecordHeader] == 1;
}

}  // namespace

std::string jxoDTLS_CertificateFingerprint(void* aCertificate) {
  if (!aCertificate) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(static_cast<X509*>(aCertificate), EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  // Room for a colon, two digits and the terminator. Bytes 0A and FF come out as "0A:FF", and a
  // 32-byte digest gives 32 * 2 + 31 = 95 characters.
  char pair[4];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(pair, sizeof(pair), i ? ":%02X" : "%02X", md[i]);
    out += pair;
  }
  return out;
}

// ---------------------------------------------------------------------------
// TjxoDTLS_Connection

TjxoDTLS_Connection::TjxoDTLS_Connection(std::string aID, std::string aIPAddress, uint16_t aPort, TwsDTLSMode aMode,
                                         uint32_t aConnectTimeout, int32_t aVerifyDepth)
    : TjxoQueueItemBase(std::move(aID)),
      FIPAddress(std::move(aIPAddress)),
      FPort(aPort),
      FMode(aMode == dtlsmClient ? dtlsmClient : dtlsmServer),
      FConnectTimeout(aConnectTimeout),
      FVerifyDepth(aVerifyDepth),
      FAwaitingCookie(FMode == dtlsmServer) {}

TjxoDTLS_Connection::~TjxoDTLS_Connection() {
  std::lock_guard g(FCS);
  if (FSSL)
    SSL_free(FSSL);  // frees both memory buffers too
  else {
    // Without a session nobody else owns the buffers. Both may still be null here, which BIO_free
    // accepts.
    BIO_free(FRead);
    BIO_free(FWrite);
  }
}

// Must run before the connection is used, and the handlers should be in place by then. The role is
// fixed here, because the shared context serves clients and servers alike.
void TjxoDTLS_Connection::SetContext(ssl_ctx_st* aContext, bool aCheckPeerAddress) {
  std::lock_guard g(FCS);
  ERR_clear_error();
  FSSL = SSL_new(aContext);
  // VerifyCallback and PeerCookie receive just the SSL pointer and get back to this object through
  // its app data.
  if (!FSSL || SSL_set_app_data(FSSL, this) != 1)
    throw TjxoDTLSException("DTLS_Error: Error Binding Data to DTLS Socket. " + TakeOpenSSLReason());
  if (FMode == dtlsmClient)
    SSL_set_connect_state(FSSL);
  else
    SSL_set_accept_state(FSSL);
  FRead = BIO_new(BIO_s_mem());
  FWrite = BIO_new(BIO_s_mem());
  if (!FRead || !FWrite)
    throw TjxoDTLSException("DTLS_Error: Error Binding Data to DTLS Socket. " + TakeOpenSSLReason());
  // An empty buffer means "nothing yet", not end of data.
  BIO_set_mem_eof_return(FRead, -1);
  BIO_set_mem_eof_return(FWrite, -1);
  // Hands both buffers over to the session; FRead and FWrite stay as plain pointers for feeding
  // and draining it.
  SSL_set_bio(FSSL, FRead, FWrite);
  // Memory buffers know no path MTU: fix one, so flights are cut to fit a datagram.
  SSL_set_options(FSSL, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(FSSL, kLinkMTU);
  if (aCheckPeerAddress && FMode == dtlsmClient) {
    X509_VERIFY_PARAM* param = SSL_get0_param(FSSL);
    // The call returns 1 only when the text parses as an IP address; otherwise the peer was given
    // by name and the certificate is matched against that host name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, FIPAddress.c_str()) != 1) SSL_set1_host(FSSL, FIPAddress.c_str());
    // A failed parse above may leave an entry on the error queue, which must not surface in a
    // later error text.
    ERR_clear_error();
  }
}

// Called with FCS held. The error is kept twice: in aOut for the error event of this call, and in
// FError for a Write that is waiting now or arrives later.
void TjxoDTLS_Connection::DoFail(TOutput& aOut, const std::string& aError) {
  FFinished.store(true);
  aOut.Error = aError;
  std::lock_guard g(FStateLock);
  FError = aError;
}

void TjxoDTLS_Connection::DoHandshakeStep(TOutput& aOut) {
  // Makes repeated calls harmless. A server still awaiting its cookie does nothing here, so a
  // Write on it goes straight on to waiting for the peer.
  if (FFinished.load() || !FSSL || FAwaitingCookie || SSL_is_init_finished(FSSL)) return;
  // SSL_get_error also looks at this thread's error queue, so a stale entry would turn a plain
  // "want read" into a failure. The same clearing precedes the other session calls.
  ERR_clear_error();
  int r = SSL_do_handshake(FSSL);
  if (r == 1) {
    // The exchange lets one step alone report the connection, so the connect event cannot fire
    // twice.
    if (!FConnected.exchange(true)) aOut.Connected = true;
    return;
  }
  int e = SSL_get_error(FSSL, r);
  // The session needs the peer's next flight. What it has written so far is picked up by the
  // caller's DoBIORead, and a later Read continues from here.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  DoFail(aOut, "DTLS_error: Handshake failed: " + SessionErrorText(FSSL, e));
}

void TjxoDTLS_Connection::DoSSLRead(TOutput& aOut) {
  // 16384 + 2048 = 18432 bytes, more than the plaintext of one record, so a record comes out of a
  // single SSL_read. The buffer is kept for later calls.
  if (FReadBuffer.empty()) FReadBuffer.resize(kMaxPlainRecord + 2048);
  // Loops until the session asks for more input, since one datagram may hold several records and
  // no other event would bring the remaining ones out.
  while (!FFinished.load()) {
    ERR_clear_error();
    int r = SSL_read(FSSL, FReadBuffer.data(), int(FReadBuffer.size()));
    if (r > 0) {
      aOut.Plaintexts.emplace_back(FReadBuffer.begin(), FReadBuffer.begin() + r);
      continue;
    }
    int e = SSL_get_error(FSSL, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      FFinished.store(true);
      aOut.Closed = true;
      return;
    }
    DoFail(aOut, "DTLS_error: " + SessionErrorText(FSSL, e));
  }
}

// Queues what the session wrote, whole records packed into datagrams of at
// most kLinkMTU bytes (a larger record travels alone).
void TjxoDTLS_Connection::DoBIORead() {
  // Runs under FCS, so the bytes of one call are queued together and in order before another
  // thread can step the session.
  size_t pending = BIO_ctrl_pending(FWrite);
  if (pending == 0) return;
  TBytes all(pending);
  int n = BIO_read(FWrite, all.data(), int(pending));
  if (n <= 0) return;
  all.resize(size_t(n));
  std::vector<TBytes> datagrams;
  TBytes datagram;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t left = all.size() - pos;
    size_t len = left;
    // The length is big-endian: bytes 01 and 2C mean 300, so the record takes 313 bytes. The cap
    // at what is left keeps a short tail from reading past the end, and len is above zero whenever
    // bytes remain, so the loop ends.
    if (left >= kRecordHeader) len = std::min(left, kRecordHeader + ((size_t(all[pos + 11]) << 8) | all[pos + 12]));
    // With records of 700, 400 and 300 bytes the first two share a datagram of 1100; adding the
    // third would make 1400, over 1200, so it starts the next one.
    if (!datagram.empty() && datagram.size() + len > size_t(kLinkMTU)) {
      datagrams.push_back(std::move(datagram));
      datagram = TBytes();
    }
    datagram.insert(datagram.end(), all.begin() + pos, all.begin() + pos + len);
    pos += len;
  }
  if (!datagram.empty()) datagrams.push_back(std::move(datagram));
  std::lock_guard g(FOutLock);
  for (auto& d : datagrams) FOutQueue.push_back(std::move(d));
}

void TjxoDTLS_Connection::SendQueued() {
  {
    std::lock_guard g(FOutLock);
    if (FSending) return;
    FSending = true;
  }
  while (true) {
    TBytes d;
    {
      std::lock_guard g(FOutLock);
      if (FOutQueue.empty()) {
        // The flag falls under the same lock that found the queue empty. Otherwise another thread
        // could queue a datagram, see a sender still active and leave, and nobody would send it.
        FSending = false;
        return;
      }
      d = std::move(FOutQueue.front());
      FOutQueue.pop_front();
    }
    try {
      // Called without FOutLock, so a handler may cause more datagrams; they join the queue and
      // this loop takes them up.
      if (FOnWrite) FOnWrite(this, d);
    } catch (...) {
      // A flag left set would stop sending on this connection for good. The datagram in hand is
      // lost, while the others stay queued for the next Dispatch.
      std::lock_guard g(FOutLock);
      FSending = false;
      throw;
    }
  }
}

// Runs after FCS is released. Datagrams go before the connect event, so our last handshake flight
// is handed over ahead of what a connect handler writes. Plaintexts go before close and error, so
// data that arrived ahead of the end is still delivered.
void TjxoDTLS_Connection::Dispatch(TOutput& aOut) {
  // Waiters learn the outcome first, whatever the handlers below do.
  if (aOut.Connected || aOut.Closed || !aOut.Error.empty()) {
    { std::lock_guard g(FStateLock); }
    // Taking and releasing FStateLock just before means a waiter has either not yet tested its
    // condition or is already asleep. Without that, this wake-up could fall between its test and
    // its sleep, and it would wait out the whole timeout.
    FStateChanged.notify_all();
  }
  SendQueued();
  if (aOut.Connected && FOnConnect) FOnConnect(this);
  for (auto& p : aOut.Plaintexts)
    if (FOnRead) FOnRead(this, p);
  if (aOut.Closed && FOnClose) FOnClose(this);
  if (!aOut.Error.empty() && FOnError) FOnError(this, aOut.Error);
}

void TjxoDTLS_Connection::Connect() {
  TOutput out;
  {
    std::lock_guard g(FCS);
    DoHandshakeStep(out);
    DoBIORead();
  }
  Dispatch(out);
}

// The datagram is put in the read buffer and worked through as far as it goes: cookie round,
// handshake step, then application data. A finished connection ignores it.
void TjxoDTLS_Connection::Read(const TBytes& aBytes) {
  TOutput out;
  {
    std::lock_guard g(FCS);
    if (FFinished.load() || aBytes.empty()) return;
    BIO_write(FRead, aBytes.data(), int(aBytes.size()));
    // A server's session starts only with a hello that carries our cookie.
    if (!FAwaitingCookie || DoListen()) {
      if (!SSL_is_init_finished(FSSL)) DoHandshakeStep(out);
      // Records that came with the last flight are read at once.
      if (SSL_is_init_finished(FSSL)) DoSSLRead(out);
    }
    DoBIORead();
  }
  Dispatch(out);
}

void TjxoDTLS_Connection::HandleTimeout() {
  TOutput out;
  {
    std::lock_guard g(FCS);
    if (FFinished.load() || !FSSL) return;
    ERR_clear_error();
    // Called on every timer tick, yet OpenSSL does nothing and returns 0 until the flight's own
    // timer has expired. A negative result means it has given up or could not resend.
    if (DTLSv1_handle_timeout(FSSL) < 0)
      DoFail(out, "DTLS_error: Handshake failed: " + SessionErrorText(FSSL, SSL_ERROR_SSL));
    DoBIORead();
  }
  Dispatch(out);
}

// Needs the datagram already in FRead. On success the session keeps the ClientHello, and the next
// handshake step answers it without a new datagram.
bool TjxoDTLS_Connection::DoListen() {
  int r = -1;
  ERR_clear_error();
  // DTLSv1_listen demands an address object, but a memory buffer has no sender to report. The
  // cookie is tied to the peer through the connection's ID instead. If the allocation fails, r
  // stays -1 and the datagram is refused.
  if (BIO_ADDR* peer = BIO_ADDR_new()) {
    r = DTLSv1_listen(FSSL, peer);
    BIO_ADDR_free(peer);
  }
  ERR_clear_error();
  if (r <= 0) {
    (void)BIO_reset(FRead);  // nothing of a refused datagram is kept
    return false;
  }
  FAwaitingCookie = false;
  return true;
}

bool TjxoDTLS_Connection::Listen(const TBytes& aBytes) {
  bool accepted = false;
  {
    std::lock_guard g(FCS);
    if (FFinished.load() || !FSSL || aBytes.empty() || !FAwaitingCookie) return false;
    BIO_write(FRead, aBytes.data(), int(aBytes.size()));
    accepted = DoListen();
    DoBIORead();
  }
  TOutput out;
  Dispatch(out);  // the cookie request, when one was made
  return accepted;
}

// Blocks without FCS, so that Read on the receiving thread can finish the handshake meanwhile.
// Connected is tested before finished, so a session that connected and then ended returns normally
// here, and Write makes its own check for the end.
void TjxoDTLS_Connection::WaitConnected() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FConnectTimeout);
  std::unique_lock l(FStateLock);
  FStateChanged.wait_until(l, deadline, [this] { return FConnected.load() || FFinished.load(); });
  if (FConnected.load()) return;
  if (FFinished.load()) throw TjxoDTLSException(FError.empty() ? "DTLS_error: Connection closed." : FError);
  throw TjxoDTLSException("DTLS_error: Connection timeout.");
}

// Connect sends a client's first flight, or does nothing for a server awaiting its peer. Failures
// are gathered in error and thrown after Dispatch, so records made before the failure still go
// out.
void TjxoDTLS_Connection::Write(const TBytes& aBytes) {
  if (!FConnected.load()) {
    Connect();
    WaitConnected();
  }
  TOutput out;
  std::string error;
  {
    std::lock_guard g(FCS);
    // Tested again under FCS, because the session may have ended after the wait returned.
    if (FFinished.load()) {
      std::lock_guard s(FStateLock);
      error = FError.empty() ? "DTLS_error: Connection closed." : FError;
    }
    for (size_t pos = 0; error.empty() && pos < aBytes.size(); pos += kMaxPlainRecord) {
      // 40000 bytes leave as pieces of 16384, 16384 and 7232; an empty input writes no record.
      int len = int(std::min(kMaxPlainRecord, aBytes.size() - pos));
      for (int tries = 0;; ++tries) {
        ERR_clear_error();
        // A retry passes the same pointer and length, which OpenSSL requires of a repeated write.
        int r = SSL_write(FSSL, aBytes.data() + pos, len);
        if (r > 0) break;
        int e = SSL_get_error(FSSL, r);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && tries < kMaxWriteRetries) continue;
        if (e == SSL_ERROR_ZERO_RETURN)
          error = "DTLS_error: Connection closed.";
        else
          error = "DTLS_error: Write failed: " + SessionErrorText(FSSL, e);
        break;
      }
    }
    DoBIORead();
  }
  Dispatch(out);
  if (!error.empty()) throw TjxoDTLSException(error);
}

bool TjxoDTLS_Connection::DoVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError) {
  if (!FOnVerifyPeer) return aOk;
  return FOnVerifyPeer(aCertificate, aOk, aDepth, aError);
}

// OpenSSL calls this during a handshake step for a certificate of the chain; returning 0 makes
// verification fail. The handler gets the verdict so far and its answer replaces it, so it can
// accept what OpenSSL or the depth limit refused.
int TjxoDTLS_Connection::VerifyCallback(int aOk, x509_store_ctx_st* aContext) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(aContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return aOk;
  auto* connection = static_cast<TjxoDTLS_Connection*>(SSL_get_app_data(ssl));
  if (!connection) return aOk;
  X509* certificate = X509_STORE_CTX_get_current_cert(aContext);
  int error = X509_STORE_CTX_get_error(aContext);
  int depth = X509_STORE_CTX_get_error_depth(aContext);
  // The peer's own certificate is at depth 0. With a limit of 1 its issuer at depth 1 passes and a
  // certificate at depth 2 is too deep.
  bool tooDeep = depth > connection->FVerifyDepth;
  bool verdict = aOk != 0 && !tooDeep;
  try {
    verdict = connection->DoVerifyPeer(certificate, verdict, depth, error);
  } catch (...) {
    // Nothing may unwind through OpenSSL: a handler that fails refuses.
    verdict = false;
  }
  // A refusal decided here has no OpenSSL error yet; setting one gives SessionErrorText a cause to
  // name.
  if (!verdict && X509_STORE_CTX_get_error(aContext) == X509_V_OK)
    X509_STORE_CTX_set_error(aContext, tooDeep ? X509_V_ERR_CERT_CHAIN_TOO_LONG : X509_V_ERR_APPLICATION_VERIFICATION);
  return verdict ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TjxoDTLS_Component

TjxoDTLS_Component::TjxoDTLS_Component(jxo::plat::Component* aOwner)
    : TjxoComponent_Base(aOwner), FCookieSecret(32) {
  if (RAND_bytes(FCookieSecret.data(), int(FCookieSecret.size())) != 1)
    throw TjxoDTLSException("DTLS_error: No random source for cookies.");
}

TjxoDTLS_Component::~TjxoDTLS_Component() {
  // The timer goes first because its callback walks the connections, and those go before the
  // context their sessions were made from.
  if (FTimer) jxoFreeTimer(FTimer);
  FConnections.Clear();
  if (FContext) SSL_CTX_free(FContext);
}

TjxoUDPDTLS_Options TjxoDTLS_Component::DTLSOptions() const {
  std::lock_guard g(FOptionsLock);
  TjxoUDPDTLS_Options copy;
  copy.Assign(FDTLSOptions);
  return copy;
}

void TjxoDTLS_Component::SetDTLSOptions(const TjxoUDPDTLS_Options& aValue) {
  std::lock_guard g(FOptionsLock);
  FDTLSOptions.Assign(aValue);
}

void TjxoDTLS_Component::Initialize() {
  if (FInitialized.load()) return;
  std::lock_guard g(FInitLock);
  // Checked again under the lock, since another thread may have finished the setup while this one
  // waited.
  if (FInitialized.load()) return;
  DoLoadOpenSSL();
  DoCreateContext();
  FTimer = std::make_unique<TjxoTimer>(jxoTimerStepMs, neNoSync, [this](TjxoTimer*) { HandleTimeouts(); },
                                       "DTLS Timer");
  // Set last, so the unlocked check cannot let a caller through before the context exists. If a
  // step above throws, the flag stays false and the next call tries again.
  FInitialized.store(true);
}

void TjxoDTLS_Component::DoLoadOpenSSL() {
  if (DTLSOptions().OpenSSL_Options.APIVersion == oslAPI_1_0)
    throw TjxoDTLSException("DTLS_error: DTLS not supported, select a new OpenSSL API Version.");
  // OpenSSL is linked, whatever API level the options name.
  if (OPENSSL_init_ssl(0, nullptr) != 1) throw TjxoDTLSException("Could not load SSL library.");
  if (!DTLS_method()) throw TjxoDTLSException("DTLS_error: DTLS is not available.");
}

void TjxoDTLS_Component::DoCreateContext() {
  TjxoUDPDTLS_Options o = DTLSOptions();
  ERR_clear_error();
  // One context for both roles: each connection takes its own.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(DTLS_method()), &SSL_CTX_free);
  if (!ctx) throw TjxoDTLSException("DTLS_error: DTLS is not available.");
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Another Version value leaves the protocol range at the library's defaults.
  if (o.Version == dtls1_2) {
    SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION);
  } else if (o.Version == dtls1_0) {
    SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_VERSION);
  }
  if (!o.Password.empty()) {
    // OpenSSL keeps the bare pointer, so the password is copied to a member that outlives the
    // local options.
    FKeyPassword = o.Password;
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), FKeyPassword.data());
  }
  // The root file is what peers are verified against; without a certificate
  // file it also holds our own certificate and chain.
  if (!o.RootCertFile.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), o.RootCertFile.c_str(), nullptr) != 1)
    throw TjxoDTLSException("DTLS_error: Root Certificate not found!");
  if (o.CertFile.empty() && !o.RootCertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.RootCertFile.c_str()) != 1)
      throw TjxoDTLSException("DTLS_error: Root Certificate not found!");
  } else if (o.CertFile.empty() || SSL_CTX_use_certificate_chain_file(ctx.get(), o.CertFile.c_str()) != 1) {
    throw TjxoDTLSException("DTLS_error: Certificate not found!");
  }
  if (o.KeyFile.empty()) throw TjxoDTLSException("DTLS_error: Private Key not found!");
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL already refuses a key that does not belong to the certificate.
    int reason = ERR_GET_REASON(ERR_peek_last_error());
    // Tells a key that does not match the certificate apart from a file that could not be read or
    // parsed.
    if (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH)
      throw TjxoDTLSException("DTLS_error: Invalid Private Key!");
    throw TjxoDTLSException("DTLS_error: Private Key not found!");
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) throw TjxoDTLSException("DTLS_error: Invalid Private Key!");
  if (o.VerifyCertificate) {
    // The verify callback is installed here alone, so with VerifyCertificate off OnVerifyPeer does
    // not fire. The second flag matters for the server role: a client that sends no certificate is
    // refused.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &TjxoDTLS_Connection::VerifyCallback);
    if (o.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx.get(), o.VerifyDepth);
  }
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_app_data(ctx.get(), this);
  SSL_CTX_set_cookie_generate_cb(ctx.get(), &TjxoDTLS_Component::GenerateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx.get(), &TjxoDTLS_Component::VerifyCookie);
  ERR_clear_error();
  // Ownership passes to the component only now; a throw further up lets the smart pointer free the
  // half-built context.
  FContext = ctx.release();
}

std::string TjxoDTLS_Component::GetConnectionID(const std::string& aIPAddress, uint16_t aPort) {
  // " host " with port 5000 gives "host_5000". The key is also what the cookie is computed from,
  // so a peer must yield the same key on each datagram.
  return Trim(aIPAddress) + "_" + std::to_string(aPort);
}

TjxoDTLS_ConnectionPtr TjxoDTLS_Component::FindConnection(const std::string& aIPAddress, uint16_t aPort) {
  return std::static_pointer_cast<TjxoDTLS_Connection>(FConnections.GetItem(GetConnectionID(aIPAddress, aPort)));
}

// Makes a connection without listing it. The handlers capture this component by pointer, so it
// must outlive the connection's use. Timeout and verify depth are fixed at this moment, and later
// option changes affect just newer connections.
TjxoDTLS_ConnectionPtr TjxoDTLS_Component::NewConnection(const std::string& aID, const std::string& aIPAddress,
                                                         uint16_t aPort, TwsDTLSMode aMode) {
  TjxoUDPDTLS_Options o = DTLSOptions();
  auto c = std::make_shared<TjxoDTLS_Connection>(aID, Trim(aIPAddress), aPort, aMode, ConnectTimeout(), o.VerifyDepth);
  c->FOnRead = [this](TjxoDTLS_Connection* s, const TBytes& b) { OnConnectionRead(s, b); };
  c->FOnWrite = [this](TjxoDTLS_Connection* s, const TBytes& b) { OnConnectionWrite(s, b); };
  c->FOnConnect = [this](void* s) { OnConnectionConnect(static_cast<TjxoDTLS_Connection*>(s)); };
  c->FOnVerifyPeer = [this](void* cert, bool ok, int depth, int error) {
    return OnConnectionVerifyPeer(cert, ok, depth, error);
  };
  c->FOnError = [this](TjxoDTLS_Connection* s, const std::string& e) { OnConnectionError(s, e); };
  c->FOnClose = [this](void* s) { RemoveConnection(static_cast<TjxoDTLS_Connection*>(s)); };
  c->SetContext(FContext, o.VerifyCertificate);
  return c;
}

TjxoDTLS_ConnectionPtr TjxoDTLS_Component::GetConnection(const std::string& aIPAddress, uint16_t aPort,
                                                         TwsDTLSMode aMode) {
  std::string id = GetConnectionID(aIPAddress, aPort);
  std::lock_guard g(FConnectionsLock);
  // An existing connection is returned in whatever role it has; aMode counts for a new one only.
  if (auto item = FConnections.GetItem(id)) return std::static_pointer_cast<TjxoDTLS_Connection>(item);
  auto c = NewConnection(id, aIPAddress, aPort, aMode);
  FConnections.AddItem(c);
  return c;
}

void TjxoDTLS_Component::AcceptPeer(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  // Made aside and listed only once the peer has shown it receives what we send.
  auto c = NewConnection(GetConnectionID(aIPAddress, aPort), aIPAddress, aPort, dtlsmServer);
  // A first hello without a cookie ends here: the cookie request went out and the connection is
  // dropped on return. The peer's second hello meets a brand-new connection, which can still check
  // the cookie because it derives from the ID and the component's secret, not from the earlier
  // object.
  if (!c->Listen(aBytes)) return;
  auto listed = AddAccepted(c);
  if (listed == c)
    c->Connect();  // answers the ClientHello that the cookie round kept
  else
    listed->Read(aBytes);  // one made meanwhile (a Write): it runs its own cookie round
}

TjxoDTLS_ConnectionPtr TjxoDTLS_Component::AddAccepted(const TjxoDTLS_ConnectionPtr& aConnection) {
  std::vector<TjxoQueueItemPtr> dropped;  // freed outside the lock
  // Declared after dropped, so it is destroyed first: the lock is released before the last
  // references to the removed connections go.
  std::lock_guard g(FConnectionsLock);
  if (auto item = FConnections.GetItem(aConnection->ID())) return std::static_pointer_cast<TjxoDTLS_Connection>(item);
  std::vector<TjxoQueueItemPtr> halfOpen;
  for (auto& item : FConnections.Items()) {
    auto* c = static_cast<TjxoDTLS_Connection*>(item.get());
    // This also counts a server that Write listed and whose peer has not yet sent its hello.
    if (c->Mode() == dtlsmServer && !c->Connected() && !c->Finished()) halfOpen.push_back(item);
  }
  // The list keeps the order of arrival: the oldest go first.
  for (size_t i = 0; i + MaxHalfOpen() <= halfOpen.size(); ++i) {
    FConnections.DeleteItem(halfOpen[i]->ID());
    dropped.push_back(halfOpen[i]);
  }
  FConnections.AddItem(aConnection);
  return aConnection;
}

TBytes TjxoDTLS_Component::PeerCookie(ssl_st* aSSL) {
  auto* c = static_cast<TjxoDTLS_Connection*>(SSL_get_app_data(aSSL));
  auto* self = static_cast<TjxoDTLS_Component*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(aSSL)));
  if (!c || !self) return {};
  const std::string peer = c->ID();
  // Nothing is stored per peer: the same ID and secret give the same cookie at both the request
  // and the check.
  return jxoHMACSHA256(std::span(reinterpret_cast<const uint8_t*>(peer.data()), peer.size()), self->FCookieSecret);
}

int TjxoDTLS_Component::GenerateCookie(ssl_st* aSSL, unsigned char* aCookie, unsigned int* aLength) {
  TBytes cookie = PeerCookie(aSSL);
  if (cookie.empty() || cookie.size() > DTLS1_COOKIE_LENGTH) return 0;
  std::copy(cookie.begin(), cookie.end(), aCookie);
  *aLength = unsigned(cookie.size());
  return 1;
}

int TjxoDTLS_Component::VerifyCookie(ssl_st* aSSL, const unsigned char* aCookie, unsigned int aLength) {
  TBytes cookie = PeerCookie(aSSL);
  // Lengths are compared first, so the comparison stays within both buffers; CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  return !cookie.empty() && aLength == cookie.size() && CRYPTO_memcmp(aCookie, cookie.data(), aLength) == 0;
}

void TjxoDTLS_Component::RemoveConnection(TjxoDTLS_Connection* aConnection) {
  std::lock_guard g(FConnectionsLock);
  auto item = FConnections.GetItem(aConnection->ID());
  // The key may already belong to a successor made for the same peer, so the entry is removed only
  // if it is this very object.
  if (item.get() == aConnection) FConnections.DeleteItem(aConnection->ID());
}

void TjxoDTLS_Component::Connect(const std::string& aIPAddress, uint16_t aPort) {
  Initialize();
  GetConnection(aIPAddress, aPort, dtlsmClient)->Connect();
}

void TjxoDTLS_Component::Read(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  Initialize();
  TjxoDTLS_ConnectionPtr c = FindConnection(aIPAddress, aPort);
  if (!c) {
    // Anything else from an unknown peer is a leftover of a session that is gone.
    if (StartsHandshake(aBytes)) AcceptPeer(aIPAddress, aPort, aBytes);
    return;
  }
  c->Read(aBytes);
}

void TjxoDTLS_Component::Write(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  Initialize();
  TwsDTLSMode mode = DTLSOptions().Mode == dtlsmClient ? dtlsmClient : dtlsmServer;
  GetConnection(aIPAddress, aPort, mode)->Write(aBytes);
}

void TjxoDTLS_Component::DeleteConnection(const std::string& aIPAddress, uint16_t aPort) {
  // Being declared ahead of the lock makes it the last to be destroyed, after the lock is
  // released.
  TjxoQueueItemPtr gone;  // freed outside the list lock
  std::lock_guard g(FConnectionsLock);
  std::string id = GetConnectionID(aIPAddress, aPort);
  gone = FConnections.GetItem(id);
  if (gone) FConnections.DeleteItem(id);
}

void TjxoDTLS_Component::HandleTimeouts() {
  for (auto& item : FConnections.Items()) {
    auto c = std::static_pointer_cast<TjxoDTLS_Connection>(item);
    // Caught per connection, so an exception from one peer's handler does not keep the others from
    // retransmitting.
    try {
      c->HandleTimeout();
    } catch (const std::exception& e) {
      DoError(c->IPAddress(), c->Port(), e.what());
    }
  }
}

void TjxoDTLS_Component::OnConnectionRead(TjxoDTLS_Connection* aConnection, const TBytes& aBytes) {
  DoRead(aConnection->IPAddress(), aConnection->Port(), aBytes);
}

void TjxoDTLS_Component::OnConnectionWrite(TjxoDTLS_Connection* aConnection, const TBytes& aBytes) {
  DoWrite(aConnection->IPAddress(), aConnection->Port(), aBytes);
}

void TjxoDTLS_Component::OnConnectionConnect(TjxoDTLS_Connection* aConnection) { DoConnect(aConnection); }

bool TjxoDTLS_Component::OnConnectionVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError) {
  return DoVerifyPeer(aCertificate, aOk, aDepth, aError);
}

void TjxoDTLS_Component::OnConnectionError(TjxoDTLS_Connection* aConnection, const std::string& aError) {
  // Removed before the event, so a handler that writes to this peer again gets a fresh connection.
  // The pointer stays valid afterwards because the component method that called into the
  // connection still holds a shared reference.
  RemoveConnection(aConnection);
  DoError(aConnection->IPAddress(), aConnection->Port(), aError);
}

void TjxoDTLS_Component::DoRead(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  if (OnRead) OnRead(this, aIPAddress, aPort, aBytes);
}

void TjxoDTLS_Component::DoWrite(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  if (OnWrite) OnWrite(this, aIPAddress, aPort, aBytes);
}

void TjxoDTLS_Component::DoConnect(TjxoDTLS_Connection* aConnection) {
  if (OnConnect) OnConnect(this, aConnection);
}

bool TjxoDTLS_Component::DoVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError) {
  // Without a handler the verdict formed in VerifyCallback stands.
  if (!OnVerifyPeer) return aOk;
  return OnVerifyPeer(aCertificate, aOk, aDepth, aError);
}

void TjxoDTLS_Component::DoError(const std::string& aIPAddress, uint16_t aPort, const std::string& aError) {
  if (OnError) OnError(this, aIPAddress, aPort, aError);
}
