#pragma once
// Certificate stores over folders of files, for the security provider
// (jxoPlatform_SSPI.h) and the TLS client on it.
//
// Layout: <root>/<CurrentUser|LocalMachine>/<MY|Root|Trust|CA>/. A store
// folder holds PEM files (certificates; a private key in the same file or in
// "<name>.key"), DER certificates (.der, .cer) and PKCS#12 files (.p12, .pfx).
// Encrypted keys and PKCS#12 files open with the store settings' key password.
// A store reads its folder each time it is searched, so files added later are
// seen; PKCS#12 data can also be imported into a store held in memory.
//
// Chains: a server certificate is checked against the system's trusted roots
// and the Root folders of both locations (CA folders give intermediates); the
// TLS server policy answers with the certificate status codes below.
//
// Threads: every function may be called from any thread. Stores and
// certificates are immutable once made and shared by reference.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace jxo::plat::certstore {

using Bytes = std::vector<uint8_t>;

// Process-wide.
struct StoreSettings {
  std::string Root;  // empty: $JXO_CERT_STORE, else ~/.config/jxo/certstore
  std::string KeyPassword;  // never logged
};
void SetStoreSettings(StoreSettings aSettings);
StoreSettings GetStoreSettings();

// Store locations and the open flag (values as the provider's callers pass them).
inline constexpr uint32_t kStoreCurrentUser = 0x10000;
inline constexpr uint32_t kStoreLocalMachine = 0x20000;
inline constexpr uint32_t kStoreOpenExisting = 0x4000;

// Status of the TLS server policy.
inline constexpr uint32_t kCertOk = 0;
inline constexpr uint32_t kCertExpired = 0x800B0101;
inline constexpr uint32_t kCertUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertChaining = 0x800B010A;
inline constexpr uint32_t kCertNameMismatch = 0x800B010F;
inline constexpr uint32_t kCertWrongUsage = 0x800B0110;

// One certificate, with its private key when the store has it and the other
// certificates that came with it (same file, PKCS#12 bag, a peer's chain).
class Certificate {
 public:
  // Takes a reference to each object it is given.
  Certificate(X509* aCert, EVP_PKEY* aKey, const std::vector<X509*>& aChain);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* Cert() const { return FCert; }
  EVP_PKEY* Key() const { return FKey; }
  const std::vector<X509*>& Chain() const { return FChain; }
  std::array<uint8_t, 20> Thumbprint() const;  // SHA-1 of the DER form
  std::string Subject() const;

 private:
  X509* FCert;
  EVP_PKEY* FKey;
  std::vector<X509*> FChain;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

class Store {
 public:
  // A folder store (read on every search) or a store held in memory.
  Store(std::string aName, std::string aFolder) : FName(std::move(aName)), FFolder(std::move(aFolder)) {}
  Store(std::string aName, std::vector<CertificatePtr> aCerts) : FName(std::move(aName)), FCerts(std::move(aCerts)) {}
  const std::string& Name() const { return FName; }
  const std::string& Folder() const { return FFolder; }
  std::vector<CertificatePtr> Certificates() const;

 private:
  std::string FName, FFolder;
  std::vector<CertificatePtr> FCerts;
};
using StorePtr = std::shared_ptr<const Store>;

// The current user's store of that name; a missing folder gives an empty store.
StorePtr OpenSystemStore(const std::string& aName);
// aFlags: a location, optionally kStoreOpenExisting (then a missing folder
// gives null).
StorePtr OpenStore(uint32_t aFlags, const std::string& aName);
CertificatePtr FindCertificateByHash(const Store& aStore, const uint8_t* aSha1, size_t aLength);
// PKCS#12 data into a memory store, the certificate with the key first; null
// when the data or the password is wrong. A null password is "none".
StorePtr ImportPfx(const Bytes& aData, const char* aPassword);
// Client certificates with a key whose chain (the certificate's own, then the
// store's CA folders) names one of aIssuers (DER names; none: any issuer), and
// whose extended key usage allows aUsage (or that have none). Each call gives
// the next one after aAfter (null: the first); null when no more.
CertificatePtr FindClientChain(const Store& aStore, const std::vector<Bytes>& aIssuers, const std::string& aUsage,
                               const CertificatePtr& aAfter);

// A server certificate's chain as built against the trusted roots, with what
// was found wrong on the way.
class Chain {
 public:
  CertificatePtr Leaf;
  std::vector<int> Errors;  // verification error codes of the TLS library, in order
  bool WrongUsage = false;  // the leaf's extended key usage allows none of the asked ones
};
using ChainPtr = std::shared_ptr<const Chain>;

// aUsages: any of these extended key usages (dotted identifiers) will do.
ChainPtr GetCertificateChain(const CertificatePtr& aCert, const std::vector<std::string>& aUsages);
// The TLS server policy: the chain's own faults first, then the name
// (DNS name or IP literal; empty: not checked).
uint32_t VerifyServerPolicy(const Chain& aChain, const std::string& aServerName);

}  // namespace jxo::plat::certstore
