#pragma once
// A TLS session that can exchange its ciphertext through two memory buffers
// instead of a socket (the completion-port server and DTLS drive it): the
// caller pushes received ciphertext into Recv and gets the plaintext back;
// ciphertext to send comes out through OnSSLAsyncSend, in record order.
//
// Data that arrives in the same push as the peer's close notification is
// delivered first; the close is reported by the next Recv (-1) and by
// PeerClosed().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jxoPlatform_TLS.h"

using TBytes = std::vector<uint8_t>;

// The server's choice among the client's offered names.
using TALPNSelectEvent = jxo::plat::AlpnSelectEvent;
// Ciphertext that must be written to the peer, in order.
using TSSLAsyncSendEvent = std::function<void(const TBytes& buffer)>;

class TjxoTLSMemorySession : public jxo::plat::TlsSession {
 public:
  static constexpr size_t kPlainStep = 16384;  // one record's largest plaintext

  explicit TjxoTLSMemorySession(std::shared_ptr<jxo::plat::TlsContext> context);

  // Memory-buffer mode; set before Accept.
  bool Asynchronous = false;
  TSSLAsyncSendEvent OnSSLAsyncSend;

  // Server handshake on the socket (blocking, bounded by timeoutMs); in
  // memory-buffer mode the session leaves the socket afterwards.
  void Accept(jxo::plat::SocketHandle fd, int64_t timeoutMs);
  // Runs the whole handshake through the memory buffers (no socket); a client
  // sends its hello at once through OnSSLAsyncSend. host: SNI and host check.
  void StartMemoryHandshake(const std::string& host = {});
  void AttachMemoryBuffers();

  // Asynchronous: Buffer holds received ciphertext and is replaced by the
  // plaintext; returns its count (0: none yet, -1: closed or failed). A
  // zero-length push raises "Connection closed". Otherwise reads the socket.
  int Recv(TBytes& buffer);
  // Returns the plaintext count written (negative: failure, 0: peer closed).
  int Send(const uint8_t* buffer, size_t offset, size_t length);
  int RecvAsync(const TBytes& cipher, TBytes& buffer);
  // The same without copies: the ciphertext is read where it lies and the
  // plaintext left in a buffer of the calling thread (one per thread, not
  // per connection), aPlain pointing at it until the thread's next call.
  int RecvAsync(const uint8_t* cipher, size_t size, const uint8_t*& aPlain);
  int SendAsync(const uint8_t* buffer, size_t offset, size_t length);
  // Sends our close notification (memory mode: through OnSSLAsyncSend).
  void Shutdown();

  bool PeerClosed() const { return peerClosed_; }
  bool Failed() const { return failed_; }

 private:
  int RecvSync(TBytes& buffer);
  int SendSync(const uint8_t* buffer, size_t length);
  TBytes DrainOut();
  void FlushOut();
  // Pushes the ciphertext and reads the plaintext into buffer from offset 0,
  // growing it as needed but never shrinking it; total: octets read.
  int RecvInto(const uint8_t* cipher, size_t size, TBytes& buffer, size_t& total);

  void* bioIn_ = nullptr;   // BIO*, owned by the OpenSSL session once attached
  void* bioOut_ = nullptr;
  bool peerClosed_ = false;
  bool failed_ = false;
};
