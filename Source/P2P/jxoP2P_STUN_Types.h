#pragma once
// STUN wire types and the class-less routines of the STUN codec: big-endian
// readers and writers, transaction ids, tie-breakers, CRC-32, the error table
// and the first-byte tests that tell STUN, DTLS and TURN ChannelData apart.
#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jxoPlatform_Exceptions.h"

using TBytes = std::vector<uint8_t>;

enum TjxoStunMessageClass : uint8_t { stmcRequest, stmcIndication, stmcResponseSuccess, stmcResponseError };

// The ordinal is the wire method number.
enum TjxoStunMessageMethod : uint8_t {
  stmmUnknown,
  stmmBinding,
  stmmReserved,
  stmmAllocate,
  stmmRefresh,
  stmmReserved2,
  stmmSend,
  stmmData,
  stmmCreatePermission,
  stmmChannelBind
};

enum TjxoStunFingerprintState : uint8_t { stfsNone, stfsFingerprintValid, stfsFingerprintInvalid };
enum TjxoStunMessageIntegrityState : uint8_t {
  stisNone,
  stisMessageIntegrityValid,
  stisMessageIntegrityInvalid,
  stisMessageIntegrityInvalidRequest
};
enum TjxoStunCredentials : uint8_t { stauNone, stauShortTermCredential, stauLongTermCredential };
enum TjxoStunMessageType : uint8_t {
  stmtUnknown,
  stmtClientRequest,
  stmtClientResponse,
  stmtServerRequest,
  stmtServerResponse
};

enum TjxoStunMessageAttribute : uint8_t {
  stmaMapped_None,
  stmaMapped_Address,
  stmaXOR_Mapped_Address,
  stmaUsername,
  stmaMesssage_Integrity,
  stmaFingerprint,
  stmaError_Code,
  stmaRealm,
  stmaNonce,
  stmaUnknown_Attributes,
  stmaSoftware,
  stmaAlternate_Server,
  stmaChange_Request,
  stmaResponse_Port,
  stmaPadding,
  stmaCache_Timeout,
  stmaResponse_Origin,
  stmaOther_Address,
  stmaSource_Address,
  stmaChanged_Address,
  stmaMesssage_Integrity_SHA256,
  stmaPassword_Algorithm,
  stmaUserhash,
  stmaPassword_Algorithms,
  stmaAlternate_Domain,
  stmaChannel_Number,
  stmaLifetime,
  stmaXOR_Peer_Address,
  stmaData,
  stmaXOR_Relayed_Address,
  stmaRequested_Address_Family,
  stmaEven_Port,
  stmaRequested_Transport,
  stmaDont_Fragment,
  stmaReservation_Token,
  stmaAdditional_Address_Family,
  stmaAddress_Error_Code,
  stmaICMP,
  stmaPriority,
  stmaUse_Candidate,
  stmaICE_Controlled,
  stmaICE_Controlling
};
constexpr int kjxoStunAttributeKinds = 42;
// A set of attribute kinds, indexed by ordinal.
using TjxoStunMessageAttributes = std::bitset<kjxoStunAttributeKinds>;

constexpr uint32_t kjxoSTUN_MagicCookie = 0x2112A442;
constexpr uint32_t kjxoSTUN_FingerprintXor = 0x5354554E;

// Raised for PASSWORD-ALGORITHM and USERHASH, which have no value codec.
class EjxoAbstractError : public jxo::plat::Exception {
 public:
  EjxoAbstractError() : jxo::plat::Exception("Abstract Error") {}
};

TjxoStunMessageAttribute jxoSTUN_CodeToAttribute(uint16_t aCode);
uint16_t jxoSTUN_AttributeToCode(TjxoStunMessageAttribute aKind);
// The kind's name as the system spells it in its texts, e.g. "XOR_PEER_ADDRESS".
std::string jxoSTUN_AttributeName(TjxoStunMessageAttribute aKind);

// Big-endian readers: 0 when fewer bytes than the value needs remain.
uint16_t jxoSTUN_ReadWord(std::span<const uint8_t> aBytes, size_t aPos);
uint32_t jxoSTUN_ReadCardinal(std::span<const uint8_t> aBytes, size_t aPos);
uint64_t jxoSTUN_ReadUInt64(std::span<const uint8_t> aBytes, size_t aPos);
void jxoSTUN_AddByte(TBytes& aBytes, uint8_t aValue);
void jxoSTUN_AddBytes(TBytes& aBytes, std::span<const uint8_t> aValue);
void jxoSTUN_AddWord(TBytes& aBytes, uint16_t aValue);
void jxoSTUN_AddCardinal(TBytes& aBytes, uint32_t aValue);

TjxoStunMessageClass jxoSTUN_GetMessageClass(uint16_t aType);
TjxoStunMessageMethod jxoSTUN_GetMessageMethod(uint16_t aType);
uint16_t jxoSTUN_MessageType(TjxoStunMessageClass aClass, TjxoStunMessageMethod aMethod);

std::string jxoSTUN_BytesToText(std::span<const uint8_t> aBytes, size_t aStart, size_t aCount);
// Address texts go through inet_pton, so any form the system itself reports
// ("::1", "fe80::...") is accepted and an octet above 255 is refused
// (jxo::plat::ConvertError). A non-zero mask XORs the bytes as the Part says.
TBytes jxoSTUN_IPv4ToBytes(const std::string& aText, uint32_t aMask);
TBytes jxoSTUN_IPv6ToBytes(const std::string& aText, uint32_t aMask, std::span<const uint8_t> aTransactionId);
// Canonical texts (RFC 5952 for IPv6) of 4 or 16 address bytes.
std::string jxoSTUN_BytesToIPv4(std::span<const uint8_t> aBytes);
std::string jxoSTUN_BytesToIPv6(std::span<const uint8_t> aBytes);

// 12 random lower-case letters, or the source's first 12 bytes zero-filled.
TBytes jxoSTUN_NewTransactionId();
TBytes jxoSTUN_NewTransactionId(std::span<const uint8_t> aSource);
// 8 random bytes, each 0 to 254.
TBytes jxoSTUN_NewTieBreaker();
uint32_t jxoSTUN_CRC32(std::span<const uint8_t> aBytes);

inline bool jxoSTUN_IsSTUNMessage(uint8_t aFirstByte) { return aFirstByte <= 3; }
inline bool jxoSTUN_IsDTLSMessage(uint8_t aFirstByte) { return aFirstByte >= 20 && aFirstByte <= 63; }
inline bool jxoTURN_IsChannelData(uint8_t aFirstByte) { return aFirstByte >= 64 && aFirstByte <= 79; }

// The STUN error table; an unknown kind leaves both outputs untouched.
void jxoSTUN_GetErrorCode(int aKind, uint16_t& aCode, std::string& aReason);
