/*
 * Checks the byte-level helpers by comparing their results with fixed values. Digests are turned
 * into lower-case hex so that a mismatch prints readably, and HMAC-SHA256 is computed by two
 * implementations that must agree. The byte-to-text conversion and the watchdog options' copy are
 * checked with small literal inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "jxoP2P_Helpers.h"

namespace {

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }

std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(P2PHelpers, DigestsMatchPublishedValues) {
  // RFC 2202 case 2, RFC 4231 case 2, RFC 1321 A.5 and the empty-key HMAC.
  EXPECT_EQ(Hex(jxoHMACSHA1(B("what do ya want for nothing?"), B("Jefe"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Hex(jxoHMACSHA1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(Hex(jxoHashMD5(B("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(jxoHashMD5({})), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(Hex(jxoHMACSHA256(B("what do ya want for nothing?"), B("Jefe"))), want);
}

TEST(P2PHelpers, HMACSHA256SameOnBothPaths) {
  // SHA-256 works in 64-byte blocks, so keys up to 64 bytes are zero-padded while 65 and 131 are
  // hashed first. Data lengths follow as 1, 16, 193, 196 and 394.
  for (size_t keyLen : {0u, 5u, 64u, 65u, 131u}) {
    TBytes key(keyLen, 0xaa), data(keyLen * 3 + 1, 0xdd);
    EXPECT_EQ(jxoHMACSHA256OpenSSL(data, key), jxoHMACSHA256BuiltIn(data, key)) << keyLen;
  }
}

TEST(P2PHelpers, BytesToStringIsSevenBit) {
  EXPECT_EQ(jxoBytesToString(B("abc")), "abc");
  EXPECT_EQ(jxoBytesToString({}), "");
  EXPECT_EQ(jxoBytesToString(TBytes{0x41, 0x80, 0xff}), "A??");
}

TEST(P2PHelpers, OptionDefaultsAndAssign) {
  TjxoSocketWatchDog_Options w;
  EXPECT_FALSE(w.Enabled);
  EXPECT_EQ(w.Interval, 60);
  EXPECT_EQ(w.Attempts, 0);
  // All three values differ from the defaults, so a field that Assign skipped would show.
  TjxoSocketWatchDog_Options src;
  src.Enabled = true;
  src.Interval = 5;
  src.Attempts = 3;
  w.Assign(src);
  EXPECT_TRUE(w.Enabled);
  EXPECT_EQ(w.Interval, 5);
  EXPECT_EQ(w.Attempts, 3);
}

}  // namespace
