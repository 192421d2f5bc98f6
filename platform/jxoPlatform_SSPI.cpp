/*
 * Gives callers a client-side TLS interface of tokens and buffers in the manner of SSPI, carried
 * out by OpenSSL sessions over memory buffers; it opens no socket. A caller acquires credentials,
 * then calls InitializeSecurityContext repeatedly, carrying its tokens to the server and the
 * answers back, until the handshake is done. EncryptMessage and DecryptMessage then work on
 * records inside the caller's buffers. To close, ApplyControlToken sets a flag and the next
 * InitializeSecurityContext makes the closing token. Each context has a lock for its session, and
 * credentials with equal settings share one library context.
 */
#include "jxoPlatform_SSPI.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "jxoPlatform_Net.h"

namespace jxo::plat::sspi {

class Credentials {
 public:
  // Drops the one reference that SharedContexts::Get took for these credentials; the shared
  // context lives on while others hold it.
  ~Credentials() { SSL_CTX_free(Ctx); }
  SSL_CTX* Ctx = nullptr;
  certstore::CertificatePtr Cert;
};

class Context {
 public:
  ~Context() { SSL_free(Ssl); }
  // Held through each call on an established session, because an SSL object must not be used by
  // two threads at once, not even one reading and one writing.
  std::mutex Lock;
  SSL* Ssl = nullptr;
  BIO* In = nullptr;  // both owned by Ssl
  BIO* Out = nullptr;
  CredentialsHandle Cred;  // the latest the caller passed: a certificate may come later
  // Set when the server first asks and no certificate is at hand, so that the caller is told only
  // once.
  bool AskedForCertificate = false;
  bool ShutdownRequested = false;
};

namespace {

// A record's largest body (TLS 1.2 ciphertext: 2^14 + 2048).
constexpr size_t kMaxRecordBody = 16384 + 2048;
// The most plaintext one TLS record may carry, 2^14 bytes; EncryptMessage refuses more, so one
// call makes at most one data record.
constexpr size_t kMaxMessage = 16384;
constexpr size_t kTrailerRoom = 2048;
// Room a record needs beyond its plaintext, held output included (checked
// before writing, so a record is never made that could not be handed out).
constexpr size_t kRecordOverhead = 1024;

// Algorithm identifiers this provider maps to the TLS library (published values).
constexpr uint32_t kAlg3DES = 0x6603, kAlgAES = 0x6611, kAlgAES128 = 0x660E, kAlgAES256 = 0x6610;
constexpr uint32_t kAlgRC4 = 0x6801, kAlgDES = 0x6601;
constexpr uint32_t kAlgSHA1 = 0x8004, kAlgSHA256 = 0x800C, kAlgSHA384 = 0x800D, kAlgMD5 = 0x8003;
constexpr uint32_t kAlgECDHEphem = 0xAE06, kAlgDHEphem = 0xAA02, kAlgRSAKeyX = 0xA400;
constexpr uint32_t kAlgECDSA = 0x2203, kAlgRSASign = 0x2400;

int ContextIndex() {
  // The static reserves a single slot for the process; a new index per call would not find the
  // pointer stored by NewSession.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Context* ContextOf(SSL* aSsl) { return static_cast<Context*>(SSL_get_ex_data(aSsl, ContextIndex())); }

// Called when the server asks for a certificate: the credentials' one, or
// once "incomplete credentials" so that the caller can supply one; asked
// again without one, the handshake goes on without.
int CertificateCallback(SSL* aSsl, void*) {
  Context* c = ContextOf(aSsl);
  if (!c) return 0;
  if (const auto& cert = c->Cred->Cert) {
    // The stack only borrows the certificates: the session takes its own references, so
    // sk_X509_free drops the list and not its entries.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* x : cert->Chain()) sk_X509_push(chain, x);
    const int ok = SSL_use_cert_and_key(aSsl, cert->Cert(), cert->Key(), chain, 1);
    sk_X509_free(chain);
    return ok == 1 ? 1 : 0;
  }
  if (c->AskedForCertificate) return 1;
  c->AskedForCertificate = true;
  // A negative answer suspends the handshake. SSL_do_handshake then reports
  // SSL_ERROR_WANT_X509_LOOKUP, HandshakeStep returns kSecIncompleteCredentials, and the next call
  // resumes here with whatever credentials it brought.
  return -1;
}

struct VersionBits {
  uint32_t Bits;
  int Version;
  uint64_t Off;
};
// Must stay in ascending order: ApplyProtocols takes the first match as the lowest version and the
// last as the highest.
constexpr VersionBits kVersions[] = {
    {kProtoTLS1_0, TLS1_VERSION, SSL_OP_NO_TLSv1},
    {kProtoTLS1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
    {kProtoTLS1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
    {kProtoTLS1_3, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
};

// The versions of the mask; a gap between two enabled ones stays off.
bool ApplyProtocols(SSL_CTX* aCtx, uint32_t aMask) {
  // An empty mask leaves the library's own range of versions.
  if (aMask == 0) return true;
  int lo = 0, hi = 0;
  for (const auto& v : kVersions)
    if (aMask & v.Bits) {
      if (!lo) lo = v.Version;
      hi = v.Version;
    }
  if (!lo || !SSL_CTX_set_min_proto_version(aCtx, lo) || !SSL_CTX_set_max_proto_version(aCtx, hi)) return false;
  // With TLS 1.0 and 1.2 in the mask, the range runs from 1.0 to 1.2 and 1.1 is switched off by
  // its option.
  for (const auto& v : kVersions)
    if (v.Version > lo && v.Version < hi && !(aMask & v.Bits)) SSL_CTX_set_options(aCtx, v.Off);
  return true;
}

// Kind is also the index into the four lists that ApplyAlgorithms fills, so a new kind needs a
// longer vector there.
struct AlgName {
  uint32_t Id;
  const char* Name;
  int Kind;  // 0 cipher, 1 hash, 2 exchange, 3 signature
};
constexpr AlgName kAlgNames[] = {
    {kAlgAES128, "AES128", 0}, {kAlgAES256, "AES256", 0}, {kAlgAES, "AES", 0},          {kAlg3DES, "3DES", 0},
    {kAlgRC4, "RC4", 0},       {kAlgDES, "DES", 0},       {kAlgSHA1, "SHA1", 1},        {kAlgSHA256, "SHA256", 1},
    {kAlgSHA384, "SHA384", 1}, {kAlgMD5, "MD5", 1},       {kAlgECDHEphem, "kECDHE", 2}, {kAlgDHEphem, "kDHE", 2},
    {kAlgRSAKeyX, "kRSA", 2},  {kAlgECDSA, "aECDSA", 3},  {kAlgRSASign, "aRSA", 3},
};

// Every combination of one name per kind that the list names (a kind it does
// not name takes any): "AES256+SHA1:AES128+SHA1".
std::string CipherString(const std::vector<std::vector<std::string>>& aKinds) {
  // Starts from one empty prefix so that the first kind has something to extend. AES128 and AES256
  // with SHA256 grow to "AES128+SHA256" and "AES256+SHA256", then are joined by a colon; the plus
  // sign means that a suite must match both words.
  std::vector<std::string> out{""};
  for (const auto& names : aKinds) {
    if (names.empty()) continue;
    std::vector<std::string> next;
    for (const auto& prefix : out)
      for (const auto& n : names) next.push_back(prefix.empty() ? n : prefix + "+" + n);
    out = std::move(next);
  }
  std::string s;
  for (const auto& c : out) s += (s.empty() ? "" : ":") + c;
  return s;
}

// TLS 1.3 suites are chosen by their cipher only.
std::string Tls13Suites(const std::vector<std::string>& aCiphers) {
  // The plain AES identifier names no key size, so it brings in both suites, the 128-bit one
  // first.
  auto has = [&](const char* n) { return std::find(aCiphers.begin(), aCiphers.end(), n) != aCiphers.end(); };
  std::string s;
  if (has("AES128") || has("AES")) s = "TLS_AES_128_GCM_SHA256";
  if (has("AES256") || has("AES")) s += std::string(s.empty() ? "" : ":") + "TLS_AES_256_GCM_SHA384";
  return s;
}

// Identifiers missing from kAlgNames are passed over, and if none is recognised the library's
// defaults stay. The cipher list rules TLS 1.2 and below; TLS 1.3 suites need the separate call,
// made only when a cipher was named.
bool ApplyAlgorithms(SSL_CTX* aCtx, const std::vector<uint32_t>& aAlgs) {
  std::vector<std::vector<std::string>> kinds(4);
  for (uint32_t id : aAlgs)
    for (const auto& a : kAlgNames)
      if (a.Id == id) kinds[size_t(a.Kind)].push_back(a.Name);
  if (std::all_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.empty(); })) return true;
  if (SSL_CTX_set_cipher_list(aCtx, CipherString(kinds).c_str()) != 1) return false;
  return kinds[0].empty() || SSL_CTX_set_ciphersuites(aCtx, Tls13Suites(kinds[0]).c_str()) == 1;
}

SSL_CTX* NewContext(uint32_t aProtocols, const std::vector<uint32_t>& aAlgs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // A renegotiation would have the reader answer for the writer; nothing here needs one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The library does not judge the server's certificate. That is the caller's part, which is why
  // AcquireCredentialsHandle insists on kCredManualValidation; QueryRemoteCertificate hands over
  // the certificate to check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, CertificateCallback, nullptr);
  const bool ok = ApplyProtocols(ctx, aProtocols) && ApplyAlgorithms(ctx, aAlgs);
  // SSL_get_error looks at the thread's error queue, so entries left from the set-up could be
  // taken for a failure of a later call.
  ERR_clear_error();
  if (ok) return ctx;
  SSL_CTX_free(ctx);
  return nullptr;
}

// A TLS context is costly to make and the same for equal settings (the
// client certificate belongs to each session), so credentials share one.
class SharedContexts {
 public:
  ~SharedContexts() { Clear(); }
  SecStatus Get(uint32_t aProtocols, const std::vector<uint32_t>& aAlgs, SSL_CTX*& aCtx) {
    std::lock_guard g(FLock);
    // The algorithms compare in order, so the same ones listed differently get a context of their
    // own.
    const Key key{aProtocols, aAlgs};
    auto it = FShared.find(key);
    if (it == FShared.end()) {
      SSL_CTX* ctx = NewContext(aProtocols, aAlgs);
      if (!ctx) return kSecAlgorithmMismatch;
      // Clearing drops only the map's references; contexts still used by credentials or sessions
      // live until those go.
      if (FShared.size() >= kMaxShared) Clear();  // many settings: start over
      it = FShared.emplace(key, ctx).first;
    }
    // A second reference, for the caller, beside the one the map keeps. It is taken under the
    // lock, before another thread could clear the map.
    SSL_CTX_up_ref(it->second);
    aCtx = it->second;
    return kSecOk;
  }

 private:
  using Key = std::pair<uint32_t, std::vector<uint32_t>>;
  static constexpr size_t kMaxShared = 16;
  void Clear() {
    for (auto& [key, ctx] : FShared) SSL_CTX_free(ctx);
    FShared.clear();
  }
  std::mutex FLock;
  std::map<Key, SSL_CTX*> FShared;
};

SecStatus SharedContext(uint32_t aProtocols, const std::vector<uint32_t>& aAlgs, SSL_CTX*& aCtx) {
  static SharedContexts shared;
  return shared.Get(aProtocols, aAlgs, aCtx);
}

SecBuffer* FindBuffer(std::span<SecBuffer> aBuffers, BufferType aType) {
  for (auto& b : aBuffers)
    if (b.Type == aType) return &b;
  return nullptr;
}

// The length of the first whole record at aData: 0 while it is not complete,
// -1 when the bytes are no TLS record.
long RecordLength(const uint8_t* aData, size_t aSize) {
  // TLS record types run from 20 to 24 and the major version byte is 3. Testing them as soon as
  // they are there rejects foreign data without waiting for a full header.
  if (aSize >= 1 && (aData[0] < 20 || aData[0] > 24)) return -1;
  if (aSize >= 2 && aData[1] != 3) return -1;
  if (aSize < 5) return 0;
  // The length is big-endian: bytes 0x01 and 0x2C give a body of 300, so the whole record takes
  // 305 with its five-byte header.
  const size_t body = size_t(aData[3]) << 8 | aData[4];
  if (body > kMaxRecordBody) return -1;
  return aSize < 5 + body ? 0 : long(5 + body);
}

// Takes all output the session has made so far, which may include alerts or replies besides what
// the current call wrote.
Bytes Drain(Context& c) {
  Bytes out(BIO_ctrl_pending(c.Out));
  if (!out.empty()) out.resize(size_t(std::max(0, BIO_read(c.Out, out.data(), int(out.size())))));
  return out;
}

SecStatus PutToken(Bytes aBytes, uint32_t aRequirements, std::span<SecBuffer> aOutput) {
  // Without an output buffer, having nothing to send is fine, but losing a token is an error.
  if (aOutput.empty()) return aBytes.empty() ? kSecOk : kSecInvalidToken;
  SecBuffer& t = aOutput[0];
  t.Type = BufferType::Token;
  if (aRequirements & kReqAllocateMemory) {
    // The buffer owns the memory through Allocated, and Data points into it until
    // FreeContextBuffer is called.
    t.Allocated = std::move(aBytes);
    t.Data = t.Allocated.empty() ? nullptr : t.Allocated.data();
    t.Size = t.Allocated.size();
    return kSecOk;
  }
  // Size is the room on the way in and the length of the token on the way out.
  if (t.Size < aBytes.size()) return kSecBufferTooSmall;
  if (!aBytes.empty()) std::memcpy(t.Data, aBytes.data(), aBytes.size());
  t.Size = aBytes.size();
  return kSecOk;
}

int ErrorReason() { return ERR_GET_REASON(ERR_peek_last_error()); }

SecStatus HandshakeFailure() {
  // Read before the queue is cleared, which would wipe the reason.
  const int r = ErrorReason();
  ERR_clear_error();
  switch (r) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW: return kSecUnsupportedFunction;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_WRONG_CIPHER_RETURNED: return kSecAlgorithmMismatch;
    default: return kSecIllegalMessage;
  }
}

// Parses the application-protocol area: lists size (32-bit), extension
// (32-bit, 2: ALPN), list size (16-bit), then the list; little-endian.
bool AlpnList(const SecBuffer& aBuffer, Bytes& aList) {
  auto u32 = [&](size_t at) {
    return uint32_t(aBuffer.Data[at]) | uint32_t(aBuffer.Data[at + 1]) << 8 | uint32_t(aBuffer.Data[at + 2]) << 16 |
           uint32_t(aBuffer.Data[at + 3]) << 24;
  };
  if (!aBuffer.Data || aBuffer.Size < 10) return false;
  const uint32_t lists = u32(0);
  if (lists + 4 > aBuffer.Size || lists < 6 || u32(4) != kAlpnExtension) return false;
  const size_t size = size_t(aBuffer.Data[8]) | size_t(aBuffer.Data[9]) << 8;
  if (size + 6 > lists) return false;
  aList.assign(aBuffer.Data + 10, aBuffer.Data + 10 + size);
  return true;
}

// A client session over two memory buffers; null when the library refuses.
std::shared_ptr<Context> NewSession(const CredentialsHandle& aCred) {
  auto c = std::make_shared<Context>();
  c->Cred = aCred;
  c->Ssl = SSL_new(aCred->Ctx);
  c->In = BIO_new(BIO_s_mem());
  c->Out = BIO_new(BIO_s_mem());
  if (!c->Ssl || !c->In || !c->Out) {
    // Before SSL_set_bio the two buffers belong to nobody, so they are freed by hand here;
    // afterwards SSL_free takes them along.
    BIO_free(c->In);  // not the session's yet
    BIO_free(c->Out);
    return nullptr;
  }
  SSL_set_bio(c->Ssl, c->In, c->Out);
  // A plain pointer is enough, as the context frees the session in its destructor and so outlives
  // it.
  SSL_set_ex_data(c->Ssl, ContextIndex(), c.get());
  SSL_set_connect_state(c->Ssl);
  return c;
}

// The server name (SNI; none for an address) and the protocols to offer.
bool SetTargetAndAlpn(SSL* aSsl, std::string aTarget, std::span<SecBuffer> aInput) {
  // "[::1]" loses its brackets first, so that the address test recognises it and no server name is
  // sent.
  if (aTarget.size() > 2 && aTarget.front() == '[' && aTarget.back() == ']')
    aTarget = aTarget.substr(1, aTarget.size() - 2);
  if (!aTarget.empty() && !IsIPLiteral(aTarget)) SSL_set_tlsext_host_name(aSsl, aTarget.c_str());
  const SecBuffer* a = FindBuffer(aInput, BufferType::ApplicationProtocols);
  if (!a) return true;
  Bytes list;
  // SSL_set_alpn_protos answers 0 for success, unlike its neighbours.
  return AlpnList(*a, list) && (list.empty() || SSL_set_alpn_protos(aSsl, list.data(), unsigned(list.size())) == 0);
}

SecStatus FirstStep(const CredentialsHandle& aCred, ContextHandle& aContext, const std::string& aTarget,
                    uint32_t aRequirements, std::span<SecBuffer> aInput, std::span<SecBuffer> aOutput) {
  auto c = NewSession(aCred);
  if (!c) return kSecInternalError;
  if (!SetTargetAndAlpn(c->Ssl, aTarget, aInput)) return kSecInvalidToken;
  ERR_clear_error();
  const int rc = SSL_do_handshake(c->Ssl);
  // The session has no input yet, so after writing its hello it must ask for more; a different
  // outcome is a failure.
  if (rc != 1 && SSL_get_error(c->Ssl, rc) != SSL_ERROR_WANT_READ) return HandshakeFailure();
  Bytes hello = Drain(*c);
  // Handed out only once a hello exists, so the failures above leave the caller without a context
  // and its next call starts afresh.
  aContext = c;
  const SecStatus put = PutToken(std::move(hello), aRequirements, aOutput);
  return put != kSecOk ? put : kSecContinueNeeded;
}

// Feeds whole records one at a time until the handshake is done or wants
// more; aUsed counts what was taken.
SecStatus HandshakeStep(Context& c, const SecBuffer* aToken, size_t& aUsed) {
  const uint8_t* p = aToken ? aToken->Data : nullptr;
  const size_t n = aToken ? aToken->Size : 0;
  for (;;) {
    // Runs before new input is fed, so a handshake paused for a certificate can resume without
    // any. It also stops as soon as the handshake is done, leaving later records for
    // DecryptMessage.
    ERR_clear_error();
    const int rc = SSL_do_handshake(c.Ssl);
    if (rc == 1) return kSecOk;
    const int err = SSL_get_error(c.Ssl, rc);
    if (err == SSL_ERROR_WANT_X509_LOOKUP) return kSecIncompleteCredentials;
    if (err != SSL_ERROR_WANT_READ) return HandshakeFailure();
    const long len = RecordLength(p + aUsed, n - aUsed);
    if (len < 0) return kSecIllegalMessage;
    // With a record of 100 bytes and 40 bytes of the next, the first is taken and the result is
    // kSecContinueNeeded with aUsed at 100. If not even one record is whole, nothing is taken and
    // the caller must offer the same bytes again with more behind them.
    if (len == 0) return aUsed == 0 ? kSecIncompleteMessage : kSecContinueNeeded;
    BIO_write(c.In, p + aUsed, int(len));
    aUsed += size_t(len);
  }
}

SecStatus ReadRecord(Context& c, Bytes& aPlain) {
  for (;;) {
    uint8_t buf[kMaxMessage];
    ERR_clear_error();
    const int r = SSL_read(c.Ssl, buf, sizeof buf);
    if (r > 0) {
      aPlain.insert(aPlain.end(), buf, buf + r);
      continue;
    }
    const int err = SSL_get_error(c.Ssl, r);
    // The normal way out: the fed record is used up. A record without application data, such as a
    // session ticket, leaves aPlain empty and still counts as success.
    if (err == SSL_ERROR_WANT_READ) return kSecOk;
    // Plaintext already read is delivered first; the end is reported when there is none.
    if (err == SSL_ERROR_ZERO_RETURN) return aPlain.empty() ? kSecContextExpired : kSecOk;
    const int reason = ErrorReason();
    ERR_clear_error();
    if (reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC || reason == SSL_R_DECRYPTION_FAILED)
      return kSecDecryptFailure;
    return err == SSL_ERROR_SSL ? kSecIllegalMessage : kSecInternalError;
  }
}

uint32_t HashId(int aNid) {
  switch (aNid) {
    case NID_sha1: return kAlgSHA1;
    case NID_sha256: return kAlgSHA256;
    case NID_sha384: return kAlgSHA384;
    case NID_md5: return kAlgMD5;
    default: return 0;
  }
}

// Modes are folded together, so the result tells cipher and key size only; ciphers without an
// entry, such as ChaCha20, give 0.
uint32_t CipherId(int aNid) {
  switch (aNid) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm: return kAlgAES128;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm: return kAlgAES256;
    case NID_des_ede3_cbc: return kAlg3DES;
    case NID_rc4: return kAlgRC4;
    default: return 0;
  }
}

void FillExchange(SSL* aSsl, const SSL_CIPHER* aCipher, ConnectionInfo& aInfo) {
  EVP_PKEY* key = nullptr;
  SSL_get_peer_tmp_key(aSsl, &key);
  // TLS 1.3 suites do not name a key exchange (NID_kx_any), so the type of the server's temporary
  // key decides there. What is neither RSA nor DH counts as ECDHE. RSA exchange has no temporary
  // key, so its strength is 0.
  const int kx = SSL_CIPHER_get_kx_nid(aCipher);
  const bool dh = kx == NID_kx_dhe || (kx == NID_kx_any && key && EVP_PKEY_is_a(key, "DH"));
  aInfo.Exchange = kx == NID_kx_rsa ? kAlgRSAKeyX : dh ? kAlgDHEphem : kAlgECDHEphem;
  aInfo.ExchangeStrength = key ? uint32_t(EVP_PKEY_get_bits(key)) : 0;
  EVP_PKEY_free(key);
}

}  // namespace

std::string StatusHex(SecStatus aStatus) {
  char buf[16];
  // Cast to unsigned so that a negative status prints as its 32 bits: -1 gives FFFFFFFF.
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<uint32_t>(aStatus)));
  return buf;
}

void FreeContextBuffer(SecBuffer& aBuffer) {
  aBuffer.Allocated.clear();
  // clear alone would keep the memory reserved.
  aBuffer.Allocated.shrink_to_fit();
  aBuffer.Data = nullptr;
  aBuffer.Size = 0;
}

SecStatus AcquireCredentialsHandle(const std::string& aPackage, uint32_t aUse, const ChannelCredentials& aCred,
                                   CredentialsHandle& aHandle) {
  if (aPackage != kPackageName) return kSecPackageNotFound;
  // A client only, and one that checks the server itself.
  if (aUse != kCredOutbound || aCred.Version != kChannelCredVersion || !(aCred.Flags & kCredManualValidation) ||
      aCred.Certificates.size() > 1)
    return kSecUnsupportedFunction;
  auto cred = std::make_shared<Credentials>();
  if (!aCred.Certificates.empty()) {
    cred->Cert = aCred.Certificates[0];
    // A certificate without its private key could not sign the handshake, so it is refused here.
    if (!cred->Cert || !cred->Cert->Key()) return kSecNoCredentials;
  }
  const SecStatus st = SharedContext(aCred.EnabledProtocols, aCred.SupportedAlgs, cred->Ctx);
  if (st != kSecOk) return st;
  // Set only on success, so a failed call leaves the caller's old handle in place.
  aHandle = cred;
  return kSecOk;
}

SecStatus InitializeSecurityContext(const CredentialsHandle& aCred, ContextHandle& aContext, const std::string& aTarget,
                                    uint32_t aRequirements, std::span<SecBuffer> aInput, std::span<SecBuffer> aOutput) {
  if (!aCred) return kSecInvalidHandle;
  if (!aContext) return FirstStep(aCred, aContext, aTarget, aRequirements, aInput, aOutput);
  Context& c = *aContext;
  std::lock_guard g(c.Lock);
  // Replaced on each call, so that a certificate supplied after kSecIncompleteCredentials reaches
  // CertificateCallback.
  c.Cred = aCred;
  const SecBuffer* token = FindBuffer(aInput, BufferType::Token);
  size_t used = 0;
  SecStatus st = kSecOk;
  if (c.ShutdownRequested) {
    ERR_clear_error();
    // Only writes the closing alert into the output buffer, to be drained below as the token; it
    // does not wait for the server's own. The queue is cleared around it because its result is not
    // used.
    SSL_shutdown(c.Ssl);
    ERR_clear_error();
  } else if (!SSL_is_init_finished(c.Ssl)) {
    st = HandshakeStep(c, token, used);
  }
  // Anything not taken goes back: after the handshake, records for DecryptMessage.
  if (token && used < token->Size && st >= 0 && aInput.size() > 1 && aInput[1].Type == BufferType::Empty) {
    // When the handshake was already finished, nothing is taken and the whole token comes back.
    // Such a call still collects pending output, which is what a caller needs after
    // kSecRenegotiate.
    aInput[1].Type = BufferType::Extra;
    aInput[1].Data = token->Data + used;
    aInput[1].Size = token->Size - used;
  }
  // Drained even when the step failed, so that an alert for the server still reaches the caller.
  const SecStatus put = PutToken(Drain(c), aRequirements, aOutput);
  return put != kSecOk ? put : st;
}

SecStatus DecryptMessage(const ContextHandle& aContext, std::span<SecBuffer> aBuffers) {
  if (!aContext) return kSecInvalidHandle;
  SecBuffer* data = FindBuffer(aBuffers, BufferType::Data);
  // Four buffers are needed because the results are written over them: header, data, trailer and
  // extra.
  if (aBuffers.size() < 4 || !data) return kSecInvalidToken;
  Context& c = *aContext;
  std::lock_guard g(c.Lock);
  if (!SSL_is_init_finished(c.Ssl)) return kSecInvalidHandle;
  const long len = RecordLength(data->Data, data->Size);
  if (len < 0) return kSecIllegalMessage;
  if (len == 0) return kSecIncompleteMessage;
  // Kept aside because the data buffer is itself one of the entries overwritten below.
  uint8_t* record = data->Data;
  const size_t total = data->Size;
  // Exactly one record goes in, so the plaintext belongs to this record and later ones stay with
  // the caller.
  BIO_write(c.In, record, int(len));
  Bytes plain;
  const SecStatus st = ReadRecord(c, plain);
  if (st != kSecOk) return st;
  // Guards the copy below: the plaintext must fit in the body of the record it replaces.
  if (plain.size() > size_t(len) - 5) return kSecInternalError;
  if (!plain.empty()) std::memcpy(record + 5, plain.data(), plain.size());
  // For 150 bytes holding a record of 105 with 76 of plaintext, the header takes 5, the data 76
  // and the trailer 24, and Extra begins at 105 with 45 bytes. The buffers point into the caller's
  // memory, so that must outlive their use.
  aBuffers[0] = SecBuffer{BufferType::StreamHeader, record, 5, {}};
  aBuffers[1] = SecBuffer{BufferType::Data, record + 5, plain.size(), {}};
  aBuffers[2] = SecBuffer{BufferType::StreamTrailer, record + 5 + plain.size(), size_t(len) - 5 - plain.size(), {}};
  aBuffers[3] = total > size_t(len) ? SecBuffer{BufferType::Extra, record + len, total - size_t(len), {}} : SecBuffer{};
  // Reading made output of its own (an alert, a reply): the caller collects it.
  return BIO_ctrl_pending(c.Out) > 0 ? kSecRenegotiate : kSecOk;
}

SecStatus EncryptMessage(const ContextHandle& aContext, std::span<SecBuffer> aBuffers) {
  if (!aContext) return kSecInvalidHandle;
  SecBuffer* header = FindBuffer(aBuffers, BufferType::StreamHeader);
  SecBuffer* data = FindBuffer(aBuffers, BufferType::Data);
  SecBuffer* trailer = FindBuffer(aBuffers, BufferType::StreamTrailer);
  // The three buffers must lie end to end, since the finished record is copied as one run from the
  // start of the header.
  if (!header || !data || !trailer || header->Data + header->Size != data->Data ||
      data->Data + data->Size != trailer->Data || data->Size > kMaxMessage)
    return kSecInvalidToken;
  Context& c = *aContext;
  std::lock_guard g(c.Lock);
  const size_t room = header->Size + data->Size + trailer->Size;
  // With a 5-byte header and a 2048-byte trailer, up to 1029 bytes of held output still pass,
  // whatever the data size. Refusing before SSL_write matters: a record made and then dropped
  // would break the sequence the server expects.
  if (data->Size + BIO_ctrl_pending(c.Out) + kRecordOverhead > room) return kSecBufferTooSmall;
  // Without data no record is made, and the call just hands out what was held.
  if (data->Size > 0) {
    ERR_clear_error();
    const int w = SSL_write(c.Ssl, data->Data, int(data->Size));
    if (w != int(data->Size)) {
      ERR_clear_error();
      return (SSL_get_shutdown(c.Ssl) & SSL_SENT_SHUTDOWN) ? kSecContextExpired : kSecInternalError;
    }
  }
  const Bytes out = Drain(c);
  if (out.size() > room) return kSecInternalError;
  if (!out.empty()) std::memcpy(header->Data, out.data(), out.size());
  // The split only shares out one run of bytes. If 100 bytes of data become 122, with a 5-byte
  // header buffer, the sizes are 5, 100 and 17. The caller must send all three in order, with the
  // new sizes.
  const size_t h = std::min(header->Size, out.size());
  const size_t d = std::min(data->Size, out.size() - h);
  header->Size = h;
  data->Size = d;
  trailer->Data = header->Data + h + d;
  trailer->Size = out.size() - h - d;
  return kSecOk;
}

SecStatus ApplyControlToken(const ContextHandle& aContext, uint32_t aControl) {
  if (!aContext) return kSecInvalidHandle;
  if (aControl != kControlShutdown) return kSecUnsupportedFunction;
  std::lock_guard g(aContext->Lock);
  // Only a flag: the closing token is made by the next InitializeSecurityContext, which then skips
  // the handshake.
  aContext->ShutdownRequested = true;
  return kSecOk;
}

SecStatus QueryStreamSizes(const ContextHandle& aContext, StreamSizes& aSizes) {
  if (!aContext) return kSecInvalidHandle;
  // The same for every session, as EncryptMessage checks the real room against held output on each
  // call.
  aSizes = StreamSizes{5, uint32_t(kTrailerRoom), uint32_t(kMaxMessage), 4, 16};
  return kSecOk;
}

SecStatus QueryRemoteCertificate(const ContextHandle& aContext, certstore::CertificatePtr& aCert) {
  if (!aContext) return kSecInvalidHandle;
  std::lock_guard g(aContext->Lock);
  X509* peer = SSL_get0_peer_certificate(aContext->Ssl);
  if (!peer) return kSecNoCredentials;
  std::vector<X509*> chain;
  // On the client side the library's chain includes the server's own certificate, so it is
  // filtered out and only the others go along.
  if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(aContext->Ssl))
    for (int i = 0; i < sk_X509_num(sk); ++i)
      if (X509_cmp(sk_X509_value(sk, i), peer) != 0) chain.push_back(sk_X509_value(sk, i));
  aCert = std::make_shared<certstore::Certificate>(peer, nullptr, chain);
  return kSecOk;
}

SecStatus QueryApplicationProtocol(const ContextHandle& aContext, ApplicationProtocol& aProtocol) {
  if (!aContext) return kSecInvalidHandle;
  std::lock_guard g(aContext->Lock);
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(aContext->Ssl, &p, &n);
  // Reset first, so that a server that chose no protocol yields an empty result with kSecOk, not
  // an error.
  aProtocol = ApplicationProtocol{};
  if (p && n > 0) aProtocol = ApplicationProtocol{kAlpnNegotiationSuccess, kAlpnExtension, Bytes(p, p + n)};
  return kSecOk;
}

SecStatus QueryConnectionInfo(const ContextHandle& aContext, ConnectionInfo& aInfo) {
  if (!aContext) return kSecInvalidHandle;
  std::lock_guard g(aContext->Lock);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(aContext->Ssl);
  if (!cipher) return kSecInvalidHandle;
  aInfo = ConnectionInfo{};
  switch (SSL_version(aContext->Ssl)) {
    case TLS1_VERSION: aInfo.Protocol = kProtoTLS1_0Client; break;
    case TLS1_1_VERSION: aInfo.Protocol = kProtoTLS1_1Client; break;
    case TLS1_2_VERSION: aInfo.Protocol = kProtoTLS1_2Client; break;
    case TLS1_3_VERSION: aInfo.Protocol = kProtoTLS1_3Client; break;
    default: break;
  }
  aInfo.Cipher = CipherId(SSL_CIPHER_get_cipher_nid(cipher));
  aInfo.CipherStrength = uint32_t(SSL_CIPHER_get_bits(cipher, nullptr));
  int hash = SSL_CIPHER_get_digest_nid(cipher);
  // TLS_AES_128_GCM_SHA256 has no separate record digest, so SHA-256 is found through the
  // handshake digest and HashStrength becomes 32 * 8 = 256.
  if (hash == NID_undef)  // AEAD suites: the handshake's hash
    if (const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher)) hash = EVP_MD_get_type(md);
  aInfo.Hash = HashId(hash);
  if (const EVP_MD* md = EVP_get_digestbynid(hash)) aInfo.HashStrength = uint32_t(EVP_MD_get_size(md) * 8);
  FillExchange(aContext->Ssl, cipher, aInfo);
  return kSecOk;
}

SecStatus QueryIssuerList(const ContextHandle& aContext, std::vector<Bytes>& aIssuers) {
  if (!aContext) return kSecInvalidHandle;
  std::lock_guard g(aContext->Lock);
  aIssuers.clear();
  if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(aContext->Ssl))
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      // A null pointer makes the library allocate the encoding, which therefore has to be freed
      // after the copy.
      unsigned char* der = nullptr;
      const int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
      if (n > 0) aIssuers.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
  return kSecOk;
}

const SecurityFunctionTable* InitSecurityInterface() {
  // The entries are matched by position, so their order must follow the fields of
  // SecurityFunctionTable.
  static const SecurityFunctionTable table{
      AcquireCredentialsHandle, InitializeSecurityContext, DecryptMessage,         EncryptMessage,
      ApplyControlToken,        QueryStreamSizes,          QueryRemoteCertificate, QueryApplicationProtocol,
      QueryConnectionInfo,      QueryIssuerList,           FreeContextBuffer,
  };
  return &table;
}

}  // namespace jxo::plat::sspi
