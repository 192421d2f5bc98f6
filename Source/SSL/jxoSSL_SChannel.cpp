/*
 * Runs TLS client sessions by feeding a provider's handshake and record calls with bytes from a
 * transport. SChannelConnect fills a session and runs Handshake, which acquires credentials, loops
 * over tokens, checks the server and then sizes the record buffers. After that, Readable and
 * Decrypt turn received records into plaintext, while Encrypt builds and sends records under the
 * send lock. RecvBuffer with RecvCount holds ciphertext not yet consumed and is shared by the
 * handshake, reading and renegotiation, so leftovers of one step are the input of the next. The
 * provider table, the "MY" store and the root acceptors are process-wide, each behind a lock.
 */
#include "jxoSSL_SChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"
#include "jxoPlatform_Ticks.h"

namespace sspi = jxo::plat::sspi;
namespace certstore = jxo::plat::certstore;
using sspi::BufferType;
using sspi::SecBuffer;

// Lookups run from the top and stop at the first match, so the order of rows sharing an identifier
// matters. No row has identifier 0, which GetCipherId uses for "unknown". The size is repeated in
// the header's declaration, and a size larger than the number of rows would leave null names that
// GetCipherId then compares.
const TjxoSChannelAlgorithm jxoSChannelAlgorithms[50] = {
    {"CALG_3DES", 0x6603},
    {"CALG_3DES_112", 0x6609},
    {"CALG_AES", 0x6611},
    {"CALG_AES_128", 0x660E},
    {"CALG_AES_192", 0x660F},
    {"CALG_AES_256", 0x6610},
    {"CALG_AGREEDKEY_ANY", 0xAA03},
    {"CALG_CYLINK_MEK", 0x660C},
    {"CALG_DES", 0x6601},
    {"CALG_DESX", 0x6604},
    {"CALG_DH_EPHEM", 0xAA02},
    {"CALG_DH_SF", 0xAA01},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_ECDH", 0xAA05},
    {"CALG_ECDH_EPHEM", 0xAE06},
    {"CALG_ECDSA", 0x2203},
    {"CALG_ECMQV", 0xA001},
    {"CALG_HASH_REPLACE_OWF", 0x800B},
    {"CALG_HUGHES_MD5", 0xA003},
    {"CALG_HMAC", 0x8009},
    {"CALG_KEA_KEYX", 0xAA04},
    {"CALG_MAC", 0x8005},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_NO_SIGN", 0x2000},
    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
    {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
    {"CALG_PCT1_MASTER", 0x4C04},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_RC5", 0x660D},
    {"CALG_RSA_KEYX", 0xA400},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_SCHANNEL_ENC_KEY", 0x4C07},
    {"CALG_SCHANNEL_MAC_KEY", 0x4C03},
    {"CALG_SCHANNEL_MASTER_HASH", 0x4C02},
    {"CALG_SEAL", 0x6802},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_SHA_256", 0x800C},
    {"CALG_SHA_384", 0x800D},
    {"CALG_SHA_512", 0x800E},
    {"CALG_SKIPJACK", 0x660A},
    {"CALG_SSL2_MASTER", 0x4C05},
    {"CALG_SSL3_MASTER", 0x4C01},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_TEK", 0x660B},
    {"CALG_TLS1_MASTER", 0x4C06},
    {"CALG_TLS1PRF", 0x800A},
};

namespace {

// Passed on each InitializeSecurityContext call. With kReqAllocateMemory the provider allocates
// the output tokens, which is why they are given back through FreeContextBuffer.
constexpr uint32_t kRequirements = sspi::kReqSequenceDetect | sspi::kReqReplayDetect | sspi::kReqConfidentiality |
                                   sspi::kReqAllocateMemory | sspi::kReqExtendedError | sspi::kReqStream;
// Size of RecvBuffer while the handshake runs. Read fails once it is full, so one handshake step
// can't be fed more than this; InitBuffer picks the size for the time after.
constexpr size_t kHandshakeBuffer = 65536;
constexpr size_t kThumbprintLength = 40;
const char* const kClientAuthUsage = "1.3.6.1.5.5.7.3.2";

// Guards gTable and gMyStore. Sessions take copies of both at connect, so replacing or clearing
// them here does not disturb a session already running.
std::mutex gLibraryLock;
const sspi::SecurityFunctionTable* gTable = nullptr;
certstore::StorePtr gMyStore;

std::mutex gAcceptorLock;
std::vector<TjxoSChannelUntrustedRootAcceptor> gAcceptors;

std::string Hex(uint32_t aValue) { return sspi::StatusHex(sspi::SecStatus(aValue)); }

certstore::StorePtr MyStore() {
  std::lock_guard g(gLibraryLock);
  return gMyStore;
}

// Opens the new store before taking the lock and swaps it in only on success, so a failure leaves
// the previous store in place.
bool ReopenMyStore() {
  auto store = certstore::OpenSystemStore("MY");
  if (!store) return false;
  std::lock_guard g(gLibraryLock);
  gMyStore = std::move(store);
  return true;
}

// The provider's application-protocol area for the names (empty: no names).
// Raises TlsError for a name or a list too long for it.
std::vector<uint8_t> AlpnArea(const std::vector<std::string>& aNames) {
  const std::vector<uint8_t> list = jxo::plat::EncodeALPNProtocols(aNames);
  if (list.empty()) return {};
  // The 6 bytes are the extension type (4) and the list size (2) that the leading length also
  // counts. The list size is written in two bytes, so it must stay within 16 bits.
  if (list.size() > 0xFFFF - 6) throw jxo::plat::TlsError("Error Updating ALPN Protocols");
  const uint32_t lists = uint32_t(list.size() + 6);
  // Little-endian layout: 4 bytes length, 4 bytes extension type, 2 bytes list size, then the
  // list. A list of 3 bytes gives a length of 9 and an area of 13 bytes, as the length field does
  // not count itself.
  std::vector<uint8_t> area = {uint8_t(lists),
                               uint8_t(lists >> 8),
                               uint8_t(lists >> 16),
                               uint8_t(lists >> 24),
                               uint8_t(sspi::kAlpnExtension),
                               0,
                               0,
                               0,
                               uint8_t(list.size()),
                               uint8_t(list.size() >> 8)};
  area.insert(area.end(), list.begin(), list.end());
  return area;
}

// Works on a copy of the list so that no acceptor runs under gAcceptorLock; one that adds or
// clears acceptors would otherwise deadlock. The first to return true decides, and an empty list
// means refusal.
bool AcceptUntrustedRoot(const certstore::Chain& aChain, uint32_t aStatus) {
  std::vector<TjxoSChannelUntrustedRootAcceptor> acceptors;
  {
    std::lock_guard g(gAcceptorLock);
    acceptors = gAcceptors;
  }
  for (auto it = acceptors.rbegin(); it != acceptors.rend(); ++it)
    if ((*it)(aChain, aStatus)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- small types

JXO_ASSIGN_COPY(TjxoSChannelCertificate)

void TjxoSChannelConnectionInfo::SetProtocol(uint32_t aValue) {
  // Expects the single client bit of the negotiated protocol, not the combined masks of
  // jxoSChannelProtocolMask. A value without a case here reads as tlsUndefined.
  switch (aValue) {
    case sspi::kProtoTLS1_0Client: FProtocol = tls1_0; break;
    case sspi::kProtoTLS1_1Client: FProtocol = tls1_1; break;
    case sspi::kProtoTLS1_2Client: FProtocol = tls1_2; break;
    case sspi::kProtoTLS1_3Client: FProtocol = tls1_3; break;
    default: FProtocol = tlsUndefined; break;
  }
}

// An identifier missing from the table still gets stored, with an empty name beside it, so the
// number is the reliable part.
void TjxoSChannelConnectionInfo::SetCipher(uint32_t aId) {
  FCipherId = aId;
  FCipher = jxoSChannelAlgorithmName(aId);
}

void TjxoSChannelConnectionInfo::SetHash(uint32_t aId) {
  FHashId = aId;
  FHash = jxoSChannelAlgorithmName(aId);
}

void TjxoSChannelConnectionInfo::SetExchange(uint32_t aId) {
  FExchangeId = aId;
  FExchange = jxoSChannelAlgorithmName(aId);
}

void TjxoSChannelStream::LoadFromFile(const std::string& aFileName) {
  jxo::plat::FileStream f(aFileName, jxo::plat::FileStream::Mode::OpenRead);
  LoadFromStream(f);
}

void TjxoSChannelStream::LoadFromStream(jxo::plat::Stream& aStream) {
  const int64_t left = aStream.Size() - aStream.Position();
  // A position beyond the end gives an empty block; without the test the negative difference would
  // become a huge size_t.
  FData.assign(size_t(left > 0 ? left : 0), 0);
  aStream.ReadBuffer(FData.data(), FData.size());
}

std::string jxoSChannelAlgorithmName(uint32_t aId) {
  for (const auto& a : jxoSChannelAlgorithms)
    if (a.Id == aId) return a.Name;
  return {};
}

uint32_t jxoSChannelProtocolMask(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case tls1_0: return sspi::kProtoSSL3 | sspi::kProtoTLS1_0;
    case tls1_1: return sspi::kProtoTLS1_1;
    case tls1_2: return sspi::kProtoTLS1_2;
    case tls1_3: return sspi::kProtoTLS1_3;
    default:
      return sspi::kProtoSSL3 | sspi::kProtoTLS1_0 | sspi::kProtoTLS1_1 | sspi::kProtoTLS1_2 | sspi::kProtoTLS1_3;
  }
}

const char* jxoSChannelStoreName(TjxoSChannelCertStoreName aName) {
  switch (aName) {
    case scsnRoot: return "Root";
    case scsnTrust: return "Trust";
    case scsnCA: return "CA";
    default: return "MY";
  }
}

// Acceptors apply to the whole process, so each later verification in any session may ask this one
// until the list is cleared.
void jxoSChannelAddUntrustedRootAcceptor(TjxoSChannelUntrustedRootAcceptor aAcceptor) {
  std::lock_guard g(gAcceptorLock);
  gAcceptors.push_back(std::move(aAcceptor));
}

void jxoSChannelClearUntrustedRootAcceptors() {
  std::lock_guard g(gAcceptorLock);
  gAcceptors.clear();
}

// ---------------------------------------------------------------- socket transport

long TjxoSChannelSocketTransport::Recv(uint8_t* aBuffer, size_t aSize, uint64_t aDeadline, int& aError) {
  // Tries the socket first and looks at the clock only when nothing is there, so bytes already
  // waiting are delivered even past the deadline. The result of the poll is not needed, because
  // the next pass tries again and then checks the deadline. aSize must not be 0: recv would return
  // 0, which callers take for a closed peer.
  for (;;) {
    const ssize_t n = ::recv(FSocket, aBuffer, aSize, MSG_DONTWAIT);
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      aError = errno;
      return kSChannelFailed;
    }
    const uint64_t now = jxo::plat::TickCount64();
    // Also keeps the subtraction below from wrapping, since now is less than aDeadline from here
    // on. A deadline of 0 ends after one try.
    if (aDeadline == 0 || now >= aDeadline) return kSChannelWouldBlock;
    jxo::plat::PollSocket(FSocket, POLLIN, aDeadline == UINT64_MAX ? -1 : int64_t(aDeadline - now));
  }
}

long TjxoSChannelSocketTransport::Send(const uint8_t* aData, size_t aSize, uint64_t aDeadline, int& aError) {
  // On failure part of the data may already be out, and the count is not reported. The peer then
  // holds a cut record, so the stream can't be continued with other data.
  size_t sent = 0;
  while (sent < aSize) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(FSocket, aData + sent, aSize - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      aError = errno;
      return kSChannelFailed;
    }
    const uint64_t now = jxo::plat::TickCount64();
    if (aDeadline == 0 || now >= aDeadline ||
        !jxo::plat::PollSocket(FSocket, POLLOUT, aDeadline == UINT64_MAX ? -1 : int64_t(aDeadline - now))) {
      aError = ETIMEDOUT;
      return kSChannelFailed;
    }
  }
  return long(sent);
}

// ---------------------------------------------------------------- library

bool LoadSecurityLibrary(TSChannelStatus& aStatus) {
  std::lock_guard g(gLibraryLock);
  // Both must be present to skip loading. They are assigned together at the end, after both steps
  // succeeded, so a failure never leaves one of them newly set without the other.
  if (gTable && gMyStore) return true;
  const sspi::SecurityFunctionTable* table = sspi::InitSecurityInterface();
  if (!table) {
    aStatus.Text = "InitSecurityInterface() returns nil";
    return false;
  }
  certstore::StorePtr my = certstore::OpenSystemStore("MY");
  if (!my) {
    aStatus.Text = "CertOpenSystemStore(0, 'MY') returns 0";
    return false;
  }
  gTable = table;
  gMyStore = std::move(my);
  return true;
}

void FreeSecurityLibrary() {
  std::lock_guard g(gLibraryLock);
  gTable = nullptr;
  gMyStore.reset();
}

// ---------------------------------------------------------------- session

TSSLInfo::TSSLInfo() = default;

TSSLInfo::~TSSLInfo() { Clean(); }

// Leaves CertStatus alone, so the result DoVerifyCertificate stored there survives the failure
// text it records next. The lock is needed because a reader and a writer can fail at the same
// time.
void TSSLInfo::Record(uint32_t aStatus, const std::string& aText) {
  std::lock_guard g(FStatusLock);
  FStatus.Status = aStatus;
  FStatus.Text = aText;
}

// Changes the text only: the status number from an earlier Record stays, so the two need not come
// from the same step.
void TSSLInfo::RecordText(const std::string& aText) {
  std::lock_guard g(FStatusLock);
  FStatus.Text = aText;
}

TSChannelStatus TSSLInfo::Status() const {
  std::lock_guard g(FStatusLock);
  return FStatus;
}

void TSSLInfo::SetCredentialsCallBack(TCredentialsCallBack aCallBack) {
  std::lock_guard g(FCallBackLock);
  FCredentialsCallBack = std::move(aCallBack);
}

// True when a callback ran.
bool TSSLInfo::CallCredentialsCallBack() {
  // Copies the callback and calls it with the lock released, so that it may call
  // SetCredentialsCallBack on this session without deadlocking.
  TCredentialsCallBack cb;
  {
    std::lock_guard g(FCallBackLock);
    cb = FCredentialsCallBack;
  }
  if (!cb) return false;
  cb(this, UserData);
  return true;
}

// Exact, case-sensitive match; 0 means unknown, which PrepareCredentials uses to skip a name.
uint32_t TSSLInfo::GetCipherId(const std::string& aCipher) {
  for (const auto& a : jxoSChannelAlgorithms)
    if (aCipher == a.Name) return a.Id;
  return 0;
}

// Acquires into a local handle first, so a failure leaves the session's current credentials
// usable. UseCertificate relies on this when it tries one candidate after another.
bool TSSLInfo::AcquireCredentials(const std::string& aFailureText) {
  sspi::CredentialsHandle handle;
  const sspi::SecStatus s = FTable->AcquireCredentialsHandle(sspi::kPackageName, sspi::kCredOutbound, SChannel, handle);
  if (s != sspi::kSecOk) {
    Record(uint32_t(s), aFailureText + Hex(uint32_t(s)));
    return false;
  }
  Credentials = std::move(handle);  // the old credentials go with the last reference
  Init |= iCredentials;
  return true;
}

// The provider's view of the settings: protocols by version, the check left
// to this session, and the known algorithms of the cipher list in order.
void TSSLInfo::PrepareCredentials() {
  // Starts from an empty structure on purpose: certificates or algorithms from before are dropped.
  // A credentials callback in Handshake runs earlier, so its changes to CipherList or Version
  // count, while changes it makes to SChannel are lost.
  SChannel = sspi::ChannelCredentials{};
  SChannel.EnabledProtocols = jxoSChannelProtocolMask(Version);
  // Manual validation means the provider does not judge the server's certificate, which makes
  // CheckServer responsible for it. The other flag stops the provider from choosing a client
  // certificate itself, leaving that to AnswerCertificateRequest.
  SChannel.Flags = sspi::kCredManualValidation | sspi::kCredNoDefaultCreds;
  jxo::plat::StringList names;
  names.Delimiter = ':';
  names.StrictDelimiter = true;
  names.SetDelimitedText(CipherList);
  // Unknown names are skipped without an error: "CALG_AES_256:FOO:CALG_SHA_256" gives 0x6610 and
  // 0x800C. If no name is known the list stays empty.
  for (const auto& n : names)
    if (const uint32_t id = GetCipherId(n)) SChannel.SupportedAlgs.push_back(id);
}

bool TSSLInfo::Handshake() {
  // The callback comes first because it may change the session's settings or the certificates
  // installed; the store is therefore reopened and the settings are read only afterwards.
  if (CallCredentialsCallBack()) {
    if (!ReopenMyStore()) {
      Record(0, "CertOpenSystemStore(0, 'MY') returns 0");
      return false;
    }
    FMyStore = MyStore();
  }
  PrepareCredentials();
  if (!AcquireCredentials("AcquireCredentialsHandle returns ") || !FirstStep()) return false;
  RecvBuffer.assign(kHandshakeBuffer, 0);
  RecvCount = 0;
  if (ReadLoop() < 0) return false;
  // ReadLoop returns 0 both for a finished handshake and for a peer that closed, and only this
  // flag tells them apart. Without the test a closed connection would go on to verification.
  if (FPeerClosed) {
    Record(0, "The server closed the connection during the handshake.");
    return false;
  }
  // From here Read no longer waits and SendToken uses SendTimeoutMs instead of the handshake
  // deadline. It must not be set before the loop ends, or a handshake read with nothing there
  // would return at once.
  FHandshaking = false;
  return CheckServer() && InitBuffer();
}

bool TSSLInfo::CheckServer() {
  if (CertVerify) return DoVerifyCertificate();
  jxo::plat::DefaultLog("SChannel: the certificate of \"" + Servername +
                        "\" is not verified (VerifyCertificate is off)");
  return true;
}

// Produces the client's opening token. There is no server data yet, so the only possible input is
// the list of application protocols. Servername is passed in this call alone; the later steps pass
// an empty name with the existing context.
bool TSSLInfo::FirstStep() {
  std::vector<uint8_t> area;
  try {
    area = AlpnArea(ALPNProtocols);
  } catch (const std::exception& e) {
    RecordText(e.what());
    return false;
  }
  SecBuffer in[1];
  in[0] = SecBuffer{BufferType::ApplicationProtocols, area.data(), area.size(), {}};
  SecBuffer out[1];
  out[0].Type = BufferType::Token;
  const std::span<SecBuffer> input = area.empty() ? std::span<SecBuffer>() : std::span<SecBuffer>(in);
  const sspi::SecStatus s =
      FTable->InitializeSecurityContext(Credentials, Context, Servername, kRequirements, input, std::span(out));
  // The client can't be done before the server has answered, so even kSecOk counts as a failure
  // here.
  if (s != sspi::kSecContinueNeeded) {
    Record(uint32_t(s), "First call to InitializeSecurityContext returns " + Hex(uint32_t(s)));
    return false;
  }
  Init |= iContext;
  return SendToken(out[0]);
}

// Gives the token's memory back whether or not the send worked, so callers must not touch it
// afterwards. An empty token counts as success, since a step need not have anything to say.
bool TSSLInfo::SendToken(SecBuffer& aToken) {
  bool ok = true;
  if (aToken.Size > 0 && aToken.Data) {
    // During the handshake all tokens share one absolute deadline; later each token gets its own
    // span. A negative SendTimeoutMs is taken as 0, so it can't wrap to a huge unsigned wait.
    const uint64_t deadline =
        FHandshaking ? HandshakeDeadline : jxo::plat::TickCount64() + uint64_t(std::max<int64_t>(SendTimeoutMs, 0));
    ok = SocketSend(aToken.Data, aToken.Size, deadline) == long(aToken.Size);
  }
  FTable->FreeContextBuffer(aToken);
  return ok;
}

// Failures are kept twice: LastSendError has the errno value, and the recorded text repeats it
// while the recorded status is 0.
long TSSLInfo::SocketSend(const uint8_t* aData, size_t aLength, uint64_t aDeadline) {
  int err = 0;
  const long n = Transport->Send(aData, aLength, aDeadline, err);
  if (n <= 0) {
    LastSendError = err;
    Record(0, "send returns " + std::to_string(err));
  }
  return n;
}

// Appends behind the RecvCount bytes already held, so a record arriving in pieces grows until it
// is whole. The check for room also keeps a zero-length receive from looking like a closed peer.
long TSSLInfo::Read() {
  if (RecvCount >= RecvBuffer.size()) {
    Record(0, "A record does not fit the receive buffer.");
    return kSChannelFailed;
  }
  int err = 0;
  const long n = Transport->Recv(RecvBuffer.data() + RecvCount, RecvBuffer.size() - RecvCount,
                                 FHandshaking ? HandshakeDeadline : 0, err);
  if (n > 0) {
    RecvCount += size_t(n);
    return n;
  }
  // Within the handshake the transport waited until the deadline, so having nothing is a timeout
  // and becomes a failure. Afterwards the deadline is 0 and the same result only means "try again
  // later".
  if (n == kSChannelWouldBlock) {
    if (FHandshaking) Record(0, "TLS handshake timed out");
    return FHandshaking ? kSChannelFailed : n;
  }
  if (n == 0) FPeerClosed = true;
  Error = uint32_t(err);
  Record(0, "recv returns " + Hex(uint32_t(err)));
  return n;
}

// One handshake step over what was received; false when its token could not be sent.
bool TSSLInfo::HandshakeStep(sspi::SecStatus& aStatus) {
  // The second input buffer stays empty on entry; the provider marks it as Extra when it did not
  // use all the bytes.
  SecBuffer in[2];
  in[0] = SecBuffer{BufferType::Token, RecvBuffer.data(), RecvCount, {}};
  SecBuffer out[1];
  out[0].Type = BufferType::Token;
  aStatus = FTable->InitializeSecurityContext(Credentials, Context, {}, kRequirements, std::span(in), std::span(out));
  // Sent before anyone looks at the status, because a failing step may still produce a token, such
  // as an alert, that the peer should get.
  if (!SendToken(out[0])) return false;
  KeepUnused(in[1], aStatus);
  return true;
}

// What a step left unused stays at the start of the buffer for the next one.
void TSSLInfo::KeepUnused(const SecBuffer& aExtra, sspi::SecStatus aStatus) {
  // The unused bytes are the tail of what was received. With 1000 bytes held and 200 unused, bytes
  // 800 to 999 move to the front and RecvCount becomes 200. An incomplete message keeps
  // everything, so that the next Read appends to it; in the remaining cases the input was used up.
  if (aExtra.Type == BufferType::Extra && aExtra.Size > 0) {
    std::memmove(RecvBuffer.data(), RecvBuffer.data() + RecvCount - aExtra.Size, aExtra.Size);
    RecvCount = aExtra.Size;
  } else if (aStatus != sspi::kSecIncompleteMessage) {
    RecvCount = 0;
  }
}

long TSSLInfo::ReadLoop(bool aRead) {
  for (;;) {
    if (aRead) {
      const long r = Read();
      if (r <= 0) return r;
    }
    sspi::SecStatus s;
    if (!HandshakeStep(s)) return kSChannelFailed;
    if (s == sspi::kSecOk) return 0;
    if (s == sspi::kSecIncompleteCredentials) {
      if (!AnswerCertificateRequest()) return kSChannelFailed;
      // Runs the next step at once with the credentials the session now holds, instead of waiting
      // for more bytes from the server.
      aRead = false;
      continue;
    }
    // Negative codes are errors, except the incomplete message, which only asks for more input.
    if (s < 0 && s != sspi::kSecIncompleteMessage) {
      Record(Error, "InitializeSecurityContext returns " + Hex(uint32_t(s)));
      return kSChannelFailed;
    }
    // Continue needed, incomplete, or anything else the provider goes on with: more input first.
    aRead = true;
  }
}

// The server asks for a client certificate: by thumbprint, from the PFX file,
// else whatever the store has for the server's issuers (going on without one).
bool TSSLInfo::AnswerCertificateRequest() {
  // A thumbprint wins over a file. With either set, failing to load that certificate ends the
  // handshake.
  if (!CertHash.empty()) return DoGetCertificate();
  if (!CertFile.empty()) return DoImportCertPFX(CertFile, CertFilePassword);
  // The result is dropped, but a failed search has already recorded its text, so Status may show
  // it although the connection succeeds.
  DoGetCertificateFromChainStore();
  return true;
}

// Can run only after the handshake, when the provider knows the record sizes. Encrypt depends on
// BuffSizes and SendBuffer being set here.
bool TSSLInfo::InitBuffer() {
  const sspi::SecStatus s = FTable->QueryStreamSizes(Context, BuffSizes);
  if (s != sspi::kSecOk) {
    Record(Error, "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + Hex(uint32_t(s)));
    return false;
  }
  const size_t record = size_t(BuffSizes.Header) + BuffSizes.MaximumMessage + BuffSizes.Trailer;
  // Records that came right behind the handshake stay, however many there are.
  RecvBuffer.resize(std::max(record, RecvCount));
  SendBuffer.assign(record, 0);
  DataCount = DataStart = 0;
  return true;
}

// Expects the buffers as DecryptMessage left them. The provider decrypts in place, so the
// plaintext lies inside RecvBuffer and has to be copied out before the extra bytes are moved to
// the front over it. Without an Extra buffer all input was consumed and RecvCount stays 0.
void TSSLInfo::TakeDecrypted(SecBuffer (&aBuffers)[4]) {
  RecvCount = 0;
  for (size_t i = 1; i < 4; ++i) {
    const SecBuffer& b = aBuffers[i];
    if (b.Type == BufferType::Data && b.Size > 0) {
      if (DataBuffer.size() < DataCount + b.Size) DataBuffer.resize(DataCount + b.Size);
      std::memcpy(DataBuffer.data() + DataCount, b.Data, b.Size);
      DataCount += b.Size;
    } else if (b.Type == BufferType::Extra && b.Size > 0) {
      std::memmove(RecvBuffer.data(), b.Data, b.Size);
      RecvCount = b.Size;
    }
  }
}

// The provider has output of its own after a read: the handshake steps run
// on what is held first, and read only when they need more.
long TSSLInfo::Renegotiate() {
  // Held for the whole exchange, so no record from Encrypt can slip between the handshake tokens
  // or use the context meanwhile.
  std::lock_guard g(FSendLock);
  const long r = ReadLoop(false);
  // As in Handshake, a result of 0 from ReadLoop is ambiguous, so the closed peer is ruled out
  // before success is reported.
  if (FPeerClosed) return 0;
  if (r < 0) return r;
  FRenegotiating = false;
  return 1;
}

// Records a failing answer of DecryptMessage; false for the ones that go on.
bool TSSLInfo::DecryptFailed(sspi::SecStatus aStatus) {
  // An incomplete message must be handled before this call, as Readable does; here it would count
  // as a failure.
  if (aStatus == sspi::kSecOk || aStatus == sspi::kSecRenegotiate) return false;
  // This status reports the peer's TLS close notification. Readable answers it with
  // kSChannelFailed, since 0 is kept for the transport being closed; the recorded status tells the
  // two kinds of ending apart.
  if (aStatus == sspi::kSecContextExpired)
    Record(uint32_t(aStatus), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
  else if (aStatus == sspi::kSecDecryptFailure)
    RecordText("DecryptMessage returns SEC_E_DECRYPT_FAILURE");
  else
    RecordText("DecryptMessage returns " + Hex(uint32_t(aStatus)));
  return true;
}

long TSSLInfo::Readable() {
  // Plaintext left by a short Decrypt goes out first. Only when it is used up are the counters
  // reset, so new data can start at the front of DataBuffer.
  if (DataCount > DataStart) return long(DataCount - DataStart);
  DataCount = DataStart = 0;
  for (;;) {
    Error = 0;
    if (FRenegotiating) {
      const long r = Renegotiate();
      if (r <= 0) return r;
    }
    // Bytes behind the last record are tried before the transport is read, as they may hold a
    // whole record. FNeedMore outlasts the call: after kSChannelWouldBlock the next call reads
    // first instead of decrypting the same partial record again.
    if (RecvCount == 0 || FNeedMore) {
      const long r = Read();
      if (r <= 0) return r;
    }
    SecBuffer b[4];
    b[0] = SecBuffer{BufferType::Data, RecvBuffer.data(), RecvCount, {}};
    const sspi::SecStatus s = FTable->DecryptMessage(Context, std::span(b));
    Error = uint32_t(s);
    FNeedMore = s == sspi::kSecIncompleteMessage;
    if (FNeedMore) continue;
    if (DecryptFailed(s)) return kSChannelFailed;
    TakeDecrypted(b);
    // Only noted here. Plaintext that came along is returned first, and the handshake steps run on
    // the next pass or the next call.
    if (s == sspi::kSecRenegotiate) FRenegotiating = true;
    // A record may carry no application data; the loop then goes on, because returning 0 would
    // mean a closed peer.
    if (DataCount > 0) return long(DataCount);
  }
}

long TSSLInfo::Decrypt(uint8_t* aData, size_t aSize) {
  const long r = Readable();
  if (r <= 0) return r;
  // Hands out what fits and keeps the rest: with 100 bytes waiting and room for 30, DataStart
  // moves to 30 and the next call finds 70.
  const size_t n = std::min(size_t(r), aSize);
  std::memcpy(aData, DataBuffer.data() + DataStart, n);
  DataStart += n;
  return long(n);
}

long TSSLInfo::Encrypt(const uint8_t* aData, size_t aSize, uint64_t aDeadline) {
  // Held over all chunks, so the records of one call stay together and renegotiation can't use the
  // context between them. It also protects SendBuffer, which each chunk reuses.
  std::lock_guard g(FSendLock);
  size_t taken = 0;
  while (taken < aSize) {
    // Splits at the provider's largest message: with a maximum of 16384, 40000 bytes go out as
    // 16384, 16384 and 7232.
    const size_t chunk = std::min(aSize - taken, size_t(BuffSizes.MaximumMessage));
    uint8_t* const base = SendBuffer.data();
    // The plaintext is placed after the space for the header and encrypted in place, so header,
    // data and trailer are adjacent and leave in one send.
    std::memcpy(base + BuffSizes.Header, aData + taken, chunk);
    SecBuffer b[4];
    b[0] = SecBuffer{BufferType::StreamHeader, base, BuffSizes.Header, {}};
    b[1] = SecBuffer{BufferType::Data, base + BuffSizes.Header, chunk, {}};
    b[2] = SecBuffer{BufferType::StreamTrailer, base + BuffSizes.Header + chunk, BuffSizes.Trailer, {}};
    const sspi::SecStatus s = FTable->EncryptMessage(Context, std::span(b));
    if (s < 0) {
      Error = uint32_t(s);
      Record(uint32_t(s), "EncryptMessage returns " + Hex(uint32_t(s)));
      return kSChannelFailed;
    }
    // Uses the sizes after encryption, because the provider may make the trailer shorter than the
    // maximum reserved for it.
    const long n = SocketSend(base, b[0].Size + b[1].Size + b[2].Size, aDeadline);
    // Reports failure even if earlier chunks were sent, so the caller can't tell how much arrived
    // and must not simply repeat the data.
    if (n <= 0) return n;
    taken += chunk;
  }
  return long(taken);
}

// Worth asking before waiting on the socket, which does not signal for bytes already taken from
// it. Held bytes count until a decryption attempt shows that they end inside a record.
bool TSSLInfo::HasPending() const { return DataCount > DataStart || FRenegotiating || (RecvCount > 0 && !FNeedMore); }

void TSSLInfo::Shutdown() {
  // Closing never waits: a writer stuck on a full socket keeps the lock, and the goodbye is skipped.
  std::unique_lock g(FSendLock, std::try_to_lock);
  // The order matters: the context is touched only with the lock held, and a session after Clean
  // has none. The control token merely marks the context for closing; the next provider call
  // produces the message to send.
  if (!g || !Context || FTable->ApplyControlToken(Context, sspi::kControlShutdown) != sspi::kSecOk) return;
  SecBuffer out[1];
  out[0].Type = BufferType::Token;
  if (FTable->InitializeSecurityContext(Credentials, Context, {}, kRequirements, {}, std::span(out)) == sspi::kSecOk &&
      out[0].Size > 0) {
    int err = 0;
    Transport->Send(out[0].Data, out[0].Size, 0, err);  // one try: closing never waits
  }
  FTable->FreeContextBuffer(out[0]);
}

std::string TSSLInfo::GetALPN() {
  const sspi::SecStatus s = FTable->QueryApplicationProtocol(Context, alpn_result);
  if (s != sspi::kSecOk) {
    Record(Error, "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " + Hex(uint32_t(s)));
    return {};
  }
  // No agreement on a protocol is a normal outcome and returns an empty string without recording
  // anything, unlike the failed query above.
  if (alpn_result.NegotiationStatus != sspi::kAlpnNegotiationSuccess ||
      alpn_result.NegotiationExt != sspi::kAlpnExtension)
    return {};
  return std::string(alpn_result.Id.begin(), alpn_result.Id.end());
}

TjxoSChannelConnectionInfo* TSSLInfo::GetConnectionInfo() {
  // Queried once and then cached. The session owns the object, so the pointer is valid until
  // Clean; a failed query returns null and is tried again next time.
  if (ConnectionInfo) return ConnectionInfo.get();
  sspi::ConnectionInfo c;
  if (FTable->QueryConnectionInfo(Context, c) != sspi::kSecOk) return nullptr;
  auto info = std::make_unique<TjxoSChannelConnectionInfo>();
  info->SetProtocol(c.Protocol);
  info->SetCipher(c.Cipher);
  info->SetHash(c.Hash);
  info->SetExchange(c.Exchange);
  info->FCiperStrength = c.CipherStrength;
  info->FHashStrength = c.HashStrength;
  info->FExchangeStrength = c.ExchangeStrength;
  ConnectionInfo = std::move(info);
  return ConnectionInfo.get();
}

bool TSSLInfo::DoVerifyCertificate() {
  certstore::CertificatePtr cert;
  const sspi::SecStatus s = FTable->QueryRemoteCertificate(Context, cert);
  if (s != sspi::kSecOk) {
    Record(Error, "QueryCredentialsAttributes returns " + Hex(uint32_t(s)));
    return false;
  }
  const auto chain =
      certstore::GetCertificateChain(cert, {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"});
  if (!chain) {
    RecordText("CertGetCertificateChain failed.");
    return false;
  }
  const uint32_t policy = certstore::VerifyServerPolicy(*chain, Servername);
  {
    // Stored for success as well as failure, and before acceptors are asked, so an accepted
    // untrusted root still shows in CertStatus.
    std::lock_guard g(FStatusLock);
    FStatus.CertStatus = policy;
  }
  if (policy == certstore::kCertOk) return true;
  // Only the untrusted-root result can be overruled; other policy results never reach the
  // acceptors.
  if (policy == certstore::kCertUntrustedRoot && AcceptUntrustedRoot(*chain, policy)) {
    jxo::plat::DefaultLog("SChannel: the untrusted root of \"" + Servername + "\" was accepted by an acceptor");
    return true;
  }
  Record(policy, "CertVerifyCertificateChainPolicy.vStatus = " + Hex(policy));
  return false;
}

bool TSSLInfo::UseCertificate(const certstore::CertificatePtr& aCert) {
  // Saved because AcquireCredentials reads the certificate from SChannel, so it has to be set
  // before the attempt. Restoring it on failure keeps SChannel in line with the credentials still
  // in use.
  const auto saved = SChannel.Certificates;
  SChannel.Certificates = {aCert};
  if (AcquireCredentials("AcquireCredentialsHandle returns ")) return true;
  SChannel.Certificates = saved;
  return false;
}

bool TSSLInfo::DoGetCertificate() {
  const uint32_t location =
      CertStorePath == scspStoreLocalMachine ? certstore::kStoreLocalMachine : certstore::kStoreCurrentUser;
  const std::string name = jxoSChannelStoreName(CertStoreName);
  const auto store = certstore::OpenStore(location | certstore::kStoreOpenExisting, name);
  if (!store) {
    Record(0, "Cannot Open Certificate Store.");
    return false;
  }
  // 40 hexadecimal digits make the 20 bytes of a SHA-1 hash. Separators such as spaces or colons
  // count towards the length, so a thumbprint containing them is refused.
  if (CertHash.size() != kThumbprintLength) {
    RecordText("Invalid Certificate Hash Length, must be " + std::to_string(kThumbprintLength) + ".");
    return false;
  }
  TBytes hash;
  try {
    jxoHexToBytes(CertHash, hash);
  } catch (const std::exception&) {
    RecordText("Error calling method CryptStringToBinary.");
    return false;
  }
  const auto cert = certstore::FindCertificateByHash(*store, hash.data(), hash.size());
  if (!cert) {
    RecordText("Certificate not found in Store " + name + " with Hash " + CertHash);
    return false;
  }
  return UseCertificate(cert);
}

bool TSSLInfo::DoImportCertPFX(const std::string& aFileName, const std::string& aPassword) {
  TjxoSChannelStream stream;
  certstore::StorePtr store;
  try {
    stream.LoadFromFile(aFileName);
    store = certstore::ImportPfx(stream.Data(), aPassword.c_str());
    // PKCS #12 files distinguish an empty password from none at all, so an empty setting is tried
    // both ways.
    if (!store && aPassword.empty()) store = certstore::ImportPfx(stream.Data(), nullptr);
  } catch (const std::exception&) {
    store.reset();
  }
  const auto certs = store ? store->Certificates() : std::vector<certstore::CertificatePtr>{};
  // Only the first certificate is considered, and it needs its private key to prove the client's
  // identity. A missing file, a wrong password and a missing key all end in this one text.
  if (certs.empty() || !certs[0]->Key()) {
    RecordText("Cannot import the certificate.");
    return false;
  }
  return UseCertificate(certs[0]);
}

bool TSSLInfo::DoGetCertificateFromChainStore() {
  // Gives the callback a second chance, now that the server has asked for a certificate. The store
  // is taken from the shared one, not reopened as in Handshake, and may be null if the library was
  // freed, hence the test in the loop.
  if (CallCredentialsCallBack()) FMyStore = MyStore();
  std::vector<std::vector<uint8_t>> issuers;
  const sspi::SecStatus s = FTable->QueryIssuerList(Context, issuers);
  if (s != sspi::kSecOk) {
    Record(Error, "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + Hex(uint32_t(s)));
    return false;
  }
  certstore::CertificatePtr at;
  // Passing the previous match back continues the search behind it, so each candidate is tried
  // until one yields credentials or none is left.
  while (FMyStore && (at = certstore::FindClientChain(*FMyStore, issuers, kClientAuthUsage, at)))
    if (UseCertificate(at)) return true;
  Record(0, "CertFindChainInStore returns nil");
  return false;
}

void TSSLInfo::Clean() {
  // A context is always given back, however the session ended.
  Context.reset();
  Credentials.reset();
  Init = 0;
  ConnectionInfo.reset();
}

// ---------------------------------------------------------------- connect

std::unique_ptr<TSSLInfo> SChannelConnect(TjxoSChannelTransport& aTransport,
                                          const TjxoSChannelCertificate& aCertificate, const std::string& aServerName,
                                          const std::string& aCipherList,
                                          const std::vector<std::string>& aALPNProtocols, TwsTLSVersions aVersion,
                                          TSChannelStatus& aStatus, int64_t aTimeoutMs, TCredentialsCallBack aCallBack,
                                          void* aUserData) {
  aStatus = TSChannelStatus{};
  if (!LoadSecurityLibrary(aStatus)) return nullptr;
  auto s = std::make_unique<TSSLInfo>();
  {
    // The session gets its own copies, so a later FreeSecurityLibrary affects new connects only.
    std::lock_guard g(gLibraryLock);
    s->FTable = gTable;
    s->FMyStore = gMyStore;
  }
  s->Transport = &aTransport;
  s->Servername = aServerName;
  s->Version = aVersion;
  s->ALPNProtocols = aALPNProtocols;
  s->CipherList = aCipherList;
  s->CertVerify = aCertificate.VerifyCertificate;
  s->CertHash = aCertificate.CertHash;
  s->CertFile = aCertificate.CertFile;
  s->CertFilePassword = aCertificate.CertFilePassword;
  s->CertStorePath = aCertificate.CertStorePath;
  s->CertStoreName = aCertificate.CertStoreName;
  s->UserData = aUserData;
  s->SetCredentialsCallBack(std::move(aCallBack));
  // Turns the span into an absolute tick that all handshake steps share: 10000 ms at tick 5000
  // gives 15000, however many reads follow. A negative timeout means no limit.
  s->HandshakeDeadline = aTimeoutMs < 0 ? UINT64_MAX : jxo::plat::TickCount64() + uint64_t(aTimeoutMs);
  if (s->Handshake()) return s;
  // Has to be copied out before returning, since the session and its status are destroyed with s.
  aStatus = s->Status();
  s->Clean();
  // After these two provider errors the shared table and store are dropped, so the next connect
  // initialises them afresh.
  if (aStatus.Status == uint32_t(sspi::kSecIllegalMessage) || aStatus.Status == uint32_t(sspi::kSecInternalError))
    FreeSecurityLibrary();
  return nullptr;
}

std::unique_ptr<TSSLInfo> SChannelConnect(jxo::plat::SocketHandle aSocket, const TjxoSChannelCertificate& aCertificate,
                                          const std::string& aServerName, const std::string& aCipherList,
                                          const std::vector<std::string>& aALPNProtocols, TwsTLSVersions aVersion,
                                          TSChannelStatus& aStatus, int64_t aTimeoutMs, TCredentialsCallBack aCallBack,
                                          void* aUserData) {
  // Allocated on the heap because the session keeps a plain pointer to it; moving the unique_ptr
  // below does not move the object. On failure the session is already gone when the transport is
  // destroyed, and the socket is left open for the caller.
  auto transport = std::make_unique<TjxoSChannelSocketTransport>(aSocket);
  auto s = SChannelConnect(*transport, aCertificate, aServerName, aCipherList, aALPNProtocols, aVersion, aStatus,
                           aTimeoutMs, std::move(aCallBack), aUserData);
  if (s) {
    s->Socket = aSocket;
    s->FOwnTransport = std::move(transport);
  }
  return s;
}

// Accepts an empty pointer. It sends no close notification, so a caller who wants one calls
// Shutdown first, while the context still exists.
void SChannelFree(std::unique_ptr<TSSLInfo>& aSession) {
  if (!aSession) return;
  aSession->Clean();
  aSession.reset();
}
