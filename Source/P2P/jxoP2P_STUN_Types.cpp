/*
 * Translates between STUN wire fields and the values the rest of the program works with: attribute
 * codes, packed message types, big-endian numbers, address bytes, random ids and checksums.
 * Attribute lookups in both directions share one table indexed by the enum ordinal, and random ids
 * and tie-breakers share one unbiased byte generator. The readers and table lookups answer bad
 * input with zero, "NONE" or an empty text, while a malformed address text or a failed random
 * source throws.
 */
#include "jxoP2P_STUN_Types.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

struct KindInfo {
  uint16_t code;
  const char* name;
};

// The index is the ordinal of TjxoStunMessageAttribute, so rows must keep the enum's order:
// ordinal 3, stmaUsername, has to find 0x0006 here. A new kind needs its row, its enumerator and a
// larger kjxoStunAttributeKinds together, since a missing row would leave a null name at the end.
constexpr std::array<KindInfo, kjxoStunAttributeKinds> kKinds = {{
    {0x0000, "NONE"},
    {0x0001, "MAPPED_ADDRESS"},
    {0x0020, "XOR_MAPPED_ADDRESS"},
    {0x0006, "USERNAME"},
    {0x0008, "MESSAGE_INTEGRITY"},
    {0x8028, "FINGERPRINT"},
    {0x0009, "ERROR_CODE"},
    {0x0014, "REALM"},
    {0x0015, "NONCE"},
    {0x000A, "UNKNOWN_ATTRIBUTES"},
    {0x8022, "SOFTWARE"},
    {0x8023, "ALTERNATE_SERVER"},
    {0x0003, "CHANGE_REQUEST"},
    {0x0027, "RESPONSE_PORT"},
    {0x0026, "PADDING"},
    {0x8027, "CACHE_TIMEOUT"},
    {0x802B, "RESPONSE_ORIGIN"},
    {0x802C, "OTHER_ADDRESS"},
    {0x0004, "SOURCE_ADDRESS"},
    {0x0005, "CHANGED_ADDRESS"},
    {0x001C, "MESSAGE_INTEGRITY_SHA256"},
    {0x001D, "PASSWORD_ALGORITHM"},
    {0x001E, "USERHASH"},
    {0x8002, "PASSWORD_ALGORITHMS"},
    {0x8003, "ALTERNATE_DOMAIN"},
    {0x000C, "CHANNEL_NUMBER"},
    {0x000D, "LIFETIME"},
    {0x0012, "XOR_PEER_ADDRESS"},
    {0x0013, "DATA"},
    {0x0016, "XOR_RELAYED_ADDRESS"},
    {0x0017, "REQUESTED_ADDRESS_FAMILY"},
    {0x0018, "EVEN_PORT"},
    {0x0019, "REQUESTED_TRANSPORT"},
    {0x001A, "DONT_FRAGMENT"},
    {0x0022, "RESERVATION_TOKEN"},
    {0x8000, "ADDITIONAL_ADDRESS_FAMILY"},
    {0x8001, "ADDRESS_ERROR_CODE"},
    {0x8004, "ICMP"},
    {0x0024, "PRIORITY"},
    {0x0025, "USE_CANDIDATE"},
    {0x8029, "ICE_CONTROLLED"},
    {0x802A, "ICE_CONTROLLING"},
}};

void RandomBytes(uint8_t* out, size_t n) {
  // A failure throws, so no caller goes on with a buffer that was not filled.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

// Values uniformly below aBound, drawn in one batch (rejecting the biased tail).
void RandomBelow(uint8_t aBound, uint8_t* out, size_t n) {
  // The largest multiple of aBound that fits in 256. For 26 it is 256 - 22 = 234, so bytes 234 to
  // 255 are drawn again; taking them would make the remainders 0 to 21 more likely than 22 to 25.
  // aBound must not be 0.
  const unsigned limit = 256 - (256 % aBound);
  uint8_t buf[64];
  // Starting at the end of the buffer makes the first pass fill it.
  size_t used = sizeof buf;
  for (size_t i = 0; i < n;) {
    if (used == sizeof buf) {
      RandomBytes(buf, sizeof buf);
      used = 0;
    }
    const uint8_t b = buf[used++];
    // i moves on only for an accepted byte, so a rejected one leaves no gap in the output.
    if (b < limit) out[i++] = static_cast<uint8_t>(b % aBound);
  }
}

}  // namespace

TjxoStunMessageAttribute jxoSTUN_CodeToAttribute(uint16_t aCode) {
  if (aCode == 0) return stmaMapped_None;
  // Starts at 1 because row 0 stands for no attribute; an unlisted code gives the same result as
  // code 0.
  for (int i = 1; i < kjxoStunAttributeKinds; ++i)
    if (kKinds[i].code == aCode) return static_cast<TjxoStunMessageAttribute>(i);
  return stmaMapped_None;
}

uint16_t jxoSTUN_AttributeToCode(TjxoStunMessageAttribute aKind) {
  return aKind < kjxoStunAttributeKinds ? kKinds[aKind].code : 0;
}

std::string jxoSTUN_AttributeName(TjxoStunMessageAttribute aKind) {
  return aKind < kjxoStunAttributeKinds ? kKinds[aKind].name : "NONE";
}

uint16_t jxoSTUN_ReadWord(std::span<const uint8_t> b, size_t p) {
  // p is compared with the size first, because size - p is unsigned and would wrap to a huge
  // number for a position past the end.
  if (p > b.size() || b.size() - p < 2) return 0;
  return static_cast<uint16_t>((b[p] << 8) | b[p + 1]);
}

uint32_t jxoSTUN_ReadCardinal(std::span<const uint8_t> b, size_t p) {
  if (p > b.size() || b.size() - p < 4) return 0;
  return (uint32_t(b[p]) << 24) | (uint32_t(b[p + 1]) << 16) | (uint32_t(b[p + 2]) << 8) | b[p + 3];
}

uint64_t jxoSTUN_ReadUInt64(std::span<const uint8_t> b, size_t p) {
  // All 8 bytes are checked up front; otherwise a truncated value would come back with a real high
  // half and a zero low half.
  if (p > b.size() || b.size() - p < 8) return 0;
  return (uint64_t(jxoSTUN_ReadCardinal(b, p)) << 32) | jxoSTUN_ReadCardinal(b, p + 4);
}

void jxoSTUN_AddByte(TBytes& a, uint8_t v) { a.push_back(v); }
void jxoSTUN_AddBytes(TBytes& a, std::span<const uint8_t> v) { a.insert(a.end(), v.begin(), v.end()); }
void jxoSTUN_AddWord(TBytes& a, uint16_t v) {
  a.push_back(uint8_t(v >> 8));
  a.push_back(uint8_t(v));
}
void jxoSTUN_AddCardinal(TBytes& a, uint32_t v) {
  jxoSTUN_AddWord(a, uint16_t(v >> 16));
  jxoSTUN_AddWord(a, uint16_t(v));
}

TjxoStunMessageClass jxoSTUN_GetMessageClass(uint16_t t) {
  // The two class bits lie apart, at bits 8 and 4 of the type. 0x0113 gives 2 | 1 = 3,
  // stmcResponseError.
  return static_cast<TjxoStunMessageClass>(((t >> 7) & 2) | ((t >> 4) & 1));
}

TjxoStunMessageMethod jxoSTUN_GetMessageMethod(uint16_t t) {
  // Methods beyond ChannelBind are unknown to this system.
  unsigned m = (t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0080);
  return m <= stmmChannelBind ? static_cast<TjxoStunMessageMethod>(m) : stmmUnknown;
}

uint16_t jxoSTUN_MessageType(TjxoStunMessageClass c, TjxoStunMessageMethod m) {
  unsigned mm = m;
  // Inverse of the two getters above: the method bits are spread to leave bits 4 and 8 for the
  // class. Allocate (3) with stmcResponseError (3) gives 0x003 | 0x010 | 0x100 = 0x0113.
  return static_cast<uint16_t>((mm & 0x0F) | ((mm & 0x70) << 1) | ((mm & 0x80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

std::string jxoSTUN_BytesToText(std::span<const uint8_t> b, size_t aStart, size_t aCount) {
  if (aStart >= b.size()) return {};
  // Clamped to what remains, so a length field larger than the buffer yields a shorter text.
  aCount = std::min(aCount, b.size() - aStart);
  return std::string(reinterpret_cast<const char*>(b.data() + aStart), aCount);
}

TBytes jxoSTUN_IPv4ToBytes(const std::string& aText, uint32_t aMask) {
  in_addr a{};
  if (inet_pton(AF_INET, aText.c_str(), &a) != 1)
    throw jxo::plat::ConvertError("'" + aText + "' is not a valid IPv4 address");
  TBytes out(4);
  // inet_pton leaves the address in network order, so a plain copy is already the wire order. The
  // mask is then applied from its top byte down: 0xC0 under the magic cookie becomes 0xC0 ^ 0x21 =
  // 0xE1.
  std::memcpy(out.data(), &a, 4);
  if (aMask != 0)
    for (int i = 0; i < 4; ++i) out[i] ^= uint8_t(aMask >> (24 - 8 * i));
  return out;
}

TBytes jxoSTUN_IPv6ToBytes(const std::string& aText, uint32_t aMask, std::span<const uint8_t> aTransactionId) {
  in6_addr a{};
  if (inet_pton(AF_INET6, aText.c_str(), &a) != 1)
    throw jxo::plat::ConvertError("'" + aText + "' is not a valid IPv6 address");
  TBytes out(16);
  std::memcpy(out.data(), &a, 16);
  if (aMask != 0) {
    for (int i = 0; i < 4; ++i) out[i] ^= uint8_t(aMask >> (24 - 8 * i));
    // The last 12 bytes are masked with the transaction id; where the id is shorter, the remaining
    // bytes stay as they are. With a zero mask the id is not used at all.
    for (size_t i = 0; i < 12; ++i) out[4 + i] ^= i < aTransactionId.size() ? aTransactionId[i] : 0;
  }
  return out;
}

std::string jxoSTUN_BytesToIPv4(std::span<const uint8_t> b) {
  char buf[INET_ADDRSTRLEN] = {};
  // Only the first 4 bytes are read, so a longer span is accepted; a shorter one gives an empty
  // text.
  if (b.size() < 4 || !inet_ntop(AF_INET, b.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string jxoSTUN_BytesToIPv6(std::span<const uint8_t> b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (b.size() < 16 || !inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return {};
  return buf;
}

TBytes jxoSTUN_NewTransactionId() {
  TBytes id(12);
  RandomBelow(26, id.data(), id.size());
  for (auto& c : id) c = static_cast<uint8_t>('a' + c);
  return id;
}

TBytes jxoSTUN_NewTransactionId(std::span<const uint8_t> aSource) {
  TBytes id(12, 0);
  for (size_t i = 0; i < 12 && i < aSource.size(); ++i) id[i] = aSource[i];
  return id;
}

TBytes jxoSTUN_NewTieBreaker() {
  TBytes tb(8);
  RandomBelow(255, tb.data(), tb.size());
  return tb;
}

uint32_t jxoSTUN_CRC32(std::span<const uint8_t> aBytes) {
  // Built once, on the first call, for the bit-reflected form of the polynomial. "123456789" gives
  // 0xCBF43926 and empty input gives 0. The kjxoSTUN_FingerprintXor step is not part of this
  // result.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : aBytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// aKind is a position in kTable, not a STUN code: 0 gives 400 and 1 gives 401. Reordering the rows
// would change what callers' numbers mean.
void jxoSTUN_GetErrorCode(int aKind, uint16_t& aCode, std::string& aReason) {
  static const struct {
    uint16_t code;
    const char* reason;
  } kTable[] = {{400, "Invalid Request"},
                {401, "Unauthorized"},
                {420, "Unknown Attribute"},
                {438, "Stale Nonce"},
                {300, "Try Alternate"},
                {403, "Forbidden"},
                {437, "Allocation Mismatch"},
                {440, "Address Family not Supported"},
                {441, "Wrong Credentials"},
                {442, "Unsupported Transport Protocol"},
                {443, "Peer Address Family Mismatch"},
                {486, "Allocation Quota Reached"},
                {508, "Insufficient Capacity"},
                {487, "Role Conflict"}};
  if (aKind < 0 || aKind >= int(std::size(kTable))) return;
  aCode = kTable[aKind].code;
  aReason = kTable[aKind].reason;
}
