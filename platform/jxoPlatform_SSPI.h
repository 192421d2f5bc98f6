#pragma once
// A security-provider-style TLS client over OpenSSL memory buffers, for the
// library's SChannel-style handler (Source/SSL/jxoSSL_SChannel.h).
//
// The caller owns the socket: it hands the provider the bytes it received and
// sends the bytes the provider gives back. Each step answers with a 32-bit
// status code (the values the handler reports, "... returns 80090318") and
// describes its input and output with typed buffers: tokens of the handshake,
// data, the unconsumed rest of the input (extra), stream header and trailer
// of a record, and the application protocols (ALPN) to offer.
//
// - Credentials: the protocol range, the algorithms and at most one client
//   certificate. Only manual validation is offered: the provider never judges
//   the server's certificate itself, the caller does (jxoPlatform_CertStore.h).
// - A context is one TLS client session. The handshake consumes whole records
//   only; a record cut short gives "incomplete message" and nothing is used.
// - DecryptMessage takes one record at a time; EncryptMessage makes one
//   record. Output that reading produced (an alert, a reply the peer asked
//   for) is announced by the renegotiate status and handed out as the token of
//   the next InitializeSecurityContext, or in front of the next record.
//
// Threads: a context serialises its own calls, so a reader and a writer may
// use it at once; keeping the order of the bytes on the wire is the caller's
// job (take the output and send it under one lock). Credentials are immutable
// once acquired and may be shared.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jxoPlatform_CertStore.h"

namespace jxo::plat::sspi {

using Bytes = std::vector<uint8_t>;
using SecStatus = int32_t;  // negative: failure

constexpr SecStatus StatusOf(uint32_t aValue) { return static_cast<SecStatus>(aValue); }
inline constexpr SecStatus kSecOk = 0;
inline constexpr SecStatus kSecContinueNeeded = StatusOf(0x00090312);
inline constexpr SecStatus kSecContextExpired = StatusOf(0x00090317);
inline constexpr SecStatus kSecIncompleteCredentials = StatusOf(0x00090320);
inline constexpr SecStatus kSecRenegotiate = StatusOf(0x00090321);
inline constexpr SecStatus kSecInvalidHandle = StatusOf(0x80090301);
inline constexpr SecStatus kSecUnsupportedFunction = StatusOf(0x80090302);
inline constexpr SecStatus kSecInternalError = StatusOf(0x80090304);
inline constexpr SecStatus kSecPackageNotFound = StatusOf(0x80090305);
inline constexpr SecStatus kSecInvalidToken = StatusOf(0x80090308);
inline constexpr SecStatus kSecNoCredentials = StatusOf(0x8009030E);
inline constexpr SecStatus kSecIncompleteMessage = StatusOf(0x80090318);
inline constexpr SecStatus kSecBufferTooSmall = StatusOf(0x80090321);
inline constexpr SecStatus kSecIllegalMessage = StatusOf(0x80090326);
inline constexpr SecStatus kSecDecryptFailure = StatusOf(0x80090330);
inline constexpr SecStatus kSecAlgorithmMismatch = StatusOf(0x80090331);

// 8 upper-case hexadecimal digits.
std::string StatusHex(SecStatus aStatus);

// The one package this provider has.
inline constexpr const char* kPackageName = "Unified Security Protocol Provider";

enum class BufferType : uint32_t {
  Empty = 0,
  Data = 1,
  Token = 2,
  Extra = 5,
  StreamTrailer = 6,
  StreamHeader = 7,
  ApplicationProtocols = 18,
};

// A view of caller memory, or of Allocated when the provider made the bytes
// (requirement kReqAllocateMemory); FreeContextBuffer releases those.
struct SecBuffer {
  BufferType Type = BufferType::Empty;
  uint8_t* Data = nullptr;
  size_t Size = 0;
  Bytes Allocated;
};
void FreeContextBuffer(SecBuffer& aBuffer);

// Context requirements (InitializeSecurityContext).
inline constexpr uint32_t kReqReplayDetect = 0x4;
inline constexpr uint32_t kReqSequenceDetect = 0x8;
inline constexpr uint32_t kReqConfidentiality = 0x10;
inline constexpr uint32_t kReqAllocateMemory = 0x100;
inline constexpr uint32_t kReqExtendedError = 0x4000;
inline constexpr uint32_t kReqStream = 0x8000;

inline constexpr uint32_t kCredOutbound = 2;
inline constexpr uint32_t kChannelCredVersion = 4;
// Credential flags: the caller checks the server itself; no automatic client certificate.
inline constexpr uint32_t kCredManualValidation = 0x8;
inline constexpr uint32_t kCredNoDefaultCreds = 0x10;

// Protocol bits (server and client of each version).
inline constexpr uint32_t kProtoSSL3 = 0x30;
inline constexpr uint32_t kProtoTLS1_0 = 0xC0;
inline constexpr uint32_t kProtoTLS1_1 = 0x300;
inline constexpr uint32_t kProtoTLS1_2 = 0xC00;
inline constexpr uint32_t kProtoTLS1_3 = 0x3000;
// The client bit of each version, as connection info reports it.
inline constexpr uint32_t kProtoTLS1_0Client = 0x80;
inline constexpr uint32_t kProtoTLS1_1Client = 0x200;
inline constexpr uint32_t kProtoTLS1_2Client = 0x800;
inline constexpr uint32_t kProtoTLS1_3Client = 0x2000;

// What the caller asks of the credentials. EnabledProtocols 0: the library's
// defaults; SSL 3.0 is never spoken. SupportedAlgs: algorithm identifiers
// (cipher, hash, key exchange) that restrict the cipher suites; unknown ones
// are ignored, none known: the defaults.
struct ChannelCredentials {
  uint32_t Version = kChannelCredVersion;
  std::vector<certstore::CertificatePtr> Certificates;  // at most one, with its key
  std::vector<uint32_t> SupportedAlgs;
  uint32_t EnabledProtocols = 0;
  uint32_t Flags = 0;
};

class Credentials;
class Context;
using CredentialsHandle = std::shared_ptr<const Credentials>;
using ContextHandle = std::shared_ptr<Context>;

struct StreamSizes {
  uint32_t Header = 0, Trailer = 0, MaximumMessage = 0, Buffers = 0, BlockSize = 0;
};

inline constexpr uint32_t kAlpnNegotiationSuccess = 1;
inline constexpr uint32_t kAlpnExtension = 2;
struct ApplicationProtocol {
  uint32_t NegotiationStatus = 0;  // 1: success
  uint32_t NegotiationExt = 0;     // 2: ALPN
  Bytes Id;
};

// Algorithm identifiers and strengths (bits) of the running connection.
struct ConnectionInfo {
  uint32_t Protocol = 0;  // a client bit above
  uint32_t Cipher = 0, CipherStrength = 0;
  uint32_t Hash = 0, HashStrength = 0;
  uint32_t Exchange = 0, ExchangeStrength = 0;
};

inline constexpr uint32_t kControlShutdown = 1;

// The provider's entry points. Handles are released by dropping them.
SecStatus AcquireCredentialsHandle(const std::string& aPackage, uint32_t aUse, const ChannelCredentials& aCred,
                                   CredentialsHandle& aHandle);
// aContext null: the first step, which makes the context (aTarget: SNI) and
// may take an ApplicationProtocols input buffer. Later steps take a Token
// input buffer and an Empty one, which comes back as Extra with what was not
// used. aOutput[0] gets the Token to send.
SecStatus InitializeSecurityContext(const CredentialsHandle& aCred, ContextHandle& aContext, const std::string& aTarget,
                                    uint32_t aRequirements, std::span<SecBuffer> aInput, std::span<SecBuffer> aOutput);
// Four buffers, one of them Data over the received bytes. On return: stream
// header, Data (the plaintext, in place), stream trailer, and Extra with the
// bytes after the record (or Empty).
SecStatus DecryptMessage(const ContextHandle& aContext, std::span<SecBuffer> aBuffers);
// Stream header, Data, stream trailer (contiguous) and one Empty buffer. The
// record is written over the three; their sizes say how long it came out.
SecStatus EncryptMessage(const ContextHandle& aContext, std::span<SecBuffer> aBuffers);
// kControlShutdown: the next InitializeSecurityContext gives the close notification.
SecStatus ApplyControlToken(const ContextHandle& aContext, uint32_t aControl);

SecStatus QueryStreamSizes(const ContextHandle& aContext, StreamSizes& aSizes);
SecStatus QueryRemoteCertificate(const ContextHandle& aContext, certstore::CertificatePtr& aCert);
SecStatus QueryApplicationProtocol(const ContextHandle& aContext, ApplicationProtocol& aProtocol);
SecStatus QueryConnectionInfo(const ContextHandle& aContext, ConnectionInfo& aInfo);
// The DER names of the issuers the server accepts client certificates from.
SecStatus QueryIssuerList(const ContextHandle& aContext, std::vector<Bytes>& aIssuers);

// The entry points as one table, as the handler loads them.
struct SecurityFunctionTable {
  decltype(&::jxo::plat::sspi::AcquireCredentialsHandle) AcquireCredentialsHandle;
  decltype(&::jxo::plat::sspi::InitializeSecurityContext) InitializeSecurityContext;
  decltype(&::jxo::plat::sspi::DecryptMessage) DecryptMessage;
  decltype(&::jxo::plat::sspi::EncryptMessage) EncryptMessage;
  decltype(&::jxo::plat::sspi::ApplyControlToken) ApplyControlToken;
  decltype(&::jxo::plat::sspi::QueryStreamSizes) QueryStreamSizes;
  decltype(&::jxo::plat::sspi::QueryRemoteCertificate) QueryRemoteCertificate;
  decltype(&::jxo::plat::sspi::QueryApplicationProtocol) QueryApplicationProtocol;
  decltype(&::jxo::plat::sspi::QueryConnectionInfo) QueryConnectionInfo;
  decltype(&::jxo::plat::sspi::QueryIssuerList) QueryIssuerList;
  decltype(&::jxo::plat::sspi::FreeContextBuffer) FreeContextBuffer;
};
const SecurityFunctionTable* InitSecurityInterface();

}  // namespace jxo::plat::sspi
