// The HMAC, RSA and ECDSA signers: published vectors byte for byte, both RSA
// public-key forms, the fixed ECDSA width, and what each refuses.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "jwt_test_support.h"
#include "jxoBase_Helpers.h"
#include "jxoPlatform_Exceptions.h"

using namespace jxo::test;

namespace {

// Checks the HMAC, RSA and ECDSA signer classes directly, below the server component, with keys
// passed in on each call. Token splits a published token into the three encoded parts that the
// Validate methods take, and Input joins the first two again as the bytes to sign. Bytes turns
// strings into the spans the Sign methods expect, and Flip spoils one character for the refusals.
// Where a signature is deterministic it is compared as text; ECDSA signatures are checked by
// verifying them.
struct Token {
  std::string h, p, s;
  explicit Token(const std::string& t) {
    // Expects two dots and does not check for them. For "h.p.s" a is 1 and b is 3, so the payload
    // is one character from position 2.
    size_t a = t.find('.'), b = t.find('.', a + 1);
    h = t.substr(0, a);
    p = t.substr(a + 1, b - a - 1);
    s = t.substr(b + 1);
  }
  std::string Input() const { return h + "." + p; }
};

// A view and not a copy: the string must live until the call ends, which a temporary inside the
// call expression does. The size comes from the string, so zero bytes in a binary key are kept.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Changes a character of the encoded text but stays within the Base64URL alphabet, so the part
// still decodes. The string is taken by value and the caller's token stays whole.
std::string Flip(std::string s, size_t i) {
  s[i] = s[i] == 'A' ? 'B' : 'A';
  return s;
}

TEST(JWTSigners, RFC7515A1HMACWithBinaryKey) {
  Token t(JwtVector("a1.token"));
  std::string key = jxoHexToString(JwtVector("a1.key.hex"));
  ASSERT_EQ(key.size(), 64u);
  TjxoHTTP_JWT_HMAC hs;
  EXPECT_EQ(jxoEncodeBase64URL(hs.SignHMAC256(Bytes(t.Input()), Bytes(key))), t.s);
  EXPECT_TRUE(hs.ValidateHMAC256(t.h, t.p, t.s, key));
  // 32 bytes encode to 43 characters, and one = would be their regular padding. It stands for the
  // same bytes, yet the unpadded form is the one accepted.
  EXPECT_FALSE(hs.ValidateHMAC256(t.h, t.p, t.s + "=", key)) << "padding appended";
  EXPECT_FALSE(hs.ValidateHMAC256(t.h, t.p, Flip(t.s, 10), key));
  EXPECT_FALSE(hs.ValidateHMAC256(t.h, t.p, t.s.substr(0, 42), key));
  EXPECT_FALSE(hs.ValidateHMAC384(t.h, t.p, t.s, key)) << "other size";
  // RFC 7519 3.1: the payload as it stands decodes to the example claims.
  std::string claims = JwtVector("rfc7519.claims");
  // The vector file holds the line breaks as the four characters \r\n, so they become real CR LF
  // before the comparison.
  EXPECT_EQ(jxoDecodeBase64URL(t.p), jxoReplaceStr(claims, "\\r\\n", "\r\n"));
}

TEST(JWTSigners, RFC4231HMACCase2AllSizes) {
  // Key "Jefe", data "what do ya want for nothing?".
  std::string key = "Jefe", data = "what do ya want for nothing?";
  TjxoHTTP_JWT_HMAC hs;
  EXPECT_EQ(jxoBytesToHex(hs.SignHMAC256(Bytes(data), Bytes(key)), false),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(jxoBytesToHex(hs.SignHMAC384(Bytes(data), Bytes(key)), false),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(jxoBytesToHex(hs.SignHMAC512(Bytes(data), Bytes(key)), false),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a3"
            "4d4a6b4b636e070a38bce737");
}

TEST(JWTSigners, RFC7515A2RS256ExactWithBothPublicKeyForms) {
  Token t(JwtVector("a2.token"));
  std::string priv = JwtDataFile("rfc7515_a2_private.pem");
  TjxoHTTP_JWT_RSA rs;
  // RS256 uses no random input, so the same key and data give the published signature exactly.
  EXPECT_EQ(jxoEncodeBase64URL(rs.SignRSA256(Bytes(t.Input()), Bytes(priv))), t.s);
  for (const char* f : {"rfc7515_a2_public_pkcs1.pem", "rfc7515_a2_public_spki.pem"}) {
    std::string pub = JwtDataFile(f);
    EXPECT_TRUE(rs.ValidateRSA256(t.h, t.p, t.s, pub)) << f;
    EXPECT_FALSE(rs.ValidateRSA256(t.h, t.p, Flip(t.s, 100), pub)) << f;
    EXPECT_FALSE(rs.ValidateRSA256(t.h, Flip(t.p, 5), t.s, pub)) << f;
    // Same key and signature, but another hash, so the size named by the method has to matter.
    EXPECT_FALSE(rs.ValidateRSA384(t.h, t.p, t.s, pub)) << f;
  }
}

TEST(JWTSigners, RFC7515A3AndA4ECDSAVerify) {
  TjxoHTTP_JWT_ES es;
  Token a3(JwtVector("a3.token"));
  std::string pub3 = JwtDataFile("rfc7515_a3_public.pem");
  EXPECT_TRUE(es.ValidateES256(a3.h, a3.p, a3.s, pub3));
  EXPECT_FALSE(es.ValidateES256(a3.h, a3.p, Flip(a3.s, 20), pub3));
  Token a4(JwtVector("a4.token"));
  std::string pub4 = JwtDataFile("rfc7515_a4_public.pem");
  // A P-521 number needs 66 bytes, as 521 bits do not fit into 65, and r and s together make 132.
  EXPECT_EQ(jxoDecodeBase64URL(a4.s).size(), 132u);
  EXPECT_TRUE(es.ValidateES512(a4.h, a4.p, a4.s, pub4));
  EXPECT_FALSE(es.ValidateES512(a4.h, a4.p, Flip(a4.s, 70), pub4));
  // Our own ES512 signature with the A.4 key verifies against it too.
  std::string sig = jxoEncodeBase64URL(es.SignES512(Bytes(a4.Input()), Bytes(JwtDataFile("rfc7515_a4_private.pem"))));
  EXPECT_TRUE(es.ValidateES512(a4.h, a4.p, sig, pub4));
}

TEST(JWTSigners, ECDSAWidthKeepsLeadingZeros) {
  const JwtTestKeys& k = GetJwtTestKeys();
  TjxoHTTP_JWT_ES es;
  // About one signature in 128 has r or s below 2^248; sign until one shows.
  bool sawLeadingZero = false;
  // With a chance of 1 in 128 per round, 2000 rounds all miss with a probability of roughly 1 in 6
  // million.
  for (int i = 0; i < 2000 && !sawLeadingZero; ++i) {
    std::string input = "eyJhbGciOiJFUzI1NiJ9." + std::to_string(i);
    TBytes sig = es.SignES256(Bytes(input), Bytes(k.ec256Private));
    ASSERT_EQ(sig.size(), 64u);
    // The first byte of r is at 0 and that of s at 32. Each is zero once in 256 signatures; a
    // signer that dropped it would return fewer than 64 bytes.
    sawLeadingZero = sig[0] == 0 || sig[32] == 0;
    if (sawLeadingZero) {
      EXPECT_TRUE(es.ValidateES256("eyJhbGciOiJFUzI1NiJ9", std::to_string(i), jxoEncodeBase64URL(sig), k.ec256Public));
    }
  }
  // Without this the test could pass and never have verified such a signature.
  EXPECT_TRUE(sawLeadingZero);
  EXPECT_EQ(es.SignES384(Bytes(std::string("x")), Bytes(k.ec384Private)).size(), 96u);
  EXPECT_EQ(es.SignES512(Bytes(std::string("x")), Bytes(k.ec521Private)).size(), 132u);
}

// r || s by OpenSSL directly, for any EC key.
std::string RawSignature(const std::string& aPrivate, const std::string& aInput, int aHalf) {
  TjxoJWTKey key = jxoJWTLoadPrivateKey(Bytes(aPrivate));
  // OpenSSL returns the ECDSA signature in DER form, which the code below takes apart. The hash is
  // fixed to SHA-256, as ES256 needs.
  TBytes der = jxoJWTDigestSign(key.get(), EVP_sha256(), Bytes(aInput));
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets one of its own.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  TBytes raw(aHalf * 2);
  // Pads with zeros on the left up to aHalf bytes. The numbers still belong to sig, so sig is
  // freed only after both are copied.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), aHalf);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + aHalf, aHalf);
  ECDSA_SIG_free(sig);
  return jxoEncodeBase64URL(raw);
}

TEST(JWTSigners, ECDSARefusesWrongWidthAndWrongCurve) {
  const JwtTestKeys& k = GetJwtTestKeys();
  TjxoHTTP_JWT_ES es;
  TBytes sig = es.SignES256(Bytes(std::string("h.p")), Bytes(k.ec256Private));
  std::string good = jxoEncodeBase64URL(sig);
  ASSERT_TRUE(es.ValidateES256("h", "p", good, k.ec256Public));
  std::string short63 = jxoEncodeBase64URL(std::span<const uint8_t>(sig.data(), 63));
  EXPECT_FALSE(es.ValidateES256("h", "p", short63, k.ec256Public));
  EXPECT_FALSE(es.ValidateES384("h", "p", good, k.ec384Public)) << "64 bytes made for ES384";
  // The width is wrong for ES384 whichever key is used, so good is refused with either one.
  EXPECT_FALSE(es.ValidateES384("h", "p", good, k.ec256Public)) << "P-256 key under ES384";
  // secp256k1 is 256 bits too, but not the ES256 curve: a signature that is
  // sound on that curve is still refused.
  ASSERT_TRUE(es.ValidateES256("h", "p", RawSignature(k.ec256Private, "h.p", 32), k.ec256Public));
  // Made the same way as the P-256 signature accepted just above, which leaves the curve as the
  // reason for the refusal. Verifying with a wrong curve returns false, while signing with one
  // raises.
  std::string k1 = RawSignature(k.k256Private, "h.p", 32);
  EXPECT_FALSE(es.ValidateES256("h", "p", k1, k.k256Public));
  EXPECT_THROW(es.SignES256(Bytes(std::string("x")), Bytes(k.k256Private)), jxo::plat::Exception);
  EXPECT_THROW(es.SignES256(Bytes(std::string("x")), Bytes(k.ec384Private)), jxo::plat::Exception);
}

TEST(JWTSigners, ShortRSAKeysVerifyNothing) {
  const JwtTestKeys& k = GetJwtTestKeys();
  TjxoHTTP_JWT_RSA rs;
  // Signing with the 1024-bit key works; the size limit is enforced when verifying, so the sound
  // signature is refused there.
  std::string sig = jxoEncodeBase64URL(rs.SignRSA256(Bytes(std::string("h.p")), Bytes(k.rsa1024Private)));
  EXPECT_FALSE(rs.ValidateRSA256("h", "p", sig, k.rsa1024Public));
  sig = jxoEncodeBase64URL(rs.SignRSA256(Bytes(std::string("h.p")), Bytes(k.rsaPrivate)));
  EXPECT_TRUE(rs.ValidateRSA256("h", "p", sig, k.rsaPublic));
  EXPECT_TRUE(rs.ValidateRSA256("h", "p", sig, k.rsaPublicPKCS1));
}

// Catches the platform exception alone; another type would escape and fail the test. The text for
// no exception matches none of the expected ones.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const jxo::plat::Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(JWTSigners, BadKeysRaiseTheirTextsWithoutKeyMaterial) {
  const JwtTestKeys& k = GetJwtTestKeys();
  TjxoHTTP_JWT_RSA rs;
  TjxoHTTP_JWT_ES es;
  std::string x = "x";
  // An encrypted key is refused at once (never prompted for on the terminal).
  std::string encrypted = k.Path("enc.pem");
  jwtdetail::Openssl({"pkey", "-in", k.Path("rsa.pem"), "-aes128", "-passout", "pass:secret", "-out", encrypted});
  std::string enc = ReadTextFile(encrypted);
  // The verify cases pass "s" as signature and still expect the key's text, so a bad key raises
  // instead of ending as false. The path case shows that the argument is PEM text and not a file
  // name. An RSA key given to the ES signer loads first and fails at the EC step, hence its
  // different text.
  struct Case {
    const char* name;
    std::function<void()> f;
    const char* text;
  } cases[] = {
      {"rs sign no PEM", [&] { rs.SignRSA256(Bytes(x), Bytes(x)); }, "Unable to load private key"},
      {"rs sign empty", [&] { rs.SignRSA256(Bytes(x), {}); }, "Unable to load private key"},
      {"rs sign EC key", [&] { rs.SignRSA256(Bytes(x), Bytes(k.ec256Private)); }, "Unable to load private key"},
      {"rs sign encrypted", [&] { rs.SignRSA256(Bytes(x), Bytes(enc)); }, "Unable to load private key"},
      {"es sign no PEM", [&] { es.SignES256(Bytes(x), Bytes(x)); }, "Unable to load private key"},
      {"es sign RSA key", [&] { es.SignES256(Bytes(x), Bytes(k.rsaPrivate)); }, "Unable to get EC Key"},
      {"rs verify empty", [&] { rs.ValidateRSA256("h", "p", "s", ""); }, "Cannot Load Public Key."},
      {"rs verify no PEM", [&] { rs.ValidateRSA256("h", "p", "s", k.Path("rsa_pub.pem")); },
       "Cannot Load Public Key."},
      {"rs verify EC key", [&] { rs.ValidateRSA256("h", "p", "s", k.ec256Public); }, "Cannot Load Public Key."},
      {"rs verify private key", [&] { rs.ValidateRSA256("h", "p", "s", k.rsaPrivate); }, "Cannot Load Public Key."},
      {"es verify empty", [&] { es.ValidateES256("h", "p", "s", ""); }, "Cannot Load Public Key."},
      {"es verify RSA key", [&] { es.ValidateES256("h", "p", "s", k.rsaPublic); }, "Cannot get EC_KEY."},
  };
  for (const auto& c : cases) {
    std::string text = RaisedText(c.f);
    EXPECT_EQ(text, c.text) << c.name;
    // Five dashes open and close a PEM block, so finding them would mean that key text got into
    // the message.
    EXPECT_EQ(text.find("-----"), std::string::npos) << c.name;
  }
}

}  // namespace
