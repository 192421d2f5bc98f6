/*
 * Runs a TLS session either straight on its socket or through two memory BIOs, as Asynchronous
 * selects. In memory mode a push puts ciphertext into the input BIO, the handshake or SSL_read
 * consumes it, and what OpenSSL wants to send gathers in the output BIO until FlushOut hands it to
 * OnSSLAsyncSend. Accept or StartMemoryHandshake has to attach the buffers before the first push
 * or write. The callback runs with the session lock held.
 */
#include "jxoSSL_MemoryTLS.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

using jxo::plat::TlsError;

TjxoTLSMemorySession::TjxoTLSMemorySession(std::shared_ptr<jxo::plat::TlsContext> context)
    : jxo::plat::TlsSession(std::move(context)) {}

void TjxoTLSMemorySession::Accept(jxo::plat::SocketHandle fd, int64_t timeoutMs) {
  jxo::plat::TlsSession::Accept(fd, timeoutMs);
  if (Asynchronous) AttachMemoryBuffers();
}

void TjxoTLSMemorySession::AttachMemoryBuffers() {
  // StartMemoryHandshake calls this with the lock already held, so the code relies on the session
  // lock being recursive.
  std::lock_guard g(Lock());
  // Attaching twice would make SSL_set_bio free the buffers in use, along with any bytes still in
  // them.
  if (bioIn_) return;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    throw TlsError("Cannot create memory buffers");
  }
  SSL_set_bio(Handle(), in, out);  // the session owns both from here
  bioIn_ = in;
  bioOut_ = out;
  Asynchronous = true;
}

void TjxoTLSMemorySession::StartMemoryHandshake(const std::string& host) {
  std::lock_guard g(Lock());
  AttachMemoryBuffers();
  if (Context()->Role() == jxo::plat::TlsRole::Client) {
    PrepareClient(host);
    ERR_clear_error();
    SSL_do_handshake(Handle());  // WANT_READ after the hello
    FlushOut();
  } else {
    // A server has nothing to send first; RecvInto drives its handshake as the client's messages
    // are pushed.
    SSL_set_accept_state(Handle());
  }
}

TBytes TjxoTLSMemorySession::DrainOut() {
  TBytes out;
  if (!bioOut_) return out;
  BIO* b = static_cast<BIO*>(bioOut_);
  for (;;) {
    size_t pending = BIO_ctrl_pending(b);
    if (pending == 0) break;
    size_t at = out.size();
    out.resize(at + pending);
    int n = BIO_read(b, out.data() + at, int(pending));
    // A memory buffer that holds bytes hands them out; anything else is broken.
    if (n <= 0) throw TlsError("Memory buffer read failed");
    out.resize(at + size_t(n));
  }
  return out;
}

// Called under the session lock, so ciphertext leaves in record order.
void TjxoTLSMemorySession::FlushOut() {
  // The bytes leave the BIO before the callback is checked, so OnSSLAsyncSend must be set before
  // the handshake or the first write, or they are lost.
  TBytes out = DrainOut();
  if (!out.empty() && OnSSLAsyncSend) OnSSLAsyncSend(out);
}

int TjxoTLSMemorySession::Recv(TBytes& buffer) {
  if (!Asynchronous) return RecvSync(buffer);
  // Copied first, because assign overwrites the caller's ciphertext before RecvInto would read it.
  TBytes cipher = buffer;
  buffer.assign(kPlainStep, 0);
  return RecvAsync(cipher, buffer);
}

int TjxoTLSMemorySession::Send(const uint8_t* buffer, size_t offset, size_t length) {
  if (!Asynchronous) return SendSync(buffer + offset, length);
  return SendAsync(buffer, offset, length);
}

int TjxoTLSMemorySession::RecvAsync(const TBytes& cipher, TBytes& buffer) {
  size_t total = 0;
  const int n = RecvInto(cipher.data(), cipher.size(), buffer, total);
  buffer.resize(total);
  return n;
}

int TjxoTLSMemorySession::RecvAsync(const uint8_t* cipher, size_t size, const uint8_t*& aPlain) {
  // Its size is its room: it is never cut to what a read brought, so it is
  // not filled with zeros again for the next.
  thread_local TBytes plain;
  if (plain.size() > 4 * kPlainStep) TBytes().swap(plain);  // a burst's room is not kept
  size_t total = 0;
  const int n = RecvInto(cipher, size, plain, total);
  // Taken after RecvInto, which may reallocate the buffer. Only the first n octets are plaintext,
  // and the pointer is of use only when n is above 0.
  aPlain = plain.data();
  return n;
}

int TjxoTLSMemorySession::RecvInto(const uint8_t* cipher, size_t size, TBytes& buffer, size_t& total) {
  std::lock_guard g(Lock());
  total = 0;
  if (!bioIn_) throw TlsError("Memory buffers are not attached");
  SSL* ssl = Handle();
  BIO* in = static_cast<BIO*>(bioIn_);
  if (size == 0) throw TlsError("Connection closed");
  for (int tries = 0;; ++tries) {
    int w = BIO_write(in, cipher, int(size));
    if (w > 0) break;
    if (!BIO_should_retry(in) || tries >= 3) throw TlsError("Connection closed");
  }
  if (peerClosed_ || failed_) return -1;
  if (!SSL_is_init_finished(ssl)) {
    // SSL_get_error also consults the thread's error queue, so an entry left by another session on
    // this thread could turn a plain WANT_READ into a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    long verify = SSL_get_verify_result(ssl);
    // Read before FlushOut, whose callback may run other OpenSSL code and change the error queue.
    std::string queue = (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) ? "" : jxo::plat::TlsErrorQueueText();
    FlushOut();  // also the alert of a failed handshake
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      failed_ = true;
      if (verify != X509_V_OK)
        throw TlsError(std::string("TLS handshake failed: certificate verify failed: ") +
                       X509_verify_cert_error_string(verify));
      throw TlsError("TLS handshake failed: " + queue);
    }
    // Once the handshake is complete, control falls through to the read loop, since the same push
    // may carry application data right behind the last handshake message.
    if (!SSL_is_init_finished(ssl)) return 0;
  }
  if (buffer.size() < kPlainStep) buffer.resize(kPlainStep);
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl, buffer.data() + total, int(buffer.size() - total));
    if (n > 0) {
      total += size_t(n);
      // Leaves room for the next SSL_read: a buffer full at 16384 octets grows to 32768, and
      // reading goes on at offset 16384.
      if (total == buffer.size()) buffer.resize(buffer.size() + kPlainStep);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    // An incomplete record stays inside OpenSSL and is finished by a later push.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;  // input used up
    if (err == SSL_ERROR_ZERO_RETURN)
      peerClosed_ = true;
    else
      failed_ = true;
    ERR_clear_error();
    break;
  }
  FlushOut();  // what reading produced (alerts, session tickets' answers)
  // If 500 octets were decrypted before the close notification, this call returns 500 and the next
  // push returns -1 at the flag check above.
  if (total == 0 && (peerClosed_ || failed_)) return -1;
  return int(total);
}

int TjxoTLSMemorySession::SendAsync(const uint8_t* buffer, size_t offset, size_t length) {
  std::lock_guard g(Lock());
  if (!bioOut_) throw TlsError("Memory buffers are not attached");
  SSL* ssl = Handle();
  int count = 0;
  while (length >= 1) {
    ERR_clear_error();
    // The cap keeps the length within the int that SSL_write takes; the loop sends the rest.
    int n = SSL_write(ssl, buffer + offset, int(std::min<size_t>(length, 1u << 30)));
    if (n > 0) {
      count += n;
      offset += size_t(n);
      length -= size_t(n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    // Memory buffers never fill, and no new input can arrive while this
    // thread writes: a WANT_* here would never clear, so it ends the write.
    count = err == SSL_ERROR_ZERO_RETURN ? 0 : (n < 0 ? n : -1);
    ERR_clear_error();
    break;
  }
  FlushOut();  // records already made go out even when a later write failed
  // After a failure this holds only the failure code, so octets accepted by earlier passes are not
  // reported even though their records were flushed.
  return count;
}

void TjxoTLSMemorySession::Shutdown() {
  std::lock_guard g(Lock());
  // SSL_shutdown is an error during a handshake, so an unfinished session ends without a close
  // notification. The single call below sends ours and does not wait for the peer's.
  if (!SSL_is_init_finished(Handle())) return;
  ERR_clear_error();
  SSL_shutdown(Handle());
  ERR_clear_error();
  if (Asynchronous) FlushOut();
}

int TjxoTLSMemorySession::RecvSync(TBytes& buffer) {
  // The buffer's size is the read limit and is not cut afterwards, so the caller must go by the
  // returned count.
  if (buffer.empty()) buffer.resize(kPlainStep);
  for (;;) {
    bool wantWrite;
    long n = Read(buffer.data(), buffer.size(), wantWrite);
    if (n >= 0) return int(n);
    int fd = SSL_get_fd(Handle());
    if (fd < 0) return -1;
    // TLS may have to write before it can read, so wantWrite picks the direction to wait for; the
    // wait has no time limit.
    jxo::plat::PollSocket(fd, wantWrite ? POLLOUT : POLLIN, -1);
  }
}

int TjxoTLSMemorySession::SendSync(const uint8_t* buffer, size_t length) {
  int count = 0;
  while (length > 0) {
    bool wantWrite;
    long n = Write(buffer, length, wantWrite);
    if (n > 0) {
      // A partial write moves the pointer on, so the next pass continues with the unsent rest.
      count += int(n);
      buffer += n;
      length -= size_t(n);
      continue;
    }
    int fd = SSL_get_fd(Handle());
    if (fd < 0) return -1;
    jxo::plat::PollSocket(fd, wantWrite ? POLLOUT : POLLIN, -1);
  }
  return count;
}
