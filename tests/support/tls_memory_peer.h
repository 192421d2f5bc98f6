/*
 * Drives an OpenSSL server connection by hand: client bytes go into in_, OpenSSL works on them,
 * and whatever it produced is drained from out_ and returned. Feed carries the handshake and then
 * the reading of application data. The other calls that return Bytes start something from the
 * server's side, and their result must be passed to the client just like Feed's. A failure met
 * while feeding does not throw but is kept for Error().
 */
#pragma once
// An OpenSSL TLS server over two memory buffers, to drive TLS clients without
// sockets: Feed takes what the client sent and returns what the server
// answers; plaintext it reads is kept in Received(). Single-threaded.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jxo::test {

struct MemoryTlsServerOptions {
  std::string cert, key;
  int minVersion = 0, maxVersion = 0;  // TLS1_2_VERSION ...; 0: the library's range
  std::vector<std::string> alpn;       // the server's choice, in preference order
  std::string clientCA;                // non-empty: ask for a client certificate from this CA
  bool requireClientCert = true;       // with clientCA: refuse a client without one
};

class MemoryTlsServer {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit MemoryTlsServer(const MemoryTlsServerOptions& o) : alpn_(Encode(o.alpn)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load certificate");
    if (o.minVersion) SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (!o.clientCA.empty()) {
      SSL_CTX_load_verify_locations(ctx_, o.clientCA.c_str(), nullptr);
      // These CA names go to the client in the certificate request, and the context takes
      // ownership of the list; the call above is what loads the CA for verification.
      SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(o.clientCA.c_str()));
      // Without the second flag a client may send no certificate, but one that it does send must
      // still verify.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | (o.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    }
    // The callback gets this object's address, one reason why the class cannot be copied.
    if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_, SelectAlpn, this);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // From here ssl_ owns both buffers, so SSL_free releases them and the destructor does not free
    // them itself.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~MemoryTlsServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  MemoryTlsServer(const MemoryTlsServer&) = delete;
  MemoryTlsServer& operator=(const MemoryTlsServer&) = delete;

  // An n of 0 just lets the server go on with what it has. A single call can finish the handshake
  // and also read application data that arrived behind it, hence the second check. The output is
  // drained even after a failure, so an alert still reaches the client.
  Bytes Feed(const uint8_t* p, size_t n) {
    if (n) BIO_write(in_, p, int(n));
    if (!SSL_is_init_finished(ssl_)) Step(SSL_do_handshake(ssl_));
    if (SSL_is_init_finished(ssl_)) {
      char buf[16384];
      int r;
      while ((r = SSL_read(ssl_, buf, sizeof buf)) > 0) received_.append(buf, size_t(r));
      // The loop ends with r at 0 or below; running out of input is the normal case, which Step
      // does not record.
      Step(r);
    }
    return Drain();
  }
  Bytes Write(const std::string& plain) {
    size_t at = 0;
    while (at < plain.size()) {
      const int w = SSL_write(ssl_, plain.data() + at, int(plain.size() - at));
      // The output buffer grows as needed, so a failure is not a matter of space; writing before
      // the handshake is done ends here, as OpenSSL then wants client bytes first.
      if (w <= 0)
        throw std::runtime_error("test server: write failed: " + std::to_string(SSL_get_error(ssl_, w)) + " " + error_ +
                                 ERR_error_string(ERR_peek_last_error(), nullptr));
      at += size_t(w);
    }
    return Drain();
  }
  Bytes Close() {
    // Queues the close notification and returns it without waiting for the client's own.
    SSL_shutdown(ssl_);
    return Drain();
  }
  // TLS 1.3: a key update that the client must answer.
  Bytes KeyUpdate() {
    // This only marks the update as due; the SSL_do_handshake that follows writes the message.
    // HelloRequest works the same way.
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    SSL_do_handshake(ssl_);
    return Drain();
  }
  // TLS 1.2: asks the client to renegotiate.
  Bytes HelloRequest() {
    SSL_renegotiate(ssl_);
    SSL_do_handshake(ssl_);
    return Drain();
  }

  bool Done() const { return SSL_is_init_finished(ssl_); }
  const std::string& Received() const { return received_; }
  const std::string& Error() const { return error_; }
  SSL* Handle() const { return ssl_; }
  std::string PeerSubject() const {
    // The certificate is borrowed from the connection, so it is not freed here.
    X509* x = SSL_get0_peer_certificate(ssl_);
    if (!x) return {};
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    return buf;
  }

 private:
  // Builds the ALPN wire form, each name behind one length byte: "h2" becomes 02 68 32. A name
  // must therefore be 1 to 255 bytes long.
  static Bytes Encode(const std::vector<std::string>& names) {
    Bytes out;
    for (const auto& n : names) {
      out.push_back(uint8_t(n.size()));
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  }
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<MemoryTlsServer*>(arg);
    unsigned char* o = nullptr;
    // The server's list is passed first, so its order decides: with "h2", "http/1.1" here and a
    // client offering them the other way round, "h2" wins. Without a common name the handshake
    // goes on with no protocol selected.
    if (SSL_select_next_proto(&o, outlen, self->alpn_.data(), unsigned(self->alpn_.size()), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = o;
    return SSL_TLSEXT_ERR_OK;
  }
  void Step(int rc) {
    // SSL_get_error also consults the thread's error queue, so it must run right after the call
    // that gave rc, before the queue is cleared.
    const int err = SSL_get_error(ssl_, rc);
    // Only the first real failure is kept, as later ones tend to follow from it.
    if (rc <= 0 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN && error_.empty()) {
      char buf[256];
      ERR_error_string_n(ERR_peek_error(), buf, sizeof buf);
      error_ = buf;
    }
    // Entries left in the queue would make the next SSL_get_error report a failure that did not
    // happen.
    ERR_clear_error();
  }
  Bytes Drain() {
    // Sized to exactly what is pending, so one read empties the buffer; with nothing to send the
    // result is empty.
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) out.resize(size_t(BIO_read(out_, out.data(), int(out.size()))));
    return out;
  }

  Bytes alpn_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string received_, error_;
};

}  // namespace jxo::test
