/*
 * Holds one STUN datagram as a header and an owned list of attributes, and carries the settings
 * and results for signing and checking it. Each attribute kind turns its fields into value bytes
 * with EncodeValue and back with DecodeValue, while the attribute base class frames that value
 * with type, length and padding. The transaction id is handed down through these calls because
 * XOR-coded addresses can depend on it. A reader finds attributes by kind in the list, and a
 * writer adds them, fills their fields and lets the message encode everything. Length, integrity
 * and fingerprint depend on the bytes before them, so they must be settled in that order.
 */
#pragma once
// The STUN message object: header, attribute list with every attribute kind
// the system knows, MESSAGE-INTEGRITY (SHA-1 and SHA-256) and FINGERPRINT.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jxoP2P_STUN_Types.h"

class TjxoSTUN_Message;

class TjxoSTUN_Header {
 public:
  uint32_t FMagicCookie = kjxoSTUN_MagicCookie;
  // STUN packs class and method into one type word, with the class bits at positions 4 and 8. For
  // example 0x0101 is method 1 (Binding) with class 2 (success response).
  TjxoStunMessageClass FMessageType_Class = stmcRequest;
  // Counts the bytes after the 20-byte header, padding included, so one attribute with an 8-byte
  // value gives 4 + 8 = 12.
  uint16_t FMessageLength = 0;
  // A field of its own: assigning the class or method field does not change it.
  uint16_t FMessageType = 0;  // the raw type word as read
  TjxoStunMessageMethod FMessageType_Method = stmmUnknown;
  // Starts as twelve zero bytes, so a new message has no distinct id until one is filled in. Its
  // text form is then empty, and an id starting 41 42 00 gives just "AB".
  TBytes FTransactionId = TBytes(12, 0);

  // Raises "Invalid Header Format" for fewer than 20 bytes; the cookie is not checked.
  void Read(std::span<const uint8_t> aBytes);
  TBytes Write() const;
  // The id bytes up to the first zero byte, one character per byte.
  std::string TransactionIdText() const;
};

// The public data fields are shared by all kinds, while the value itself lives in the derived
// class. A new kind has to supply both conversions and pass its own type to the constructor.
class TjxoSTUN_Attribute {
 public:
  explicit TjxoSTUN_Attribute(TjxoStunMessageAttribute aKind) : FAttributeType(aKind) {}
  // Must stay virtual, because the list destroys derived attributes through base pointers.
  virtual ~TjxoSTUN_Attribute() = default;
  // Copying through a base reference would lose the derived fields, so attributes are passed by
  // pointer or moved as unique_ptr.
  TjxoSTUN_Attribute(const TjxoSTUN_Attribute&) = delete;
  TjxoSTUN_Attribute& operator=(const TjxoSTUN_Attribute&) = delete;

  // aTransactionId is that of the message the attribute is written in or read from.
  virtual TBytes EncodeValue(std::span<const uint8_t> aTransactionId) const = 0;
  // The spans are only borrowed, so an implementation copies whatever it keeps. The
  // PASSWORD_ALGORITHM and USERHASH kinds throw EjxoAbstractError from both conversions, so code
  // that walks mixed attributes has to expect an exception.
  virtual void DecodeValue(std::span<const uint8_t> aValue, std::span<const uint8_t> aTransactionId) = 0;
  uint16_t PaddedValueLength(std::span<const uint8_t> aTransactionId) const;
  // Reads one attribute at aPos and moves aPos past its padded value. An
  // attribute whose header or value runs past the datagram is refused.
  void Read(std::span<const uint8_t> aBytes, size_t& aPos, std::span<const uint8_t> aTransactionId);
  TBytes Write(std::span<const uint8_t> aTransactionId) const;

  std::string FAddress;
  // TjxoSTUN_Attribute_REQUESTED_ADDRESS_FAMILY and TjxoSTUN_Attribute_ADDRESS_ERROR_CODE declare
  // a one-byte FFamily of their own. Through a base pointer this field is reached instead of
  // theirs, so cast to the concrete class first.
  uint16_t FFamily = 0;  // 1 IPv4, 2 IPv6
  uint16_t FPort = 0;
  TjxoStunMessageAttribute FAttributeType;
  // STUN puts the unpadded size in the length field and pads to a multiple of 4 after it. A 5-byte
  // user name has length 5 but takes 4 + 8 = 12 bytes in the datagram.
  uint16_t FAttributeLength = 0;
  int32_t FOffset = 0;
};

using TjxoSTUN_AttributeClass = std::unique_ptr<TjxoSTUN_Attribute> (*)();
TjxoSTUN_AttributeClass jxoSTUN_AttributeClass(TjxoStunMessageAttribute aKind);
// The caller owns the result. Creation by kind is needed when reading, where the concrete class is
// known only from the type word.
std::unique_ptr<TjxoSTUN_Attribute> jxoSTUN_CreateAttribute(TjxoStunMessageAttribute aKind);

// Decoding discards the value and encoding yields none, so bytes received under this kind are not
// kept for writing back.
class TjxoSTUN_Attribute_None : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_None() : TjxoSTUN_Attribute(stmaMapped_None) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override { return {}; }
  void DecodeValue(std::span<const uint8_t>, std::span<const uint8_t>) override {}
};

class TjxoSTUN_Attribute_MAPPED_ADDRESS : public TjxoSTUN_Attribute {
 public:
  // The kind is a parameter so that other attributes with the same layout can reuse the coding and
  // differ only in their type.
  explicit TjxoSTUN_Attribute_MAPPED_ADDRESS(TjxoStunMessageAttribute aKind = stmaMapped_Address)
      : TjxoSTUN_Attribute(aKind) {}
  TBytes EncodeValue(std::span<const uint8_t> aTransactionId) const override;
  void DecodeValue(std::span<const uint8_t> aValue, std::span<const uint8_t> aTransactionId) override;
};

// The generated class adds nothing but a default constructor that fixes the kind. Base therefore
// needs a constructor that takes a kind, and both conversions are inherited.
#define JXO_STUN_DERIVED(Name, Base, Kind) \
  class Name : public Base {               \
   public:                                 \
    Name() : Base(Kind) {}                 \
  };
// As these derive from the MAPPED_ADDRESS class, Get with that class as T also works for them when
// given their own kind.
JXO_STUN_DERIVED(TjxoSTUN_Attribute_ALTERNATE_SERVER, TjxoSTUN_Attribute_MAPPED_ADDRESS, stmaAlternate_Server)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_RESPONSE_ORIGIN, TjxoSTUN_Attribute_MAPPED_ADDRESS, stmaResponse_Origin)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_OTHER_ADDRESS, TjxoSTUN_Attribute_MAPPED_ADDRESS, stmaOther_Address)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_SOURCE_ADDRESS, TjxoSTUN_Attribute_MAPPED_ADDRESS, stmaSource_Address)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_CHANGED_ADDRESS, TjxoSTUN_Attribute_MAPPED_ADDRESS, stmaChanged_Address)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_PASSWORD_ALGORITHMS, TjxoSTUN_Attribute_MAPPED_ADDRESS, stmaPassword_Algorithms)

class TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS : public TjxoSTUN_Attribute {
 public:
  // STUN hides the address from middleboxes that rewrite addresses by XORing it: the port with the
  // top half of the magic cookie, so 3478 (0x0D96) becomes 0x0D96 ^ 0x2112 = 0x2C84. An IPv4
  // address uses the cookie alone, an IPv6 address the cookie followed by the transaction id.
  explicit TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS(TjxoStunMessageAttribute aKind = stmaXOR_Mapped_Address)
      : TjxoSTUN_Attribute(aKind) {}
  TBytes EncodeValue(std::span<const uint8_t> aTransactionId) const override;
  void DecodeValue(std::span<const uint8_t> aValue, std::span<const uint8_t> aTransactionId) override;
  // Matters for IPv6, where a different id yields a different address.
  TBytes FTransactionId;  // when set, used in place of the message's
};
JXO_STUN_DERIVED(TjxoSTUN_Attribute_XOR_PEER_ADDRESS, TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS, stmaXOR_Peer_Address)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_XOR_RELAYED_ADDRESS, TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS,
                 stmaXOR_Relayed_Address)

#define JXO_STUN_TEXT(Name, Field, Kind)                                                             \
  class Name : public TjxoSTUN_Attribute {                                                           \
   public:                                                                                           \
    Name() : TjxoSTUN_Attribute(Kind) {}                                                             \
    TBytes EncodeValue(std::span<const uint8_t>) const override { return TBytes(Field.begin(), Field.end()); } \
    void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override {                \
      Field.assign(v.begin(), v.end());                                                              \
    }                                                                                                \
    std::string Field;                                                                               \
  };
JXO_STUN_TEXT(TjxoSTUN_Attribute_USERNAME, FUsername, stmaUsername)
JXO_STUN_TEXT(TjxoSTUN_Attribute_REALM, FRealm, stmaRealm)
JXO_STUN_TEXT(TjxoSTUN_Attribute_NONCE, FNonce, stmaNonce)
JXO_STUN_TEXT(TjxoSTUN_Attribute_SOFTWARE, FSoftware, stmaSoftware)
JXO_STUN_TEXT(TjxoSTUN_Attribute_ALTERNATE_DOMAIN, FDomain, stmaAlternate_Domain)

class TjxoSTUN_Attribute_MESSAGE_INTEGRITY : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_MESSAGE_INTEGRITY() : TjxoSTUN_Attribute(stmaMesssage_Integrity) {}
  // Returns the stored digest without computing it, so the digest has to be placed in FPayLoad
  // before the final encoding.
  TBytes EncodeValue(std::span<const uint8_t>) const override { return FPayLoad; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override { FPayLoad.assign(v.begin(), v.end()); }
  // Used for the digest only; EncodeValue does not put it into the datagram.
  TBytes FKey;
  // The size of a SHA-1 digest. The zeros hold the place, so the attribute already takes its full
  // 24 bytes while the digest is still unknown. Decoding replaces them with a value of whatever
  // length arrived, so 20 bytes cannot be assumed after reading.
  TBytes FPayLoad = TBytes(20, 0);
};

class TjxoSTUN_Attribute_MESSAGE_INTEGRITY_SHA256 : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_MESSAGE_INTEGRITY_SHA256() : TjxoSTUN_Attribute(stmaMesssage_Integrity_SHA256) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override { return FPayLoad; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override { FPayLoad.assign(v.begin(), v.end()); }
  TBytes FKey;
  // The size of a SHA-256 digest, making 36 bytes with the attribute header. As with SHA-1, a
  // decoded value keeps its received length.
  TBytes FPayLoad = TBytes(32, 0);
};

// STUN requires this attribute to come last, since its checksum covers all that precedes it. It
// takes 8 bytes: a 4-byte header and a 32-bit value.
class TjxoSTUN_Attribute_FINGERPRINT : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_FINGERPRINT() : TjxoSTUN_Attribute(stmaFingerprint) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  uint32_t FFingerprint = 0;
};

class TjxoSTUN_Attribute_ERROR_CODE : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_ERROR_CODE() : TjxoSTUN_Attribute(stmaError_Code) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  // A reason that ends in NUL bytes (some servers send such) is read without them.
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  // STUN sends the hundreds digit and the remainder as separate bytes: 438 travels as 4 and 38,
  // giving 00 00 04 26 before the reason text.
  uint16_t FCode = 0;
  std::string FReason;
};

class TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES() : TjxoSTUN_Attribute(stmaUnknown_Attributes) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  // Each type takes two bytes in STUN, so three entries make a 6-byte value that is padded to 8.
  TjxoStunMessageAttributes FUnknownAttributes;
};

// These kinds have no fields: they write a zero-length value and ignore any received one. What a
// reader can learn is whether the attribute is present.
#define JXO_STUN_EMPTY(Name, Kind)                                                      \
  class Name : public TjxoSTUN_Attribute {                                              \
   public:                                                                              \
    Name() : TjxoSTUN_Attribute(Kind) {}                                                \
    TBytes EncodeValue(std::span<const uint8_t>) const override { return {}; }          \
    void DecodeValue(std::span<const uint8_t>, std::span<const uint8_t>) override {}    \
  };
JXO_STUN_EMPTY(TjxoSTUN_Attribute_CHANGE_REQUEST, stmaChange_Request)
JXO_STUN_EMPTY(TjxoSTUN_Attribute_RESPONSE_PORT, stmaResponse_Port)
JXO_STUN_EMPTY(TjxoSTUN_Attribute_PADDING, stmaPadding)
JXO_STUN_EMPTY(TjxoSTUN_Attribute_CACHE_TIMEOUT, stmaCache_Timeout)
JXO_STUN_EMPTY(TjxoSTUN_Attribute_DONT_FRAGMENT, stmaDont_Fragment)
JXO_STUN_EMPTY(TjxoSTUN_Attribute_USE_CANDIDATE, stmaUse_Candidate)

#define JXO_STUN_ABSTRACT(Name, Kind)                                                                   \
  class Name : public TjxoSTUN_Attribute {                                                              \
   public:                                                                                              \
    Name() : TjxoSTUN_Attribute(Kind) {}                                                                \
    TBytes EncodeValue(std::span<const uint8_t>) const override { throw EjxoAbstractError(); }          \
    void DecodeValue(std::span<const uint8_t>, std::span<const uint8_t>) override { throw EjxoAbstractError(); } \
  };
JXO_STUN_ABSTRACT(TjxoSTUN_Attribute_PASSWORD_ALGORITHM, stmaPassword_Algorithm)
JXO_STUN_ABSTRACT(TjxoSTUN_Attribute_USERHASH, stmaUserhash)

class TjxoSTUN_Attribute_CHANNEL_NUMBER : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_CHANNEL_NUMBER() : TjxoSTUN_Attribute(stmaChannel_Number) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  // TURN follows the number with two reserved bytes, so channel 0x4001 is the value 40 01 00 00.
  uint16_t FChannel = 0;
};

class TjxoSTUN_Attribute_LIFETIME : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_LIFETIME() : TjxoSTUN_Attribute(stmaLifetime) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  // In TURN a refresh with 0 ends the allocation, so zero is a meaningful value and not a sign of
  // "unset".
  uint32_t FLifetime = 0;  // seconds
};

class TjxoSTUN_Attribute_PRIORITY : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_PRIORITY() : TjxoSTUN_Attribute(stmaPriority) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  // ICE prefers the larger number, so keep comparisons unsigned.
  uint32_t FPriority = 0;
};

class TjxoSTUN_Attribute_DATA : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_DATA() : TjxoSTUN_Attribute(stmaData) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override { return FData; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override { FData.assign(v.begin(), v.end()); }
  // Raw payload, copied byte for byte in both directions; it may be empty or contain zero bytes.
  TBytes FData;
};

class TjxoSTUN_Attribute_REQUESTED_ADDRESS_FAMILY : public TjxoSTUN_Attribute {
 public:
  explicit TjxoSTUN_Attribute_REQUESTED_ADDRESS_FAMILY(
      TjxoStunMessageAttribute aKind = stmaRequested_Address_Family)
      : TjxoSTUN_Attribute(aKind) {}
  // The family sits in the first byte and three reserved zeros fill the word, so IPv6 is 02 00 00
  // 00.
  TBytes EncodeValue(std::span<const uint8_t>) const override { return {FFamily, 0, 0, 0}; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override {
    // An empty value leaves the family as it was, which is IPv4 in a new object. Bytes after the
    // first are ignored.
    if (!v.empty()) FFamily = v[0];
  }
  uint8_t FFamily = 1;  // this kind's own family byte (hides the address family)
};
JXO_STUN_DERIVED(TjxoSTUN_Attribute_ADDITIONAL_ADDRESS_FAMILY, TjxoSTUN_Attribute_REQUESTED_ADDRESS_FAMILY,
                 stmaAdditional_Address_Family)

class TjxoSTUN_Attribute_REQUESTED_TRANSPORT : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_REQUESTED_TRANSPORT() : TjxoSTUN_Attribute(stmaRequested_Transport) {}
  // The protocol number and three reserved zeros: UDP gives 11 00 00 00.
  TBytes EncodeValue(std::span<const uint8_t>) const override { return {FProtocol, 0, 0, 0}; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override {
    // An empty value keeps the current protocol, so a new object still says UDP.
    if (!v.empty()) FProtocol = v[0];
  }
  uint8_t FProtocol = 17;  // UDP
};

class TjxoSTUN_Attribute_EVEN_PORT : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_EVEN_PORT() : TjxoSTUN_Attribute(stmaEven_Port) {}
  // The flag is the top bit of a single byte. The cast is required because the conditional yields
  // an int, which braces would refuse to narrow.
  TBytes EncodeValue(std::span<const uint8_t>) const override { return {uint8_t(FEven ? 0x80 : 0)}; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override {
    // Only the top bit counts: 0x81 reads as true and 0x7F as false. Unlike the family and
    // transport kinds, an empty value resets the field, here to false.
    FEven = !v.empty() && (v[0] & 0x80);
  }
  bool FEven = false;
};

class TjxoSTUN_Attribute_RESERVATION_TOKEN : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_RESERVATION_TOKEN() : TjxoSTUN_Attribute(stmaReservation_Token) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override { return FToken; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override { FToken.assign(v.begin(), v.end()); }
  // TURN tokens are 8 bytes long, but decoding keeps whatever length arrived.
  TBytes FToken = TBytes(8, 0);
};

class TjxoSTUN_Attribute_ADDRESS_ERROR_CODE : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_ADDRESS_ERROR_CODE() : TjxoSTUN_Attribute(stmaAddress_Error_Code) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  // Split like ERROR_CODE, with the family in the first byte: 440 for IPv6 starts 02 00 04 28.
  uint16_t FCode = 0;
  uint8_t FFamily = 1;
  std::string FReason;
};

class TjxoSTUN_Attribute_ICMP : public TjxoSTUN_Attribute {
 public:
  TjxoSTUN_Attribute_ICMP() : TjxoSTUN_Attribute(stmaICMP) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override;
  // Raises "Invalid Attribute: ICMP Format" when the reserved bytes are not zero.
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override;
  uint32_t FErrorData = 0;
  // TURN gives the code 9 bits and the type 7, hence the wider field here.
  uint16_t FICMPCode = 0;
  uint8_t FICMPType = 0;
};

class TjxoSTUN_Attribute_ICE_CONTROL_BASE : public TjxoSTUN_Attribute {
 public:
  explicit TjxoSTUN_Attribute_ICE_CONTROL_BASE(TjxoStunMessageAttribute aKind) : TjxoSTUN_Attribute(aKind) {}
  TBytes EncodeValue(std::span<const uint8_t>) const override { return FTieBreaker; }
  void DecodeValue(std::span<const uint8_t> v, std::span<const uint8_t>) override {
    FTieBreaker.assign(v.begin(), v.end());
  }
  // A 64-bit number in network byte order. Comparing the bytes from the first on gives the same
  // result as comparing the numbers, provided both sides have 8 bytes.
  TBytes FTieBreaker = TBytes(8, 0);
};
// The role is expressed by the attribute kind alone, so the shared base class can be used as T for
// either one.
JXO_STUN_DERIVED(TjxoSTUN_Attribute_ICE_CONTROLLED, TjxoSTUN_Attribute_ICE_CONTROL_BASE, stmaICE_Controlled)
JXO_STUN_DERIVED(TjxoSTUN_Attribute_ICE_CONTROLLING, TjxoSTUN_Attribute_ICE_CONTROL_BASE, stmaICE_Controlling)

#undef JXO_STUN_DERIVED
#undef JXO_STUN_TEXT
#undef JXO_STUN_EMPTY
#undef JXO_STUN_ABSTRACT

// Owns its attributes.
class TjxoSTUN_AttributeList {
 public:
  // The first attribute of that kind in list order, or null.
  TjxoSTUN_Attribute* GetAttribute(TjxoStunMessageAttribute aKind) const;
  template <class T>
  T* Get(TjxoStunMessageAttribute aKind) const {
    // Null means either that no such kind is present or that the first one found is of another
    // class; later duplicates are not tried.
    return dynamic_cast<T*>(GetAttribute(aKind));
  }
  // The list takes ownership. The returned pointer is for filling in fields and must not be
  // deleted or kept beyond the list.
  TjxoSTUN_Attribute* Add(std::unique_ptr<TjxoSTUN_Attribute> aAttribute);
  template <class T>
  T* Add() {
    // The cast is unchecked and relies on the other Add returning the very object it was given.
    return static_cast<T*>(Add(std::make_unique<T>()));
  }
  size_t Count() const { return FItems.size(); }
  // There is no range check, so i must be below Count().
  TjxoSTUN_Attribute* operator[](size_t i) const { return FItems[i].get(); }
  TBytes Write(std::span<const uint8_t> aTransactionId) const;

 private:
  // The attributes are separate heap objects, so pointers to them survive when the vector grows.
  std::vector<std::unique_ptr<TjxoSTUN_Attribute>> FItems;
};

class TjxoSTUN_Message {
 public:
  TjxoSTUN_Message() = default;
  virtual ~TjxoSTUN_Message() = default;
  TjxoSTUN_Message(const TjxoSTUN_Message&) = delete;
  TjxoSTUN_Message& operator=(const TjxoSTUN_Message&) = delete;

  // The accessors return references into the message, which must not outlive it.
  TjxoSTUN_Header& Header() { return FHeader; }
  const TjxoSTUN_Header& Header() const { return FHeader; }
  TjxoSTUN_AttributeList& Attributes() { return FAttributes; }
  const TjxoSTUN_AttributeList& Attributes() const { return FAttributes; }

  // Reads a datagram; afterwards the header, the attributes and the check
  // verdicts in FFingerprint and FMessageIntegrity are set.
  void Read(std::span<const uint8_t> aBytes);
  // The datagram, with the integrity attributes and FINGERPRINT that the
  // fields ask for; raises "Unknown Credentials Key" for an empty key.
  TBytes Write();
  // Header (current length field) and attributes, adding nothing.
  virtual TBytes EncodeBytes() const;
  // Sets the length field to what the attributes now need.
  void UpdateLength();

  // The state fields work in both directions: before Write they say what to add, after Read they
  // hold the verdict. Set them again before writing with an object that has been used for reading.
  TjxoStunFingerprintState FFingerprint = stfsNone;
  // With STUN short-term credentials the key is the password itself; with long-term ones it is a
  // hash over user name, realm and password.
  TjxoStunCredentials FCredentials = stauNone;
  TjxoStunMessageIntegrityState FMessageIntegrity = stisNone;
  // Kept apart from the SHA-1 state because one message can carry both attributes.
  TjxoStunMessageIntegrityState FMessageIntegritySHA256 = stisNone;
  TjxoStunMessageType FMessageType = stmtUnknown;
  std::string FNonce, FPassword, FRealm, FUsername;

  // Handlers answer through the reference parameter. An empty std::function throws when called, so
  // test it before each call; Sender is lent, not handed over.
  std::function<void(TjxoSTUN_Message* Sender, const std::string& aTransactionId, TBytes& aKey)>
      OnRequestMessageIntegrityKey;
  std::function<void(TjxoSTUN_Message* Sender, const std::string& aUsername, const std::string& aRealm,
                     std::string& aPassword)>
      OnRequestMessageIntegrityPassword;
  // There is no realm here, because ICE checks use short-term credentials.
  std::function<void(TjxoSTUN_Message* Sender, const std::string& aUsername, std::string& aPassword)>
      OnICEValidateMessageIntegrity;
  std::function<void(TjxoSTUN_Message* Sender, TjxoSTUN_Message* aMessage, std::string& aPassword)>
      OnICERequestMessageIntegrityPassword;

 private:
  // Has to run before AddFingerprint, whose checksum covers the integrity attribute too. The STUN
  // digest is taken with a length field that already counts its own attribute: 12 bytes of
  // attributes become 12 + 24 = 36 for SHA-1.
  void AddIntegrity();
  // Its 8 bytes must be in the length field before the checksum is taken: 36 becomes 44.
  void AddFingerprint();
  // STUN hashes just the bytes before the integrity attribute, with the length adjusted to end at
  // that attribute. A datagram of length 44 that ends in a FINGERPRINT is thus checked as if its
  // length were 36.
  void CheckIntegrity(std::span<const uint8_t> aBytes, const TjxoSTUN_Attribute& aAttribute, bool aICERequest);

  TjxoSTUN_Header FHeader;
  // Changing the list does not alter the header's length field. Call UpdateLength before
  // EncodeBytes, which writes that field as it stands.
  TjxoSTUN_AttributeList FAttributes;
};
