#pragma once
// TLS client sessions over the platform's security provider
// (jxoPlatform_SSPI.h): credentials, the handshake loop driven by the
// provider's status codes, record decryption and encryption with the
// session's own buffers, ALPN, the server-certificate check against the
// certificate store (jxoPlatform_CertStore.h), and client certificates by
// thumbprint, from a PFX file or from the store by the issuers the server names.
//
// A session talks to its peer through a transport: a connected socket, or
// anything else that moves bytes (tests cut records at every byte). Every
// failing step records a status and a text; a failed connect hands them to
// the caller. The server's certificate and host name are checked unless the
// certificate's VerifyCertificate is off, which is logged.
//
// Threads: one reader (Readable, Decrypt) and writers (Encrypt; callers
// serialise their writes) may use a session at once. Every step that takes
// ciphertext from the provider and sends it holds the session's send lock, so
// records leave in the order they were made. Connect, Clean and free are for
// one thread with no reader or writer running.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Types.h"
#include "jxoPlatform_CertStore.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Net.h"
#include "jxoPlatform_SSPI.h"
#include "jxoPlatform_TLS.h"

namespace jxo::plat {
class Stream;
}

enum TSSLInitItem : uint8_t { iCredentials = 1, iContext = 2 };
using TSSLInit = uint8_t;  // a set of TSSLInitItem

// Results of Read, Readable and Decrypt other than byte counts (0: the peer closed).
inline constexpr long kSChannelFailed = -1;
inline constexpr long kSChannelWouldBlock = -2;  // nothing complete yet and the socket has no more now

class SChannelError : public jxo::plat::TlsError {
 public:
  SChannelError(const std::string& aMessage, uint32_t aCertStatus)
      : jxo::plat::TlsError(aMessage), CertStatus(aCertStatus) {}
  uint32_t CertStatus;
};

// The client certificate and the check of the server's.
class TjxoSChannelCertificate : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string CertFilePassword;  // of the PFX file; never logged
  std::string CertHash;          // SHA-1 thumbprint, 40 hexadecimal digits
  std::string CertFile;          // a PFX file
  TjxoSChannelCertStoreName CertStoreName = scsnMY;
  TjxoSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  bool VerifyCertificate = true;
};

class TSSLInfo;

// What a connection runs: the protocol and the algorithms with their strengths.
class TjxoSChannelConnectionInfo {
 public:
  virtual ~TjxoSChannelConnectionInfo() = default;
  TwsTLSVersions Protocol() const { return FProtocol; }
  uint32_t CipherId() const { return FCipherId; }
  const std::string& Cipher() const { return FCipher; }
  uint32_t CipherStrength() const { return FCiperStrength; }
  uint32_t HashId() const { return FHashId; }
  const std::string& Hash() const { return FHash; }
  uint32_t HashStrength() const { return FHashStrength; }
  uint32_t ExchangeId() const { return FExchangeId; }
  const std::string& Exchange() const { return FExchange; }
  uint32_t ExchangeStrength() const { return FExchangeStrength; }

 protected:
  friend class TSSLInfo;
  // A provider protocol bit.
  virtual void SetProtocol(uint32_t aValue);
  virtual void SetCipher(uint32_t aId);
  virtual void SetHash(uint32_t aId);
  virtual void SetExchange(uint32_t aId);

  TwsTLSVersions FProtocol = tlsUndefined;
  uint32_t FCipherId = 0;
  std::string FCipher;
  uint32_t FCiperStrength = 0;
  uint32_t FHashId = 0;
  std::string FHash;
  uint32_t FHashStrength = 0;
  uint32_t FExchangeId = 0;
  std::string FExchange;
  uint32_t FExchangeStrength = 0;
};

// A memory block holding a file (a PFX file).
class TjxoSChannelStream {
 public:
  void LoadFromFile(const std::string& aFileName);  // raises jxo::plat::StreamError
  // From the stream's position to its end.
  void LoadFromStream(jxo::plat::Stream& aStream);
  const std::vector<uint8_t>& Data() const { return FData; }
  size_t DataSize() const { return FData.size(); }

 private:
  std::vector<uint8_t> FData;
};

// The algorithm table: (name, identifier) rows; names are case-sensitive.
struct TjxoSChannelAlgorithm {
  const char* Name;
  uint32_t Id;
};
extern const TjxoSChannelAlgorithm jxoSChannelAlgorithms[50];
// The first row with that identifier ("" when none): 0x8004 reads as CALG_SHA.
std::string jxoSChannelAlgorithmName(uint32_t aId);
// The provider's protocol bits (client and server) for a version.
uint32_t jxoSChannelProtocolMask(TwsTLSVersions aVersion);
// "MY", "Root", "Trust", "CA".
const char* jxoSChannelStoreName(TjxoSChannelCertStoreName aName);

// Decides whether a chain whose root is not trusted is accepted after all;
// asked from the last added to the first. None are added by the library, and
// every acceptance is logged.
using TjxoSChannelUntrustedRootAcceptor =
    std::function<bool(const jxo::plat::certstore::Chain& aChain, uint32_t aPolicyStatus)>;
void jxoSChannelAddUntrustedRootAcceptor(TjxoSChannelUntrustedRootAcceptor aAcceptor);
void jxoSChannelClearUntrustedRootAcceptors();

// Where a session's ciphertext comes from and goes to.
class TjxoSChannelTransport {
 public:
  virtual ~TjxoSChannelTransport() = default;
  // >0 bytes, 0 when the peer closed, kSChannelFailed with aError set, or
  // kSChannelWouldBlock when nothing came by aDeadline (TickCount64 ms; 0:
  // do not wait; UINT64_MAX: no limit).
  virtual long Recv(uint8_t* aBuffer, size_t aSize, uint64_t aDeadline, int& aError) = 0;
  // Sends all by aDeadline: aSize, or kSChannelFailed with aError set (ETIMEDOUT at the deadline).
  virtual long Send(const uint8_t* aData, size_t aSize, uint64_t aDeadline, int& aError) = 0;
};

// A connected non-blocking socket (not owned; signals never cut a call short).
class TjxoSChannelSocketTransport : public TjxoSChannelTransport {
 public:
  explicit TjxoSChannelSocketTransport(jxo::plat::SocketHandle aSocket) : FSocket(aSocket) {}
  long Recv(uint8_t* aBuffer, size_t aSize, uint64_t aDeadline, int& aError) override;
  long Send(const uint8_t* aData, size_t aSize, uint64_t aDeadline, int& aError) override;

 private:
  jxo::plat::SocketHandle FSocket;
};

// The status, text and certificate status of the last failing step.
struct TSChannelStatus {
  uint32_t Status = 0;
  std::string Text;
  uint32_t CertStatus = 0;
};

using TCredentialsCallBack = std::function<void(TSSLInfo* aSession, void* aUserData)>;

// One TLS session.
class TSSLInfo {
 public:
  TSSLInfo();
  ~TSSLInfo();
  TSSLInfo(const TSSLInfo&) = delete;
  TSSLInfo& operator=(const TSSLInfo&) = delete;

  TSSLInit Init = 0;
  std::atomic<uint32_t> Error{0};  // status of the last provider call or socket error
  void* UserData = nullptr;
  jxo::plat::SocketHandle Socket = jxo::plat::kInvalidSocket;
  std::string Servername;  // SNI and the name the certificate must carry
  jxo::plat::sspi::ChannelCredentials SChannel;
  jxo::plat::sspi::CredentialsHandle Credentials;
  jxo::plat::sspi::ContextHandle Context;
  std::vector<uint8_t> RecvBuffer;
  size_t RecvCount = 0;
  std::vector<uint8_t> DataBuffer;
  size_t DataCount = 0;
  size_t DataStart = 0;
  jxo::plat::sspi::StreamSizes BuffSizes;
  std::vector<uint8_t> SendBuffer;
  TwsTLSVersions Version = tlsUndefined;
  std::vector<std::string> ALPNProtocols;
  jxo::plat::sspi::ApplicationProtocol alpn_result;
  bool CertVerify = true;
  std::string CertHash, CertFile, CertFilePassword;
  TjxoSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  TjxoSChannelCertStoreName CertStoreName = scsnMY;
  std::string CipherList;  // algorithm names separated by ":"
  std::unique_ptr<TjxoSChannelConnectionInfo> ConnectionInfo;

  TjxoSChannelTransport* Transport = nullptr;
  uint64_t HandshakeDeadline = UINT64_MAX;
  int64_t SendTimeoutMs = 10000;  // the reader's own sends (renegotiation, close)
  std::atomic<int> LastSendError{0};

  void SetCredentialsCallBack(TCredentialsCallBack aCallBack);

  // The handshake (credentials, context, verification, buffers).
  bool Handshake();
  // Receives into RecvBuffer: >0 bytes, 0 closed, kSChannelFailed, kSChannelWouldBlock.
  long Read();
  // Runs the handshake steps until done: 0, or Read's result (≤ 0).
  long ReadLoop(bool aRead = true);
  bool InitBuffer();
  // Plaintext bytes waiting (decrypting the next records when none): >0, 0
  // when the peer closed the socket, kSChannelFailed, kSChannelWouldBlock.
  long Readable();
  long Decrypt(uint8_t* aData, size_t aSize);
  // Sends every byte as records by aDeadline: aSize, or ≤ 0 on failure.
  long Encrypt(const uint8_t* aData, size_t aSize, uint64_t aDeadline = UINT64_MAX);
  // Plaintext or a whole record waits without reading the transport.
  bool HasPending() const;
  // Sends the close notification if the transport takes it at once.
  void Shutdown();
  std::string GetALPN();
  TjxoSChannelConnectionInfo* GetConnectionInfo();
  static uint32_t GetCipherId(const std::string& aCipher);
  bool DoVerifyCertificate();
  bool DoGetCertificate();
  bool DoImportCertPFX(const std::string& aFileName, const std::string& aPassword);
  bool DoGetCertificateFromChainStore();
  void Clean();

  TSChannelStatus Status() const;
  bool PeerClosed() const { return FPeerClosed.load(); }

 private:
  friend std::unique_ptr<TSSLInfo> SChannelConnect(TjxoSChannelTransport&, const TjxoSChannelCertificate&,
                                                   const std::string&, const std::string&,
                                                   const std::vector<std::string>&, TwsTLSVersions, TSChannelStatus&,
                                                   int64_t, TCredentialsCallBack, void*);
  friend std::unique_ptr<TSSLInfo> SChannelConnect(jxo::plat::SocketHandle, const TjxoSChannelCertificate&,
                                                   const std::string&, const std::string&,
                                                   const std::vector<std::string>&, TwsTLSVersions, TSChannelStatus&,
                                                   int64_t, TCredentialsCallBack, void*);
  void Record(uint32_t aStatus, const std::string& aText);
  void RecordText(const std::string& aText);
  bool CallCredentialsCallBack();
  void PrepareCredentials();
  bool CheckServer();
  bool AcquireCredentials(const std::string& aFailureText);
  bool FirstStep();
  bool SendToken(jxo::plat::sspi::SecBuffer& aToken);
  bool HandshakeStep(jxo::plat::sspi::SecStatus& aStatus);
  void KeepUnused(const jxo::plat::sspi::SecBuffer& aExtra, jxo::plat::sspi::SecStatus aStatus);
  bool DecryptFailed(jxo::plat::sspi::SecStatus aStatus);
  long SocketSend(const uint8_t* aData, size_t aLength, uint64_t aDeadline);
  bool AnswerCertificateRequest();
  bool UseCertificate(const jxo::plat::certstore::CertificatePtr& aCert);
  void TakeDecrypted(jxo::plat::sspi::SecBuffer (&aBuffers)[4]);
  long Renegotiate();

  const jxo::plat::sspi::SecurityFunctionTable* FTable = nullptr;
  jxo::plat::certstore::StorePtr FMyStore;
  std::unique_ptr<TjxoSChannelTransport> FOwnTransport;
  mutable std::mutex FStatusLock;
  TSChannelStatus FStatus;
  std::mutex FCallBackLock;
  TCredentialsCallBack FCredentialsCallBack;
  std::recursive_mutex FSendLock;
  bool FHandshaking = true;
  bool FNeedMore = false;  // the received bytes end inside a record
  bool FRenegotiating = false;
  std::atomic<bool> FPeerClosed{false};
};

// A session on a connected socket after a completed handshake, or null with
// aStatus telling the failing step. aTimeoutMs bounds the handshake.
std::unique_ptr<TSSLInfo> SChannelConnect(jxo::plat::SocketHandle aSocket, const TjxoSChannelCertificate& aCertificate,
                                          const std::string& aServerName, const std::string& aCipherList,
                                          const std::vector<std::string>& aALPNProtocols, TwsTLSVersions aVersion,
                                          TSChannelStatus& aStatus, int64_t aTimeoutMs = 10000,
                                          TCredentialsCallBack aCallBack = {}, void* aUserData = nullptr);
// The same over any transport (kept by the caller for the session's life).
std::unique_ptr<TSSLInfo> SChannelConnect(TjxoSChannelTransport& aTransport,
                                          const TjxoSChannelCertificate& aCertificate, const std::string& aServerName,
                                          const std::string& aCipherList,
                                          const std::vector<std::string>& aALPNProtocols, TwsTLSVersions aVersion,
                                          TSChannelStatus& aStatus, int64_t aTimeoutMs = 10000,
                                          TCredentialsCallBack aCallBack = {}, void* aUserData = nullptr);
void SChannelFree(std::unique_ptr<TSSLInfo>& aSession);

// Loads the provider's entry points and the current user's "MY" store once;
// a failure is recorded in aStatus and a later call tries again.
bool LoadSecurityLibrary(TSChannelStatus& aStatus);
// Forgets them, so that the next connect loads afresh; running sessions keep theirs.
void FreeSecurityLibrary();
