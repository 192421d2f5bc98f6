/*
 * Exercises the STUN message encoder and decoder, using the RFC 5769 vectors and messages built
 * here. A test fills in a message's header, attributes and credentials, calls Write, and then
 * reads the bytes into a second message whose handlers supply the password or key. Handlers must
 * be set before Read or Write, since integrity is computed during those calls. The outcome is left
 * in the message's integrity and fingerprint states, whereas malformed structure is reported by an
 * exception. Small helpers convert hex and append raw attributes to encoded messages.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "jxoP2P_Helpers.h"
#include "jxoP2P_STUN_Message.h"

namespace {

// Takes two digits per byte, so "2112" gives 0x21 and 0x12. A leftover single digit at the end is
// dropped.
TBytes FromHex(const std::string& h) {
  TBytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The single-line hex forms of the RFC 5769 vectors, by section ("2.1" ...).
std::map<std::string, TBytes> Vectors() {
  // If the file cannot be opened the map stays empty, and the size check in the first test that
  // uses it stops there.
  std::ifstream f(std::string(JXO_TEST_DATA_DIR) + "/rfc5769.txt");
  std::map<std::string, TBytes> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("2.", 0) != 0) continue;
    auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    // The first three characters are the key and everything after " : " is hex, so the colon must
    // have a space on both sides. A second line for the same section would replace the first.
    out[line.substr(0, 3)] = FromHex(line.substr(colon + 3));
  }
  return out;
}

const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Eighteen bytes of UTF-8, so a USERNAME holding it needs two bytes of padding to reach a multiple
// of four.
const std::string kUser24 = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

TBytes Utf8(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Hooks a message up the way the clients and the ICE agent do.
void HookPasswords(TjxoSTUN_Message& m, const std::string& shortTerm, const std::string& longTerm) {
  // The passwords are captured by value, so the handlers stay valid after this function returns.
  // Both are installed because the message decides which kind of credential it asks for.
  m.OnICEValidateMessageIntegrity = [shortTerm](TjxoSTUN_Message*, const std::string&, std::string& pw) {
    pw = shortTerm;
  };
  m.OnRequestMessageIntegrityPassword = [longTerm](TjxoSTUN_Message*, const std::string&, const std::string&,
                                                   std::string& pw) { pw = longTerm; };
}

TEST(STUNMessage, RFC5769VectorsDecodeAndVerify) {
  auto v = Vectors();
  ASSERT_EQ(v.size(), 4u);
  struct Case {
    const char* name;
    bool useKeyHandler;
    const char* password;
    TjxoStunFingerprintState fp;
    const char* address;
  } cases[] = {
      {"2.1", false, "VOgYmcXo6WrTqBz/QlBxDz", stfsFingerprintValid, nullptr},
      {"2.2", true, "VOgYmcXo6WrTqBz/QlBxDz", stfsFingerprintValid, "192.0.2.1"},
      {"2.3", true, "VOgYmcXo6WrTqBz/QlBxDz", stfsFingerprintValid, "2001:db8:1234:5678:11:2233:4455:6677"},
      {"2.4", false, "TheMatrIX", stfsNone, nullptr},
  };
  for (const auto& c : cases) {
    // The wrong-password pass shows that the valid state really depends on the key. The
    // fingerprint is expected to be the same in both passes, as it uses no key.
    for (bool rightPassword : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (rightPassword ? " right" : " wrong"));
      const std::string pw = rightPassword ? c.password : std::string(c.password) + "x";
      TjxoSTUN_Message m;
      // This handler supplies the key bytes themselves, whereas HookPasswords supplies passwords
      // from which the message derives its key. pw is captured by reference, which works because
      // it is declared before m and outlives it.
      if (c.useKeyHandler)
        m.OnRequestMessageIntegrityKey = [&](TjxoSTUN_Message*, const std::string&, TBytes& key) { key = Utf8(pw); };
      else
        HookPasswords(m, pw, pw);
      m.Read(v[c.name]);
      EXPECT_EQ(m.FFingerprint, c.fp);
      EXPECT_EQ(m.FMessageIntegrity, rightPassword ? stisMessageIntegrityValid : stisMessageIntegrityInvalid);
      if (c.address) {
        auto* x = m.Attributes().Get<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>(stmaXOR_Mapped_Address);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->FAddress, c.address);
        EXPECT_EQ(x->FPort, 32853);
        EXPECT_EQ(m.Attributes().Get<TjxoSTUN_Attribute_SOFTWARE>(stmaSoftware)->FSoftware, "test vector");
        EXPECT_EQ(m.Header().FMessageType_Class, stmcResponseSuccess);
      }
    }
  }
  TjxoSTUN_Message r;
  HookPasswords(r, kShortTermPassword, "");
  r.Read(v["2.1"]);
  EXPECT_EQ(r.Attributes().Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername)->FUsername, "evtj:h6vY");
  EXPECT_EQ(r.Attributes().Get<TjxoSTUN_Attribute_PRIORITY>(stmaPriority)->FPriority, 0x6e0001ffu);
  EXPECT_EQ(r.Header().FMessageType_Method, stmmBinding);
  // A flipped MAC byte is caught, and so is a flipped byte under the fingerprint.
  TBytes bad = v["2.1"];
  // The last 8 bytes are the fingerprint attribute, and the 20-byte MAC ends just before it, so
  // size - 10 is the MAC's second-to-last byte. The fingerprint's CRC covers that byte too, which
  // is why both states turn invalid.
  bad[bad.size() - 10] ^= 1;
  TjxoSTUN_Message b;
  HookPasswords(b, kShortTermPassword, "");
  b.Read(bad);
  EXPECT_EQ(b.FMessageIntegrity, stisMessageIntegrityInvalid);
  EXPECT_EQ(b.FFingerprint, stfsFingerprintInvalid);
}

TEST(STUNMessage, EncoderReproducesVectorsWherePaddingAllows) {
  auto v = Vectors();
  // 2.4 pads with zero bytes and carries no fingerprint: byte for byte.
  TjxoSTUN_Message m;
  m.Header().FMessageType_Class = stmcRequest;
  m.Header().FMessageType_Method = stmmBinding;
  m.Header().FTransactionId = FromHex("78ad3433c6ad72c029da412e");
  // Attributes are written in the order they are added, so username, nonce and realm must follow
  // the vector's order to match byte for byte.
  m.Attributes().Add<TjxoSTUN_Attribute_USERNAME>()->FUsername = kUser24;
  m.Attributes().Add<TjxoSTUN_Attribute_NONCE>()->FNonce = "f//499k954d6OL34oL9FSTvy64sA";
  m.Attributes().Add<TjxoSTUN_Attribute_REALM>()->FRealm = "example.org";
  // These fields feed the key derivation and are separate from the attributes of the same content
  // added above.
  m.FUsername = kUser24;
  m.FRealm = "example.org";
  m.FPassword = "TheMatrIX";
  // On a message about to be written, the valid state is a request to add the integrity attribute.
  m.FMessageIntegrity = stisMessageIntegrityValid;
  EXPECT_EQ(ToHex(m.Write()), ToHex(v["2.4"]));
  // 2.2 / 2.3 pad SOFTWARE with spaces; their XOR-MAPPED-ADDRESS attributes match exactly.
  const TBytes tx = FromHex("b7e7a701bc34d686fa87dfae");
  TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS a4, a6;
  a4.FFamily = 1;
  a4.FAddress = "192.0.2.1";
  a4.FPort = 32853;
  // The port and address are XORed with the magic cookie 0x2112a442. Port 32853 is 0x8055, and
  // 0x8055 ^ 0x2112 = 0xa147; the address gives 0xc0000201 ^ 0x2112a442 = 0xe112a643.
  EXPECT_EQ(ToHex(a4.Write(tx)), "002000080001a147e112a643");
  a6.FFamily = 2;
  a6.FAddress = "2001:db8:1234:5678:11:2233:4455:6677";
  a6.FPort = 32853;
  // For IPv6 the first four bytes are XORed with the cookie and the other twelve with the
  // transaction id: 0x20010db8 ^ 0x2112a442 = 0x0113a9fa, then 0x1234 ^ 0xb7e7 = 0xa5d3, and so
  // on.
  EXPECT_EQ(ToHex(a6.Write(tx)), "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9");
  // Decoding the IPv6 form with a given own transaction id round-trips, "::1" included.
  for (const char* addr : {"2001:db8::1", "::1"}) {
    TjxoSTUN_Attribute_XOR_PEER_ADDRESS w, r;
    w.FFamily = 2;
    w.FAddress = addr;
    w.FPort = 9;
    // Write is given an empty id and Read a different one, so the address survives only if the
    // attribute's own id takes precedence over the argument.
    w.FTransactionId = TBytes(12, 0x5a);
    TBytes bytes = w.Write({});
    size_t pos = 0;
    r.FTransactionId = TBytes(12, 0x5a);
    r.Read(bytes, pos, tx);
    EXPECT_EQ(r.FAddress, addr);
    EXPECT_EQ(r.FPort, 9);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(STUNMessage, FingerprintedBindingRequest) {
  TjxoSTUN_Message m;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.Header().FMessageType_Method = stmmBinding;
  m.FFingerprint = stfsFingerprintValid;
  TBytes out = m.Write();
  // 20 header bytes plus one fingerprint attribute of 4 + 4 bytes. The length field therefore
  // holds 8, and the CRC value starts at offset 24.
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(jxoSTUN_ReadWord(out, 2), 8);
  EXPECT_EQ(jxoSTUN_ReadCardinal(out, 24), jxoSTUN_CRC32(std::span(out).first(20)) ^ 0x5354554Eu);
  // The standard check value of CRC-32, which ties the routine to the common polynomial and bit
  // order independently of any STUN message.
  EXPECT_EQ(jxoSTUN_CRC32(Utf8("123456789")), 0xCBF43926u);
  TjxoSTUN_Message r;
  r.Read(out);
  EXPECT_EQ(r.FFingerprint, stfsFingerprintValid);
  EXPECT_EQ(r.FMessageIntegrity, stisNone);
}

TEST(STUNMessage, LongTermRequestOrderKeyAndLength) {
  TjxoSTUN_Message m;
  m.FMessageType = stmtClientRequest;
  m.Header().FMessageType_Method = stmmAllocate;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.Attributes().Add<TjxoSTUN_Attribute_SOFTWARE>()->FSoftware = "x";
  m.FCredentials = stauLongTermCredential;
  m.FUsername = "u";
  m.FRealm = "r";
  m.FNonce = "n0";
  m.FPassword = "p";
  m.FFingerprint = stfsFingerprintValid;
  TBytes out = m.Write();
  auto& a = m.Attributes();
  // Only SOFTWARE was added by hand. Write appends the other five, and their order matters because
  // the MAC covers what precedes it and the fingerprint must come last.
  ASSERT_EQ(a.Count(), 6u);
  const TjxoStunMessageAttribute order[] = {stmaSoftware, stmaUsername, stmaRealm,
                                            stmaNonce,    stmaMesssage_Integrity, stmaFingerprint};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(a[i]->FAttributeType, order[i]) << i;
  // Independent check: MAC over everything before MI with the length field
  // covering MI but not FINGERPRINT, keyed by MD5("u:r:p").
  const size_t miStart = out.size() - 8 - 24;
  TBytes input(out.begin(), out.begin() + miStart);
  input[2] = 0;
  // Four attributes of 8 bytes follow the 20-byte header, so miStart is 52 and the length becomes
  // 52 - 20 + 24 = 56. It fits in one byte, which is why the high byte is simply zero.
  input[3] = uint8_t(miStart - 20 + 24);
  EXPECT_EQ(jxoHMACSHA1(input, jxoHashMD5(Utf8("u:r:p"))), TBytes(out.begin() + miStart + 4, out.begin() + miStart + 24));
  TjxoSTUN_Message r;
  // The short-term password is left empty, so the check passes only if the reader asks for the
  // long-term one.
  HookPasswords(r, "", "p");
  r.Read(out);
  EXPECT_EQ(r.FMessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(r.FFingerprint, stfsFingerprintValid);
}

TEST(STUNMessage, SHA256IntegrityRoundTrip) {
  TjxoSTUN_Message m;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.Header().FMessageType_Method = stmmBinding;
  m.FCredentials = stauShortTermCredential;
  // Selects the SHA-256 attribute for writing. On reading, its result appears in
  // FMessageIntegrity, the same field that reports the SHA-1 form.
  m.FMessageIntegritySHA256 = stisMessageIntegrityValid;
  m.FFingerprint = stfsFingerprintValid;
  m.OnICERequestMessageIntegrityPassword = [](TjxoSTUN_Message*, TjxoSTUN_Message*, std::string& pw) { pw = "secret"; };
  TBytes out = m.Write();
  for (const char* pw : {"secret", "other"}) {
    TjxoSTUN_Message r;
    r.OnRequestMessageIntegrityKey = [pw](TjxoSTUN_Message*, const std::string&, TBytes& key) { key = Utf8(pw); };
    r.Read(out);
    ASSERT_NE(r.Attributes().GetAttribute(stmaMesssage_Integrity_SHA256), nullptr);
    EXPECT_EQ(r.FMessageIntegrity, std::string(pw) == "secret" ? stisMessageIntegrityValid : stisMessageIntegrityInvalid);
  }
}

// Appends raw attribute bytes after an encoded message and fixes the length field.
TBytes Append(TBytes msg, const TBytes& raw) {
  msg.insert(msg.end(), raw.begin(), raw.end());
  // The length field excludes the 20-byte header and is stored high byte first. Nothing is padded
  // here, so a caller that wants a well-formed message must pass whole four-byte units.
  msg[2] = uint8_t((msg.size() - 20) >> 8);
  msg[3] = uint8_t(msg.size() - 20);
  return msg;
}

TBytes WithFingerprint(TBytes msg) {
  // A zero-valued fingerprint is appended first so that the length field already counts it when
  // the CRC is taken. The CRC covers everything except those last 8 bytes and then overwrites the
  // zeros, high byte first.
  msg = Append(msg, FromHex("8028000400000000"));
  const uint32_t crc = jxoSTUN_CRC32(std::span(msg).first(msg.size() - 8)) ^ 0x5354554Eu;
  for (int i = 0; i < 4; ++i) msg[msg.size() - 4 + i] = uint8_t(crc >> (24 - 8 * i));
  return msg;
}

TEST(STUNMessage, ReaderStepsOverUnknownAndDropsWhatFollowsIntegrity) {
  TjxoSTUN_Message m;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.Header().FMessageType_Method = stmmBinding;
  m.Attributes().Add<TjxoSTUN_Attribute_SOFTWARE>()->FSoftware = "a";
  m.FCredentials = stauShortTermCredential;
  m.OnICERequestMessageIntegrityPassword = [](TjxoSTUN_Message*, TjxoSTUN_Message*, std::string& pw) { pw = "k"; };
  TBytes base = m.Write();
  // Unknown comprehension-optional 0xC057 before the MI, then after it an
  // unknown one, a SOFTWARE and the FINGERPRINT.
  TBytes withUnknown(base.begin(), base.begin() + 20);
  withUnknown = Append(withUnknown, FromHex("c0570004010203048022000162000000000d000400000078"));
  TjxoSTUN_Message r1;
  r1.Read(withUnknown);
  // The unknown attribute is skipped without being stored. SOFTWARE has length 1 but occupies four
  // value bytes, so LIFETIME is found only if the reader steps over the padding as well.
  ASSERT_EQ(r1.Attributes().Count(), 2u);
  EXPECT_EQ(r1.Attributes().Get<TjxoSTUN_Attribute_SOFTWARE>(stmaSoftware)->FSoftware, "b");
  EXPECT_EQ(r1.Attributes().Get<TjxoSTUN_Attribute_LIFETIME>(stmaLifetime)->FLifetime, 0x78u);

  TBytes tail = WithFingerprint(Append(base, FromHex("c0570004010203048022000163000000")));
  TjxoSTUN_Message r2;
  r2.OnRequestMessageIntegrityKey = [](TjxoSTUN_Message*, const std::string&, TBytes& key) { key = Utf8("k"); };
  r2.Read(tail);
  // Five attributes are on the wire, but the unknown one and the second SOFTWARE come after the
  // integrity attribute and are dropped. FINGERPRINT is still accepted there. The MAC verifies
  // although the header length has grown, so the check cannot be using that length as it stands.
  ASSERT_EQ(r2.Attributes().Count(), 3u);
  EXPECT_EQ(r2.Attributes()[1]->FAttributeType, stmaMesssage_Integrity);
  EXPECT_EQ(r2.Attributes()[2]->FAttributeType, stmaFingerprint);
  EXPECT_EQ(r2.FFingerprint, stfsFingerprintValid);
  EXPECT_EQ(r2.FMessageIntegrity, stisMessageIntegrityValid);
}

TEST(STUNMessage, ValueCodecs) {
  TBytes tx = jxoSTUN_NewTransactionId();
  // Encodes an attribute, creates an empty one of the same type through the factory and decodes
  // into it. The position check ensures that padding is consumed too, otherwise the next attribute
  // would be read from the wrong place.
  auto roundTrip = [&](TjxoSTUN_Attribute& w) {
    TBytes b = w.Write(tx);
    EXPECT_EQ(b.size() % 4, 0u);
    auto r = jxoSTUN_CreateAttribute(w.FAttributeType);
    size_t pos = 0;
    r->Read(b, pos, tx);
    EXPECT_EQ(pos, b.size());
    return r;
  };
  TjxoSTUN_Attribute_ERROR_CODE e;
  e.FCode = 401;
  auto er = roundTrip(e);
  EXPECT_EQ(static_cast<TjxoSTUN_Attribute_ERROR_CODE&>(*er).FCode, 401);
  EXPECT_EQ(static_cast<TjxoSTUN_Attribute_ERROR_CODE&>(*er).FReason, "");
  // The code is split into hundreds and remainder: 401 becomes 04 and 01. With an empty reason the
  // value is just these four bytes.
  EXPECT_EQ(ToHex(e.Write(tx)), "0009000400000401");
  // A reason that ends in a NUL byte is read without it.
  TjxoSTUN_Attribute_ERROR_CODE n;
  TBytes raw = FromHex("000900100000040155" "6e617574686f72697a656400");
  // The literal states a length of 16, which stops before the NUL. There are 21 bytes in all, so
  // 21 - 4 = 17 brings the NUL inside the value.
  raw[3] = uint8_t(raw.size() - 4);
  size_t pos = 0;
  n.Read(raw, pos, tx);
  EXPECT_EQ(n.FReason, "Unauthorized");

  TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES u;
  u.FUnknownAttributes.set(stmaUsername).set(stmaRealm).set(stmaICMP);
  auto ur = roundTrip(u);
  EXPECT_EQ(static_cast<TjxoSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(*ur).FUnknownAttributes, u.FUnknownAttributes);

  TjxoSTUN_Attribute_EVEN_PORT ev;
  ev.FEven = true;
  EXPECT_TRUE(static_cast<TjxoSTUN_Attribute_EVEN_PORT&>(*roundTrip(ev)).FEven);

  TjxoSTUN_Attribute_ICMP ic;
  ic.FICMPType = 3;
  ic.FICMPCode = 1;
  ic.FErrorData = 77;
  auto icr = roundTrip(ic);
  EXPECT_EQ(static_cast<TjxoSTUN_Attribute_ICMP&>(*icr).FErrorData, 77u);
  TBytes badIcmp = FromHex("800400080001030100000000");
  pos = 0;
  TjxoSTUN_Attribute_ICMP bi;
  // The inner try checks the message text and throws again, so that EXPECT_THROW still sees the
  // exception.
  EXPECT_THROW(
      try { bi.Read(badIcmp, pos, tx); } catch (const std::exception& x) {
        EXPECT_STREQ(x.what(), "Invalid Attribute: ICMP Format");
        throw;
      },
      std::exception);

  TjxoSTUN_Attribute_CHANNEL_NUMBER ch;
  ch.FChannel = 0x4000;
  EXPECT_EQ(ToHex(ch.Write(tx)), "000c000440000000");
  TjxoSTUN_Attribute_USERHASH uh;
  // USERHASH exists as a type but has no encoder; reading one is refused as well, as the
  // malformed-input table shows.
  EXPECT_THROW(uh.Write(tx), EjxoAbstractError);
}

TEST(STUNMessage, MalformedInputIsRefused) {
  TjxoSTUN_Message m;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  TBytes ok = m.Write();
  // ok is a bare 20-byte header. The rows cut it to 19 bytes, announce a 16-byte value with three
  // bytes present, supply two of an attribute header's four bytes, and include the unsupported
  // USERHASH.
  struct Case {
    const char* what;
    TBytes bytes;
  } cases[] = {
      {"short header", TBytes(ok.begin(), ok.begin() + 19)},
      {"value past end", Append(ok, FromHex("80220010616263"))},
      {"attribute header cut", Append(ok, FromHex("8022"))},
      {"userhash", Append(ok, FromHex("001e000400000000"))},
  };
  for (auto& c : cases) {
    TjxoSTUN_Message r;
    EXPECT_ANY_THROW(r.Read(c.bytes)) << c.what;
  }
  // A header length far beyond the datagram never makes the check read past it.
  TjxoSTUN_Message s;
  s.Header().FTransactionId = jxoSTUN_NewTransactionId();
  s.FCredentials = stauShortTermCredential;
  s.OnICERequestMessageIntegrityPassword = [](TjxoSTUN_Message*, TjxoSTUN_Message*, std::string& pw) { pw = "k"; };
  TBytes lying = s.Write();
  // The header now claims at least 0xff00 = 65280 bytes. The MAC still has to verify, so the
  // length used for it must come from where the integrity attribute lies in the received bytes.
  lying[2] = 0xff;
  TjxoSTUN_Message r;
  r.OnRequestMessageIntegrityKey = [](TjxoSTUN_Message*, const std::string&, TBytes& key) { key = Utf8("k"); };
  r.Read(lying);
  EXPECT_EQ(r.FMessageIntegrity, stisMessageIntegrityValid);
  // Empty key text and bad address texts.
  TjxoSTUN_Message noKey;
  // Neither a password nor a handler is set, so no key can be formed and Write must throw instead
  // of signing with an empty one.
  noKey.FCredentials = stauShortTermCredential;
  try {
    noKey.Write();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown Credentials Key");
  }
  EXPECT_THROW(jxoSTUN_IPv4ToBytes("1.2.3.256", 0), jxo::plat::ConvertError);
  // Two groups without "::" cannot fill the eight that an IPv6 address needs.
  EXPECT_THROW(jxoSTUN_IPv6ToBytes("1:2", 0, {}), jxo::plat::ConvertError);
}

TEST(STUNMessage, TypesAndRoutines) {
  // The first byte tells apart the protocols sharing one socket: 0 to 3 is STUN, 20 to 63 DTLS and
  // 64 to 79 TURN channel data. The edges of each range are tried, then values just outside them.
  for (uint8_t b : {0, 3}) EXPECT_TRUE(jxoSTUN_IsSTUNMessage(b));
  for (uint8_t b : {20, 63}) EXPECT_TRUE(jxoSTUN_IsDTLSMessage(b));
  for (uint8_t b : {64, 79}) EXPECT_TRUE(jxoTURN_IsChannelData(b));
  for (uint8_t b : {4, 19, 80}) {
    EXPECT_FALSE(jxoSTUN_IsSTUNMessage(b) || jxoSTUN_IsDTLSMessage(b) || jxoTURN_IsChannelData(b)) << int(b);
  }
  EXPECT_EQ(jxoSTUN_ReadUInt64(FromHex("0100000000000002"), 0), 0x0100000000000002ull);
  // With seven bytes where eight are needed the result is zero, not an exception, so callers must
  // check the size if zero is a meaningful value.
  EXPECT_EQ(jxoSTUN_ReadUInt64(FromHex("01000000000000"), 0), 0u);
  EXPECT_EQ(jxoSTUN_ReadWord(FromHex("01"), 0), 0);
  // Type word packing for every class and method.
  for (int c = 0; c < 4; ++c)
    for (int me = 1; me <= 9; ++me) {
      uint16_t t = jxoSTUN_MessageType(TjxoStunMessageClass(c), TjxoStunMessageMethod(me));
      EXPECT_EQ(jxoSTUN_GetMessageClass(t), c);
      EXPECT_EQ(jxoSTUN_GetMessageMethod(t), me);
    }
  // The two class bits sit at 0x0010 and 0x0100, between the method's bits. An error response sets
  // both, and with Allocate's 0x0003 that makes 0x0113.
  EXPECT_EQ(jxoSTUN_MessageType(stmcResponseError, stmmAllocate), 0x0113);
  TjxoSTUN_Header h1, h2;
  h1.FTransactionId = jxoSTUN_NewTransactionId();
  h2.FTransactionId = jxoSTUN_NewTransactionId();
  EXPECT_NE(h1.TransactionIdText(), h2.TransactionIdText());
  for (auto* h : {&h1, &h2}) {
    ASSERT_EQ(h->TransactionIdText().size(), 12u);
    for (char c : h->TransactionIdText()) EXPECT_TRUE(c >= 'a' && c <= 'z');
  }
  for (uint8_t c : jxoSTUN_NewTieBreaker()) EXPECT_LT(c, 255);
  uint16_t code = 0;
  std::string reason;
  jxoSTUN_GetErrorCode(3, code, reason);
  EXPECT_EQ(code, 438);
  EXPECT_EQ(reason, "Stale Nonce");
  jxoSTUN_GetErrorCode(14, code, reason);
  EXPECT_EQ(code, 438);
  EXPECT_EQ(jxoSTUN_CodeToAttribute(0xC057), stmaMapped_None);
  // Takes each kind to its wire code and back and through the factory, so a kind missing from any
  // of these mappings fails here.
  for (int k = 1; k < kjxoStunAttributeKinds; ++k) {
    auto kind = TjxoStunMessageAttribute(k);
    EXPECT_EQ(jxoSTUN_CodeToAttribute(jxoSTUN_AttributeToCode(kind)), kind);
    EXPECT_EQ(jxoSTUN_CreateAttribute(kind)->FAttributeType, kind);
  }
}

}  // namespace
