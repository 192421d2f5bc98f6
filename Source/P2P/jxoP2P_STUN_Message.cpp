/*
 * Turns STUN messages into bytes and back. A message is a 20-byte header followed by a list of
 * attributes; each attribute kind supplies only its value codec, while the shared base adds and
 * checks the type, length and padding around it. Writing appends the integrity and fingerprint
 * attributes last, since both are computed over the bytes before them with a header length that
 * already counts them. Reading creates an attribute object from each type code, lets it move the
 * shared position forward, and verifies integrity once the whole datagram has been walked.
 * Malformed input is reported by exceptions, a failed integrity or fingerprint check by state
 * fields on the message.
 */
#include "jxoP2P_STUN_Message.h"

#include "jxoP2P_Helpers.h"

namespace {

// Throws, so one malformed attribute ends the reading of the whole message. Declared noreturn so
// that callers need no return path after it.
[[noreturn]] void InvalidAttribute(TjxoStunMessageAttribute aKind) {
  throw jxo::plat::Exception("Invalid Attribute: " + jxoSTUN_AttributeName(aKind) + " Format");
}

// Copies the bytes unchanged, with no conversion: the string must already hold UTF-8.
TBytes Utf8(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Writes family, port and address, 16 bits each for the first two. A family other than 1 (IPv4) or
// 2 (IPv6) yields the 4-byte prefix without an address. aTransactionId matters only for an XORed
// IPv6 address.
TBytes EncodeAddress(const TjxoSTUN_Attribute& a, bool aXor, std::span<const uint8_t> aTransactionId) {
  TBytes v;
  jxoSTUN_AddWord(v, a.FFamily);
  // The port is XORed with the upper half of the magic cookie. With the standard cookie
  // 0x2112A442, port 3478 (0x0D96) goes out as 0x0D96 ^ 0x2112 = 0x2C84.
  jxoSTUN_AddWord(v, aXor ? uint16_t(a.FPort ^ (kjxoSTUN_MagicCookie >> 16)) : a.FPort);
  const uint32_t mask = aXor ? kjxoSTUN_MagicCookie : 0;
  if (a.FFamily == 1)
    jxoSTUN_AddBytes(v, jxoSTUN_IPv4ToBytes(a.FAddress, mask));
  else if (a.FFamily == 2)
    jxoSTUN_AddBytes(v, jxoSTUN_IPv6ToBytes(a.FAddress, mask, aTransactionId));
  return v;
}

// The reverse of EncodeAddress. When the family is unknown or the value too short for it, FAddress
// keeps its former content while family and port are already set.
void DecodeAddress(TjxoSTUN_Attribute& a, std::span<const uint8_t> v, bool aXor,
                   std::span<const uint8_t> aTransactionId) {
  a.FFamily = jxoSTUN_ReadWord(v, 0);
  a.FPort = jxoSTUN_ReadWord(v, 2);
  if (aXor) a.FPort ^= uint16_t(kjxoSTUN_MagicCookie >> 16);
  // The mask lines up with the address bytes: the cookie, high byte first, covers the first 4 and
  // the transaction id the other 12. IPv4 uses just the first 4. Zeros leave a byte unchanged, so
  // plain addresses go through the same loops.
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = aXor ? uint8_t(kjxoSTUN_MagicCookie >> (24 - 8 * i)) : 0;
  for (int i = 0; i < 12; ++i) mask[4 + i] = aXor && size_t(i) < aTransactionId.size() ? aTransactionId[i] : 0;
  if (a.FFamily == 1 && v.size() >= 8) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    a.FAddress = jxoSTUN_BytesToIPv4(b);
  } else if (a.FFamily == 2 && v.size() >= 20) {
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    a.FAddress = jxoSTUN_BytesToIPv6(b);
  }
}

// The hundreds go into the low three bits of the high byte, the remainder into the low byte: 438
// becomes (4 << 8) | 38 = 0x0426.
TBytes EncodeErrorWord(uint16_t aCode) {
  TBytes v;
  jxoSTUN_AddWord(v, uint16_t(((aCode / 100) & 7) << 8 | (aCode % 100)));
  return v;
}

// Undoes EncodeErrorWord: 0x0426 gives 4 * 100 + 38 = 438. The upper five bits of the word are
// ignored.
uint16_t DecodeErrorWord(uint16_t w) { return uint16_t(((w >> 8) & 7) * 100 + (w & 0xFF)); }

// Drops trailing zero bytes, so a sender that counts its padding in the attribute length does not
// leave them in the text. Zeros inside the text stay.
std::string ReasonText(std::span<const uint8_t> v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == 0) --n;
  return std::string(v.begin(), v.begin() + n);
}

// One instantiation per attribute class. All share the same signature, which lets
// jxoSTUN_AttributeClass return them as plain factories.
template <class T>
std::unique_ptr<TjxoSTUN_Attribute> Make() {
  return std::make_unique<T>();
}

}  // namespace

// ---------------------------------------------------------------- header

void TjxoSTUN_Header::Read(std::span<const uint8_t> b) {
  FMessageType = jxoSTUN_ReadWord(b, 0);
  FMessageType_Class = jxoSTUN_GetMessageClass(FMessageType);
  FMessageType_Method = jxoSTUN_GetMessageMethod(FMessageType);
  FMessageLength = jxoSTUN_ReadWord(b, 2);
  FMagicCookie = jxoSTUN_ReadCardinal(b, 4);
  // The transaction id is bytes 8 to 19, so the full 20 bytes must be there before it is copied.
  if (b.size() < 20) throw jxo::plat::Exception("Invalid Header Format");
  FTransactionId.assign(b.begin() + 8, b.begin() + 20);
}

// The type word is built from class and method, so a change to FMessageType alone does not reach
// the wire. FMessageLength is written as it stands and must have been set before.
TBytes TjxoSTUN_Header::Write() const {
  TBytes h;
  h.reserve(20);
  jxoSTUN_AddWord(h, jxoSTUN_MessageType(FMessageType_Class, FMessageType_Method));
  jxoSTUN_AddWord(h, FMessageLength);
  jxoSTUN_AddCardinal(h, FMagicCookie);
  TBytes id = FTransactionId;
  // Works on a copy: a short id is filled with zeros and a long one cut, which keeps the header at
  // exactly 20 bytes.
  id.resize(12, 0);
  jxoSTUN_AddBytes(h, id);
  return h;
}

// The text ends before the first zero byte of the id. CheckIntegrity hands this form to
// OnRequestMessageIntegrityKey, so a lookup made there must use keys of the same form.
std::string TjxoSTUN_Header::TransactionIdText() const {
  size_t n = 0;
  while (n < FTransactionId.size() && FTransactionId[n] != 0) ++n;
  return jxoBytesToString(std::span(FTransactionId.data(), n));
}

// ---------------------------------------------------------------- attribute base

uint16_t TjxoSTUN_Attribute::PaddedValueLength(std::span<const uint8_t> aTransactionId) const {
  // Encodes the value just to measure it, then rounds up to a multiple of 4: 5 bytes count as 8, 8
  // stay 8. The 4-byte attribute header is not included.
  return uint16_t((EncodeValue(aTransactionId).size() + 3) & ~size_t(3));
}

// aPos must stand on the attribute's type word; the caller has already used that word to pick the
// class, so it is not read here. On return aPos is at the next attribute.
void TjxoSTUN_Attribute::Read(std::span<const uint8_t> b, size_t& aPos, std::span<const uint8_t> aTransactionId) {
  // The first test keeps the unsigned subtraction in the second from wrapping around.
  if (aPos > b.size() || b.size() - aPos < 4) InvalidAttribute(FAttributeType);
  FAttributeLength = jxoSTUN_ReadWord(b, aPos + 2);
  const size_t start = aPos + 4;
  if (b.size() - start < FAttributeLength) InvalidAttribute(FAttributeType);
  // Position of the value, not of the attribute header; CheckIntegrity subtracts 4 from it to find
  // where the attribute begins.
  FOffset = int32_t(start);
  DecodeValue(b.subspan(start, FAttributeLength), aTransactionId);
  // The length field excludes padding, so it is rounded up here. An attribute at 20 with length 5
  // has its value at 24 and the next attribute at 32. If the final padding is absent, aPos ends
  // beyond the buffer, which stops the loop in the message's Read.
  aPos = start + ((size_t(FAttributeLength) + 3) & ~size_t(3));
}

TBytes TjxoSTUN_Attribute::Write(std::span<const uint8_t> aTransactionId) const {
  TBytes v = EncodeValue(aTransactionId);
  if (v.size() > 0xFFFF) throw jxo::plat::Exception("Invalid Attribute: " + jxoSTUN_AttributeName(FAttributeType) + " Format");
  TBytes out;
  out.reserve(4 + v.size() + 3);
  jxoSTUN_AddWord(out, jxoSTUN_AttributeToCode(FAttributeType));
  // The length field holds the size before padding. A 5-byte value writes 5 here, and the zeros
  // below bring the 9 bytes to 12.
  jxoSTUN_AddWord(out, uint16_t(v.size()));
  jxoSTUN_AddBytes(out, v);
  while (out.size() % 4) out.push_back(0);
  return out;
}

// ---------------------------------------------------------------- value codecs

TBytes TjxoSTUN_Attribute_MAPPED_ADDRESS::EncodeValue(std::span<const uint8_t> aTransactionId) const {
  return EncodeAddress(*this, false, aTransactionId);
}
void TjxoSTUN_Attribute_MAPPED_ADDRESS::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t> aTransactionId) {
  DecodeAddress(*this, v, false, aTransactionId);
}

TBytes TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS::EncodeValue(std::span<const uint8_t> aTransactionId) const {
  // An id set on the attribute itself takes precedence over the message's. Encoding and decoding
  // must choose alike, or an IPv6 address comes out wrong.
  return EncodeAddress(*this, true, FTransactionId.empty() ? aTransactionId : std::span<const uint8_t>(FTransactionId));
}
void TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS::DecodeValue(std::span<const uint8_t> v,
                                                        std::span<const uint8_t> aTransactionId) {
  DecodeAddress(*this, v, true, FTransactionId.empty() ? aTransactionId : std::span<const uint8_t>(FTransactionId));
}

TBytes TjxoSTUN_Attribute_FINGERPRINT::EncodeValue(std::span<const uint8_t>) const {
  TBytes v;
  jxoSTUN_AddCardinal(v, FFingerprint);
  return v;
}
void TjxoSTUN_Attribute_FINGERPRINT::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  FFingerprint = jxoSTUN_ReadCardinal(v, 0);
}

TBytes TjxoSTUN_Attribute_ERROR_CODE::EncodeValue(std::span<const uint8_t>) const {
  // Two zero bytes come before the error word, which is why decoding reads the word at offset 2
  // and the reason from offset 4.
  TBytes v{0, 0};
  jxoSTUN_AddBytes(v, EncodeErrorWord(FCode));
  jxoSTUN_AddBytes(v, Utf8(FReason));
  return v;
}
void TjxoSTUN_Attribute_ERROR_CODE::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  FCode = DecodeErrorWord(jxoSTUN_ReadWord(v, 2));
  FReason = v.size() > 4 ? ReasonText(v.subspan(4)) : std::string();
}

TBytes TjxoSTUN_Attribute_ADDRESS_ERROR_CODE::EncodeValue(std::span<const uint8_t>) const {
  // Same layout as ERROR_CODE, except that the first of the two leading bytes carries the address
  // family.
  TBytes v{FFamily, 0};
  jxoSTUN_AddBytes(v, EncodeErrorWord(FCode));
  jxoSTUN_AddBytes(v, Utf8(FReason));
  return v;
}
void TjxoSTUN_Attribute_ADDRESS_ERROR_CODE::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  if (!v.empty()) FFamily = v[0];
  FCode = DecodeErrorWord(jxoSTUN_ReadWord(v, 2));
  FReason = v.size() > 4 ? ReasonText(v.subspan(4)) : std::string();
}

TBytes TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES::EncodeValue(std::span<const uint8_t>) const {
  TBytes v;
  // The kinds are kept as a set, so codes go out in enum order, whatever order they were added or
  // received in, and without duplicates.
  for (int i = 0; i < kjxoStunAttributeKinds; ++i)
    if (FUnknownAttributes.test(i)) jxoSTUN_AddWord(v, jxoSTUN_AttributeToCode(TjxoStunMessageAttribute(i)));
  return v;
}
void TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  // An odd byte at the end is ignored. Bits are added to those already set; nothing is cleared
  // first.
  for (size_t p = 0; p + 2 <= v.size(); p += 2) FUnknownAttributes.set(jxoSTUN_CodeToAttribute(jxoSTUN_ReadWord(v, p)));
}

TBytes TjxoSTUN_Attribute_CHANNEL_NUMBER::EncodeValue(std::span<const uint8_t>) const {
  TBytes v;
  jxoSTUN_AddWord(v, FChannel);
  // A zero word fills the value up to 4 bytes; decoding ignores it.
  jxoSTUN_AddWord(v, 0);
  return v;
}
void TjxoSTUN_Attribute_CHANNEL_NUMBER::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  FChannel = jxoSTUN_ReadWord(v, 0);
}

TBytes TjxoSTUN_Attribute_LIFETIME::EncodeValue(std::span<const uint8_t>) const {
  TBytes v;
  jxoSTUN_AddCardinal(v, FLifetime);
  return v;
}
void TjxoSTUN_Attribute_LIFETIME::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  FLifetime = jxoSTUN_ReadCardinal(v, 0);
}

TBytes TjxoSTUN_Attribute_PRIORITY::EncodeValue(std::span<const uint8_t>) const {
  TBytes v;
  jxoSTUN_AddCardinal(v, FPriority);
  return v;
}
void TjxoSTUN_Attribute_PRIORITY::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  FPriority = jxoSTUN_ReadCardinal(v, 0);
}

TBytes TjxoSTUN_Attribute_ICMP::EncodeValue(std::span<const uint8_t>) const {
  // Two zero bytes, then type and code in one byte each, then 32 bits of error data. The code is
  // cut to its low 8 bits.
  TBytes v{0, 0, FICMPType, uint8_t(FICMPCode)};
  jxoSTUN_AddCardinal(v, FErrorData);
  return v;
}
void TjxoSTUN_Attribute_ICMP::DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) {
  // The two leading bytes must be zero; anything else rejects the attribute, and with it the
  // message.
  if (jxoSTUN_ReadWord(v, 0) != 0) InvalidAttribute(stmaICMP);
  FICMPType = v.size() > 2 ? v[2] : 0;
  FICMPCode = v.size() > 3 ? v[3] : 0;
  FErrorData = jxoSTUN_ReadCardinal(v, 4);
}

// ---------------------------------------------------------------- kinds

TjxoSTUN_AttributeClass jxoSTUN_AttributeClass(TjxoStunMessageAttribute aKind) {
  switch (aKind) {
    case stmaMapped_Address: return Make<TjxoSTUN_Attribute_MAPPED_ADDRESS>;
    case stmaXOR_Mapped_Address: return Make<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>;
    case stmaUsername: return Make<TjxoSTUN_Attribute_USERNAME>;
    case stmaMesssage_Integrity: return Make<TjxoSTUN_Attribute_MESSAGE_INTEGRITY>;
    case stmaFingerprint: return Make<TjxoSTUN_Attribute_FINGERPRINT>;
    case stmaError_Code: return Make<TjxoSTUN_Attribute_ERROR_CODE>;
    case stmaRealm: return Make<TjxoSTUN_Attribute_REALM>;
    case stmaNonce: return Make<TjxoSTUN_Attribute_NONCE>;
    case stmaUnknown_Attributes: return Make<TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES>;
    case stmaSoftware: return Make<TjxoSTUN_Attribute_SOFTWARE>;
    case stmaAlternate_Server: return Make<TjxoSTUN_Attribute_ALTERNATE_SERVER>;
    case stmaChange_Request: return Make<TjxoSTUN_Attribute_CHANGE_REQUEST>;
    case stmaResponse_Port: return Make<TjxoSTUN_Attribute_RESPONSE_PORT>;
    case stmaPadding: return Make<TjxoSTUN_Attribute_PADDING>;
    case stmaCache_Timeout: return Make<TjxoSTUN_Attribute_CACHE_TIMEOUT>;
    case stmaResponse_Origin: return Make<TjxoSTUN_Attribute_RESPONSE_ORIGIN>;
    case stmaOther_Address: return Make<TjxoSTUN_Attribute_OTHER_ADDRESS>;
    case stmaSource_Address: return Make<TjxoSTUN_Attribute_SOURCE_ADDRESS>;
    case stmaChanged_Address: return Make<TjxoSTUN_Attribute_CHANGED_ADDRESS>;
    case stmaMesssage_Integrity_SHA256: return Make<TjxoSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>;
    case stmaPassword_Algorithm: return Make<TjxoSTUN_Attribute_PASSWORD_ALGORITHM>;
    case stmaUserhash: return Make<TjxoSTUN_Attribute_USERHASH>;
    case stmaPassword_Algorithms: return Make<TjxoSTUN_Attribute_PASSWORD_ALGORITHMS>;
    case stmaAlternate_Domain: return Make<TjxoSTUN_Attribute_ALTERNATE_DOMAIN>;
    case stmaChannel_Number: return Make<TjxoSTUN_Attribute_CHANNEL_NUMBER>;
    case stmaLifetime: return Make<TjxoSTUN_Attribute_LIFETIME>;
    case stmaXOR_Peer_Address: return Make<TjxoSTUN_Attribute_XOR_PEER_ADDRESS>;
    case stmaData: return Make<TjxoSTUN_Attribute_DATA>;
    case stmaXOR_Relayed_Address: return Make<TjxoSTUN_Attribute_XOR_RELAYED_ADDRESS>;
    case stmaRequested_Address_Family: return Make<TjxoSTUN_Attribute_REQUESTED_ADDRESS_FAMILY>;
    case stmaEven_Port: return Make<TjxoSTUN_Attribute_EVEN_PORT>;
    case stmaRequested_Transport: return Make<TjxoSTUN_Attribute_REQUESTED_TRANSPORT>;
    case stmaDont_Fragment: return Make<TjxoSTUN_Attribute_DONT_FRAGMENT>;
    case stmaReservation_Token: return Make<TjxoSTUN_Attribute_RESERVATION_TOKEN>;
    case stmaAdditional_Address_Family: return Make<TjxoSTUN_Attribute_ADDITIONAL_ADDRESS_FAMILY>;
    case stmaAddress_Error_Code: return Make<TjxoSTUN_Attribute_ADDRESS_ERROR_CODE>;
    case stmaICMP: return Make<TjxoSTUN_Attribute_ICMP>;
    case stmaPriority: return Make<TjxoSTUN_Attribute_PRIORITY>;
    case stmaUse_Candidate: return Make<TjxoSTUN_Attribute_USE_CANDIDATE>;
    case stmaICE_Controlled: return Make<TjxoSTUN_Attribute_ICE_CONTROLLED>;
    case stmaICE_Controlling: return Make<TjxoSTUN_Attribute_ICE_CONTROLLING>;
    // Kinds without a case still get an object, so the reader can use its length to step over
    // them.
    default: return Make<TjxoSTUN_Attribute_None>;
  }
}

std::unique_ptr<TjxoSTUN_Attribute> jxoSTUN_CreateAttribute(TjxoStunMessageAttribute aKind) {
  return jxoSTUN_AttributeClass(aKind)();
}

// ---------------------------------------------------------------- list

TjxoSTUN_Attribute* TjxoSTUN_AttributeList::GetAttribute(TjxoStunMessageAttribute aKind) const {
  for (const auto& a : FItems)
    if (a->FAttributeType == aKind) return a.get();
  return nullptr;
}

// Takes ownership. The returned pointer stays valid when the list grows, because growth moves the
// owning pointers and not the attributes; the message's Read relies on this.
TjxoSTUN_Attribute* TjxoSTUN_AttributeList::Add(std::unique_ptr<TjxoSTUN_Attribute> aAttribute) {
  FItems.push_back(std::move(aAttribute));
  return FItems.back().get();
}

TBytes TjxoSTUN_AttributeList::Write(std::span<const uint8_t> aTransactionId) const {
  TBytes out;
  // List order is wire order, and an integrity attribute covers what precedes it, so reordering
  // the list after signing would break the check.
  for (const auto& a : FItems) jxoSTUN_AddBytes(out, a->Write(aTransactionId));
  return out;
}

// ---------------------------------------------------------------- message

TBytes TjxoSTUN_Message::EncodeBytes() const {
  TBytes out = FHeader.Write();
  jxoSTUN_AddBytes(out, FAttributes.Write(FHeader.FTransactionId));
  return out;
}

// Counts the attributes with their headers and padding, but not the 20-byte message header. A
// single 5-byte value gives 4 + 8 = 12.
void TjxoSTUN_Message::UpdateLength() {
  size_t len = 0;
  for (size_t i = 0; i < FAttributes.Count(); ++i) len += 4 + FAttributes[i]->PaddedValueLength(FHeader.FTransactionId);
  FHeader.FMessageLength = uint16_t(len);
}

// Appends MESSAGE-INTEGRITY and, on request, its SHA-256 form. Attributes that should be protected
// must be in the list before this runs.
void TjxoSTUN_Message::AddIntegrity() {
  std::string keyText;
  if (FCredentials == stauShortTermCredential) {
    if (OnICERequestMessageIntegrityPassword) OnICERequestMessageIntegrityPassword(this, this, keyText);
  } else {
    keyText = FUsername + ":" + FRealm + ":" + FPassword;
    // Requests carry the credentials' names along with the MAC. They are added before it is
    // computed, so it covers them.
    if (FMessageType == stmtClientRequest) {
      FAttributes.Add<TjxoSTUN_Attribute_USERNAME>()->FUsername = FUsername;
      FAttributes.Add<TjxoSTUN_Attribute_REALM>()->FRealm = FRealm;
      FAttributes.Add<TjxoSTUN_Attribute_NONCE>()->FNonce = FNonce;
    }
  }
  // Reached with an empty text only on the short-term path, when the handler is not set or
  // supplies nothing; the long-term text has at least its two colons.
  if (keyText.empty()) throw jxo::plat::Exception("Unknown Credentials Key");
  UpdateLength();
  // Adds the 4-byte header and 20-byte HMAC-SHA1 of the attribute about to be appended. With 40
  // bytes of attributes the MAC is taken over a header that says 64, the same length
  // CheckIntegrity rebuilds.
  FHeader.FMessageLength = uint16_t(FHeader.FMessageLength + 24);
  const TBytes keyUtf8 = Utf8(keyText);
  // A short-term key is the password itself; a long-term key is the MD5 of user:realm:password.
  TBytes key = FCredentials == stauShortTermCredential ? keyUtf8 : jxoHashMD5(keyUtf8);
  auto mi = std::make_unique<TjxoSTUN_Attribute_MESSAGE_INTEGRITY>();
  mi->FPayLoad = jxoHMACSHA1(EncodeBytes(), key);
  mi->FKey = std::move(key);
  FAttributes.Add(std::move(mi));
  // While writing, the Valid state serves as a request to add this attribute, not as the result of
  // a check.
  if (FMessageIntegritySHA256 == stisMessageIntegrityValid) {
    UpdateLength();
    // 4 bytes of header plus a 32-byte HMAC. The SHA-1 attribute is already in the list, so this
    // MAC covers it too: 40 bytes of attributes have become 64, and the header says 100.
    FHeader.FMessageLength = uint16_t(FHeader.FMessageLength + 36);
    auto sha = std::make_unique<TjxoSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>();
    sha->FPayLoad = jxoHMACSHA256(EncodeBytes(), keyUtf8);
    sha->FKey = keyUtf8;
    FAttributes.Add(std::move(sha));
  }
}

// Must come after every other attribute, since the reader takes the CRC over everything except the
// last 8 bytes.
void TjxoSTUN_Message::AddFingerprint() {
  UpdateLength();
  // The CRC has to see the final length, including these 8 bytes (4 header, 4 value): 64 bytes of
  // attributes are hashed with a length of 72.
  FHeader.FMessageLength = uint16_t(FHeader.FMessageLength + 8);
  const uint32_t crc = jxoSTUN_CRC32(EncodeBytes()) ^ kjxoSTUN_FingerprintXor;
  FAttributes.Add<TjxoSTUN_Attribute_FINGERPRINT>()->FFingerprint = crc;
}

// Signs as the credential and state fields ask, then encodes: integrity first, fingerprint after
// it. The attributes added here stay in the list, so a second call would append them again; write
// a message once.
TBytes TjxoSTUN_Message::Write() {
  if (FCredentials == stauShortTermCredential || FCredentials == stauLongTermCredential) {
    AddIntegrity();
  } else if (FFingerprint != stfsFingerprintValid && FMessageIntegrity == stisMessageIntegrityValid) {
    // Uses the long-term key and the same length step as AddIntegrity, but does not add USERNAME,
    // REALM or NONCE.
    UpdateLength();
    FHeader.FMessageLength = uint16_t(FHeader.FMessageLength + 24);
    TBytes key = jxoHashMD5(Utf8(FUsername + ":" + FRealm + ":" + FPassword));
    auto mi = std::make_unique<TjxoSTUN_Attribute_MESSAGE_INTEGRITY>();
    mi->FPayLoad = jxoHMACSHA1(EncodeBytes(), key);
    mi->FKey = std::move(key);
    FAttributes.Add(std::move(mi));
  }
  if (FFingerprint == stfsFingerprintValid) AddFingerprint();
  // Replaces the lengths set in advance for signing with the sum over the finished list.
  UpdateLength();
  return EncodeBytes();
}

// Fills the header and attribute list and sets the check states. A truncated header or attribute
// throws, possibly after some attributes have been added. The event handlers that supply keys must
// be set before the call.
void TjxoSTUN_Message::Read(std::span<const uint8_t> b) {
  FHeader.Read(b);
  const TBytes txid = FHeader.FTransactionId;
  bool ice = false;
  const TjxoSTUN_Attribute* mi = nullptr;
  const TjxoSTUN_Attribute* sha = nullptr;
  size_t pos = 20;
  while (pos < b.size()) {
    auto attr = jxoSTUN_CreateAttribute(jxoSTUN_CodeToAttribute(jxoSTUN_ReadWord(b, pos)));
    attr->Read(b, pos, txid);
    const TjxoStunMessageAttribute kind = attr->FAttributeType;
    // Attributes of no known kind are dropped; their Read has already moved pos past them.
    if (kind == stmaMapped_None) continue;
    if (kind == stmaICE_Controlled || kind == stmaICE_Controlling) ice = true;
    // What follows MESSAGE-INTEGRITY is not covered by its MAC, so it is not kept. FINGERPRINT and
    // the SHA-256 form are the exceptions, as they belong after it. A second MESSAGE-INTEGRITY is
    // dropped here as well.
    if (mi != nullptr && kind != stmaFingerprint && kind != stmaMesssage_Integrity_SHA256) continue;
    if (kind == stmaFingerprint) {
      const uint32_t value = static_cast<TjxoSTUN_Attribute_FINGERPRINT*>(attr.get())->FFingerprint;
      // Expects FINGERPRINT to be the last 8 bytes of the datagram; with anything behind it the
      // CRC covers the wrong range and the state becomes invalid.
      const uint32_t crc = jxoSTUN_CRC32(b.first(b.size() - 8)) ^ kjxoSTUN_FingerprintXor;
      FFingerprint = crc == value ? stfsFingerprintValid : stfsFingerprintInvalid;
    }
    TjxoSTUN_Attribute* kept = FAttributes.Add(std::move(attr));
    if (kind == stmaMesssage_Integrity && mi == nullptr) mi = kept;
    if (kind == stmaMesssage_Integrity_SHA256) sha = kept;
  }
  // Done after the loop because the check needs the USERNAME, REALM and NONCE attributes and the
  // ICE flag, which are complete only now.
  if (mi != nullptr) CheckIntegrity(b, *mi, ice);
  if (sha != nullptr) CheckIntegrity(b, *sha, ice);
}

// Finds the key, recomputes the MAC and records the outcome in FMessageIntegrity. The key comes
// from the ICE password handler for messages with an ICE role attribute, otherwise from the key
// handler if set, otherwise from a password handler.
void TjxoSTUN_Message::CheckIntegrity(std::span<const uint8_t> b, const TjxoSTUN_Attribute& aAttribute,
                                      bool aICERequest) {
  // Starts from invalid, so the early return further down needs no state of its own.
  // InvalidRequest is kept apart for messages lacking the attributes needed to look up a password.
  FMessageIntegrity = stisMessageIntegrityInvalid;
  const bool sha256 = aAttribute.FAttributeType == stmaMesssage_Integrity_SHA256;
  TBytes key;
  if (aICERequest) {
    auto* user = FAttributes.Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername);
    if (user == nullptr) {
      FMessageIntegrity = stisMessageIntegrityInvalidRequest;
      return;
    }
    std::string password;
    if (OnICEValidateMessageIntegrity) OnICEValidateMessageIntegrity(this, user->FUsername, password);
    key = Utf8(password);
  } else if (OnRequestMessageIntegrityKey) {
    // The handler gets the transaction id and supplies the finished key, which is used without
    // further hashing.
    OnRequestMessageIntegrityKey(this, FHeader.TransactionIdText(), key);
  } else if (!sha256) {
    auto* user = FAttributes.Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername);
    auto* realm = FAttributes.Get<TjxoSTUN_Attribute_REALM>(stmaRealm);
    auto* nonce = FAttributes.Get<TjxoSTUN_Attribute_NONCE>(stmaNonce);
    if (user == nullptr || realm == nullptr || nonce == nullptr) {
      FMessageIntegrity = stisMessageIntegrityInvalidRequest;
      return;
    }
    std::string password;
    if (OnRequestMessageIntegrityPassword)
      OnRequestMessageIntegrityPassword(this, user->FUsername, realm->FRealm, password);
    // Must build the same text as AddIntegrity does for long-term credentials, or the two sides
    // derive different keys.
    key = jxoHashMD5(Utf8(user->FUsername + ":" + realm->FRealm + ":" + password));
  } else {
    std::string password;
    if (OnRequestMessageIntegrityPassword) OnRequestMessageIntegrityPassword(this, "", "", password);
    key = Utf8(password);
  }
  // The MAC covers everything before the attribute, with a length field that
  // ends just after it. Taken from where the attribute really is, so a lying
  // header length can never make us hash past the datagram.
  const size_t valueLen = sha256 ? 32 : 20;
  const size_t attrStart = size_t(aAttribute.FOffset) - 4;
  // Rejects a value of the wrong size and any offset outside the attribute area, before the offset
  // is used to copy.
  if (aAttribute.FAttributeLength != valueLen || attrStart < 20 || attrStart > b.size()) return;
  TBytes input(b.begin(), b.begin() + attrStart);
  // For an SHA-1 attribute that starts at byte 60: 60 - 20 + 4 + 20 = 64. The copy then holds 0x00
  // 0x40 in bytes 2 and 3, so a FINGERPRINT added after signing does not disturb the MAC.
  const size_t len = attrStart - 20 + 4 + valueLen;
  input[2] = uint8_t(len >> 8);
  input[3] = uint8_t(len);
  const TBytes mac = sha256 ? jxoHMACSHA256(input, key) : jxoHMACSHA1(input, key);
  const auto* payload = sha256 ? &static_cast<const TjxoSTUN_Attribute_MESSAGE_INTEGRITY_SHA256&>(aAttribute).FPayLoad
                               : &static_cast<const TjxoSTUN_Attribute_MESSAGE_INTEGRITY&>(aAttribute).FPayLoad;
  if (mac == *payload) FMessageIntegrity = stisMessageIntegrityValid;
}
