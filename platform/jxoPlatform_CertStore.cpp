/*
 * Turns folders of PEM, DER and PKCS#12 files into reference-counted certificates, picks client
 * certificates from them and checks server certificates with OpenSSL. A folder store's search goes
 * through ReadFolder to ReadStoreFile, which parses a file or answers from a cache of earlier
 * results. A server check takes two calls: GetCertificateChain builds the chain and records the
 * faults, then VerifyServerPolicy turns them into one status. The settings and the parsed-file
 * cache are process-wide, each behind its own mutex, and neither mutex is held while a file is
 * read or parsed.
 */
#include "jxoPlatform_CertStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "jxoPlatform_Net.h"

namespace jxo::plat::certstore {

namespace {

namespace fs = std::filesystem;

// One deleter for the OpenSSL types used here. The stack overload also frees the certificates in
// the stack, so a borrowed certificate needs a reference of its own before it is pushed.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::mutex gSettingsLock;
StoreSettings gSettings;

std::string DefaultRoot() {
  if (const char* env = std::getenv("JXO_CERT_STORE"); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/jxo/certstore";
  return {};
}

// The LocalMachine bit decides; without it the folder is the current user's. Other flags have no
// effect on the path.
std::string StoreFolder(uint32_t aFlags, const std::string& aName) {
  const char* location = (aFlags & kStoreLocalMachine) ? "LocalMachine" : "CurrentUser";
  return GetStoreSettings().Root + "/" + location + "/" + aName;
}

// OpenSSL asks for a key's password through this. It wants the length back and no terminating
// zero; a password longer than the buffer is cut to fit.
int PasswordCallback(char* aBuf, int aSize, int, void* aUser) {
  const auto* pw = static_cast<const std::string*>(aUser);
  if (!pw || aSize <= 0) return 0;
  const int n = int(std::min(pw->size(), size_t(aSize)));
  std::memcpy(aBuf, pw->data(), size_t(n));
  return n;
}

// A file that can't be opened reads as empty, which the parsers then take as holding no
// certificates.
std::string ReadFile(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The BIO reads the string's bytes in place, so aData must outlive it.
Owned<BIO> MemoryBio(const std::string& aData) { return Owned<BIO>(BIO_new_mem_buf(aData.data(), int(aData.size()))); }

// Only a PEM key block is parsed: key decoding is costly, and most files hold none.
EVP_PKEY* ReadKey(const std::string& aData, const std::string& aPassword) {
  // The end of the marker is common to the PEM key headers, so "BEGIN RSA PRIVATE KEY" and "BEGIN
  // ENCRYPTED PRIVATE KEY" are both found.
  if (aData.find("PRIVATE KEY-----") == std::string::npos) return nullptr;
  Owned<BIO> bio = MemoryBio(aData);
  // Giving a callback, even for an empty password, keeps OpenSSL's default one from prompting on
  // the terminal.
  return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, const_cast<std::string*>(&aPassword))
             : nullptr;
}

std::vector<Owned<X509>> ReadCerts(const std::string& aData) {
  std::vector<Owned<X509>> certs;
  Owned<BIO> bio = MemoryBio(aData);
  if (!bio) return certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // Only data without a single PEM certificate is tried as DER, which gives one certificate at
  // most. d2i_X509 moves the pointer it is given, hence the separate p.
  if (certs.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aData.data());
    if (X509* x = d2i_X509(nullptr, &p, long(aData.size()))) certs.emplace_back(x);
  }
  return certs;
}

// Every certificate of the file; the one that matches the key (from the file
// or "<name>.key") carries it and the file's other certificates as its chain.
void ReadCertFile(const fs::path& aFile, const std::string& aPassword, std::vector<CertificatePtr>& aOut) {
  const std::string data = ReadFile(aFile);
  auto certs = ReadCerts(data);
  if (certs.empty()) return;
  Owned<EVP_PKEY> key(ReadKey(data, aPassword));
  // The ".key" file counts only when the certificate file itself gave no key.
  if (!key) {
    fs::path keyFile = aFile;
    keyFile.replace_extension(".key");
    std::error_code ec;
    if (fs::exists(keyFile, ec)) key.reset(ReadKey(ReadFile(keyFile), aPassword));
  }
  for (auto& c : certs) {
    const bool own = key && X509_check_private_key(c.get(), key.get()) == 1;
    std::vector<X509*> chain;
    // A file with a leaf, two intermediates and the leaf's key gives three entries: the leaf with
    // its key and a chain of two, and the intermediates with neither. The chain's pointers are
    // borrowed from certs; Certificate takes its own references before certs goes.
    if (own)
      for (auto& o : certs)
        if (o != c) chain.push_back(o.get());
    aOut.push_back(std::make_shared<Certificate>(c.get(), own ? key.get() : nullptr, chain));
  }
}

// Gives an empty list when the data can't be decoded or the password doesn't open it. Otherwise
// the key's certificate comes first with the others as its chain, and those follow as entries of
// their own.
std::vector<CertificatePtr> ParsePkcs12(const Bytes& aData, const char* aPassword) {
  std::vector<CertificatePtr> out;
  Owned<BIO> bio(BIO_new_mem_buf(aData.data(), int(aData.size())));
  Owned<PKCS12> p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  if (!p12) return out;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), aPassword, &key, &cert, &ca) != 1) return out;
  // PKCS12_parse hands over ownership of all three results, so they are wrapped at once. The stack
  // may be null when the data holds no further certificates.
  Owned<EVP_PKEY> k(key);
  Owned<X509> c(cert);
  Owned<STACK_OF(X509)> cas(ca);
  std::vector<X509*> chain;
  for (int i = 0; cas && i < sk_X509_num(cas.get()); ++i) chain.push_back(sk_X509_value(cas.get(), i));
  if (c) out.push_back(std::make_shared<Certificate>(c.get(), k.get(), chain));
  for (X509* x : chain) out.push_back(std::make_shared<Certificate>(x, nullptr, std::vector<X509*>{}));
  return out;
}

void ReadPkcs12File(const fs::path& aFile, const std::string& aPassword, std::vector<CertificatePtr>& aOut) {
  const std::string text = ReadFile(aFile);
  const Bytes data(text.begin(), text.end());
  auto certs = ParsePkcs12(data, aPassword.c_str());
  // PKCS#12 tells an empty password from no password at all, so with none configured both forms
  // are tried.
  if (certs.empty() && aPassword.empty()) certs = ParsePkcs12(data, nullptr);
  aOut.insert(aOut.end(), certs.begin(), certs.end());
}

std::string LowerExtension(const fs::path& aFile) {
  std::string ext = aFile.extension().string();
  // Taking the character as unsigned matters: tolower is undefined for negative values, which
  // bytes above 0x7F could otherwise be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// A file as parsed, with what it was parsed from.
struct ParsedFile {
  fs::file_time_type time, keyTime;
  uintmax_t size = 0;
  std::string password;
  std::vector<CertificatePtr> certs;
  // Compares what the parse depended on, not its result. The password is part of it because a key
  // that stayed closed under one password may open under another.
  bool Same(const ParsedFile& o) const {
    return time == o.time && keyTime == o.keyTime && size == o.size && password == o.password;
  }
};
std::mutex gParsedLock;
std::map<std::string, ParsedFile> gParsed;

// Parsing is the costly part of every search, so a file is parsed again only
// once it (or its key file) changed.
std::vector<CertificatePtr> ReadStoreFile(const fs::path& aFile, const std::string& aPassword) {
  std::error_code ec;
  ParsedFile now;
  // The stamps are taken before the content is read. If the file changes during the parse, the
  // cache keeps the older stamp and the next search parses again.
  now.time = fs::last_write_time(aFile, ec);
  now.size = fs::file_size(aFile, ec);
  fs::path keyFile = aFile;
  // A missing key file gives a fixed minimum time, so adding one later changes keyTime and the
  // certificate is parsed again with its key.
  now.keyTime = fs::last_write_time(keyFile.replace_extension(".key"), ec);
  now.password = aPassword;
  {
    // The lock is dropped for the parse. Two threads may then parse the same file at once; the
    // later result replaces the earlier, and lists already handed out stay valid through their
    // shared pointers.
    std::lock_guard g(gParsedLock);
    const auto it = gParsed.find(aFile.string());
    if (it != gParsed.end() && it->second.Same(now)) return it->second.certs;
  }
  const std::string ext = LowerExtension(aFile);
  if (ext == ".p12" || ext == ".pfx")
    ReadPkcs12File(aFile, aPassword, now.certs);
  else
    ReadCertFile(aFile, aPassword, now.certs);
  ERR_clear_error();  // files that were no certificates leave parse errors behind
  std::lock_guard g(gParsedLock);
  // The list is copied out while the lock is still held, as another thread may replace the entry
  // right after.
  return (gParsed[aFile.string()] = std::move(now)).certs;
}

std::vector<CertificatePtr> ReadFolder(const std::string& aFolder) {
  std::error_code ec;
  std::vector<fs::path> files;
  // With the error code, a missing folder gives an empty iteration instead of an exception. Key
  // files are left out here because ReadCertFile reads them beside their certificate.
  for (const auto& e : fs::directory_iterator(aFolder, ec))
    if (e.is_regular_file(ec) && LowerExtension(e.path()) != ".key") files.push_back(e.path());
  // Directory order is unspecified. FindClientChain resumes after an earlier answer and needs the
  // same order on each read.
  std::sort(files.begin(), files.end());
  const std::string password = GetStoreSettings().KeyPassword;
  std::vector<CertificatePtr> out;
  for (const auto& f : files) {
    const auto certs = ReadStoreFile(f, password);
    out.insert(out.end(), certs.begin(), certs.end());
  }
  return out;
}

std::vector<CertificatePtr> FolderCerts(uint32_t aLocation, const std::string& aName) {
  StorePtr s = OpenStore(aLocation | kStoreOpenExisting, aName);
  return s ? s->Certificates() : std::vector<CertificatePtr>{};
}

// The intermediates that both locations' CA folders offer.
std::vector<CertificatePtr> Intermediates() {
  auto out = FolderCerts(kStoreCurrentUser, "CA");
  auto more = FolderCerts(kStoreLocalMachine, "CA");
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

bool UsageAllows(X509* aCert, const std::vector<std::string>& aUsages) {
  Owned<EXTENDED_KEY_USAGE> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(aCert, NID_ext_key_usage, nullptr, nullptr)));
  // A certificate without the extension is not restricted to particular uses.
  if (!eku) return true;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char oid[128];
    // The final 1 asks for the dotted number even where OpenSSL knows a name, since aUsages holds
    // dotted identifiers.
    OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku.get(), i), 1);
    if (std::string(oid) == "2.5.29.37.0") return true;  // any usage
    if (std::find(aUsages.begin(), aUsages.end(), oid) != aUsages.end()) return true;
  }
  return false;
}

// The encoded name is compared byte for byte with the issuer names a peer sent. OpenSSL allocates
// the buffer because der starts as null, so it is freed here after the copy.
Bytes NameDer(const X509_NAME* aName) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(aName, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Links certificates by name alone and checks no signature: it helps to choose a certificate, not
// to verify one.
X509* IssuerAmong(X509* aCert, const std::vector<X509*>& aCandidates) {
  for (X509* c : aCandidates)
    if (c != aCert && X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(aCert)) == 0) return c;
  return nullptr;
}

bool ChainNamesIssuer(const Certificate& aCert, const std::vector<Bytes>& aIssuers,
                      const std::vector<CertificatePtr>& aIntermediates) {
  if (aIssuers.empty()) return true;
  std::vector<X509*> candidates = aCert.Chain();
  for (const auto& i : aIntermediates) candidates.push_back(i->Cert());
  X509* at = aCert.Cert();
  // With a leaf issued by A, A issued by B, and B asked for, the first round compares A and fails,
  // IssuerAmong finds A's certificate, and the second round matches B. The depth limit ends the
  // walk when two copies of one self-signed certificate keep naming each other.
  for (int depth = 0; at && depth < 10; ++depth) {
    const Bytes issuer = NameDer(X509_get_issuer_name(at));
    if (std::find(aIssuers.begin(), aIssuers.end(), issuer) != aIssuers.end()) return true;
    at = IssuerAmong(at, candidates);
  }
  return false;
}

// Since this returns 1 for every fault, X509_verify_cert can report success for a faulty chain.
// Callers must look at Errors, not at its result.
int RecordError(int aOk, X509_STORE_CTX* aCtx) {
  if (!aOk) static_cast<Chain*>(X509_STORE_CTX_get_app_data(aCtx))->Errors.push_back(X509_STORE_CTX_get_error(aCtx));
  return 1;  // keep building: the policy looks at every fault
}

Owned<X509_STORE> TrustedRoots() {
  Owned<X509_STORE> store(X509_STORE_new());
  if (!store) return store;
  // The first call gives the name of OpenSSL's directory variable, not its value. A variable that
  // is set but empty falls back to the built-in directory.
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  X509_STORE_load_path(store.get(), dir && *dir ? dir : X509_get_default_cert_dir());
  for (uint32_t location : {kStoreCurrentUser, kStoreLocalMachine})
    for (const auto& c : FolderCerts(location, "Root")) X509_STORE_add_cert(store.get(), c->Cert());
  ERR_clear_error();  // a root in two places is refused as a duplicate, harmlessly
  return store;
}

// Faults that mean the chain did not reach a trusted root. Others, such as a bad signature, end up
// as kCertChaining.
bool IsUntrusted(int aError) {
  switch (aError) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return true;
    default: return false;
  }
}

// Certificates not yet valid and unreadable dates count here too, so they are also reported as
// kCertExpired.
bool IsTimeError(int aError) {
  return aError == X509_V_ERR_CERT_HAS_EXPIRED || aError == X509_V_ERR_CERT_NOT_YET_VALID ||
         aError == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD || aError == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
}

bool NameMatches(X509* aCert, std::string aName) {
  // An IPv6 literal may come bracketed as in a URL: "[::1]" becomes "::1" before the address test.
  if (aName.size() > 2 && aName.front() == '[' && aName.back() == ']') aName = aName.substr(1, aName.size() - 2);
  // Addresses and host names are matched against different entries of the certificate. Both checks
  // return negative values on errors, so only exactly 1 is a match.
  if (IsIPLiteral(aName)) return X509_check_ip_asc(aCert, aName.c_str(), 0) == 1;
  return X509_check_host(aCert, aName.data(), aName.size(), 0, nullptr) == 1;
}

}  // namespace

// A new password applies from the next folder read, but a store that is already open keeps the
// folder path it was made with.
void SetStoreSettings(StoreSettings aSettings) {
  std::lock_guard g(gSettingsLock);
  gSettings = std::move(aSettings);
}

StoreSettings GetStoreSettings() {
  StoreSettings s;
  {
    std::lock_guard g(gSettingsLock);
    s = gSettings;
  }
  // The default goes into the copy only, so the environment is consulted on each call while no
  // root is set.
  if (s.Root.empty()) s.Root = DefaultRoot();
  return s;
}

Certificate::Certificate(X509* aCert, EVP_PKEY* aKey, const std::vector<X509*>& aChain)
    : FCert(aCert), FKey(aKey), FChain(aChain) {
  // The caller keeps its own references and releases them as usual. The key may be null, the
  // certificate may not.
  X509_up_ref(FCert);
  if (FKey) EVP_PKEY_up_ref(FKey);
  for (X509* x : FChain) X509_up_ref(x);
  // Extensions are decoded on first use: do it now, before threads share the certificate.
  X509_check_purpose(FCert, -1, 0);
}

Certificate::~Certificate() {
  for (X509* x : FChain) X509_free(x);
  EVP_PKEY_free(FKey);
  X509_free(FCert);
}

std::array<uint8_t, 20> Certificate::Thumbprint() const {
  std::array<uint8_t, 20> out{};
  unsigned int n = 0;
  X509_digest(FCert, EVP_sha1(), out.data(), &n);
  return out;
}

std::string Certificate::Subject() const {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(FCert), 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, size_t(n > 0 ? n : 0));
}

// An empty folder path marks a store held in memory.
std::vector<CertificatePtr> Store::Certificates() const { return FFolder.empty() ? FCerts : ReadFolder(FFolder); }

StorePtr OpenSystemStore(const std::string& aName) {
  return std::make_shared<Store>(aName, StoreFolder(kStoreCurrentUser, aName));
}

StorePtr OpenStore(uint32_t aFlags, const std::string& aName) {
  const std::string folder = StoreFolder(aFlags, aName);
  std::error_code ec;
  if ((aFlags & kStoreOpenExisting) && !fs::is_directory(folder, ec)) return nullptr;
  return std::make_shared<Store>(aName, folder);
}

CertificatePtr FindCertificateByHash(const Store& aStore, const uint8_t* aSha1, size_t aLength) {
  if (aLength != 20) return nullptr;
  for (const auto& c : aStore.Certificates())
    if (std::memcmp(c->Thumbprint().data(), aSha1, 20) == 0) return c;
  return nullptr;
}

StorePtr ImportPfx(const Bytes& aData, const char* aPassword) {
  auto certs = ParsePkcs12(aData, aPassword);
  // Leftover errors stay in the thread's queue, where a later SSL_get_error could take them for a
  // fault of its own connection.
  ERR_clear_error();
  if (certs.empty()) return nullptr;
  return std::make_shared<Store>("PFX", std::move(certs));
}

CertificatePtr FindClientChain(const Store& aStore, const std::vector<Bytes>& aIssuers, const std::string& aUsage,
                               const CertificatePtr& aAfter) {
  const auto intermediates = Intermediates();
  // Folder stores are read afresh, so the previous answer is found by thumbprint.
  bool passed = aAfter == nullptr;
  for (const auto& c : aStore.Certificates()) {
    if (!passed) {
      // With certificates A, B and C and aAfter equal to B, A is skipped, B sets passed and C is
      // the first one tested. If B has gone from the folder, nothing passes and the search ends
      // with null.
      passed = c->Thumbprint() == aAfter->Thumbprint();
      continue;
    }
    if (c->Key() && UsageAllows(c->Cert(), {aUsage}) && ChainNamesIssuer(*c, aIssuers, intermediates)) return c;
  }
  return nullptr;
}

// Null means the chain could not be examined at all. A chain with faults is still returned, with
// the faults in Errors and WrongUsage.
ChainPtr GetCertificateChain(const CertificatePtr& aCert, const std::vector<std::string>& aUsages) {
  if (!aCert) return nullptr;
  auto chain = std::make_shared<Chain>();
  chain->Leaf = aCert;
  chain->WrongUsage = !UsageAllows(aCert->Cert(), aUsages);
  Owned<X509_STORE> roots = TrustedRoots();
  Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!roots || !untrusted || !ctx) return nullptr;
  // The stack's deleter frees its certificates, so each one gets a reference first. These only
  // help to build the path; trust comes from the roots.
  for (X509* x : aCert->Chain())
    if (X509_up_ref(x)) sk_X509_push(untrusted.get(), x);
  const auto intermediates = Intermediates();
  for (const auto& i : intermediates)
    if (X509_up_ref(i->Cert())) sk_X509_push(untrusted.get(), i->Cert());
  if (X509_STORE_CTX_init(ctx.get(), roots.get(), aCert->Cert(), untrusted.get()) != 1) return nullptr;
  // This must follow X509_STORE_CTX_init, which resets both the application data and the callback.
  // RecordError writes through the raw pointer, and chain outlives ctx.
  X509_STORE_CTX_set_app_data(ctx.get(), chain.get());
  X509_STORE_CTX_set_verify_cb(ctx.get(), RecordError);
  const int rc = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (rc < 0) return nullptr;
  return chain;
}

uint32_t VerifyServerPolicy(const Chain& aChain, const std::string& aServerName) {
  if (!aChain.Leaf) return kCertChaining;
  const auto& e = aChain.Errors;
  // The first matching group wins: an expired certificate from an unknown root is reported as
  // kCertUntrustedRoot, not kCertExpired.
  if (std::any_of(e.begin(), e.end(), IsUntrusted)) return kCertUntrustedRoot;
  if (std::any_of(e.begin(), e.end(), IsTimeError)) return kCertExpired;
  if (!e.empty()) return kCertChaining;
  if (aChain.WrongUsage) return kCertWrongUsage;
  if (!aServerName.empty() && !NameMatches(aChain.Leaf->Cert(), aServerName)) return kCertNameMismatch;
  return kCertOk;
}

}  // namespace jxo::plat::certstore
