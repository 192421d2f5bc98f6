// The token's parts: algorithm names, header and payload JSON text with
// custom claims, and the base64url routines.
#include <gtest/gtest.h>

#include <functional>

#include "jxoHTTP_JWT_Classes.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoHTTP_JWT_Types.h"
#include "jxoJSON.h"

namespace {

TEST(JWTTypes, NamesRoundTripAndAnythingElseIsNone) {
  // Relies on jwtES512 being the last enumerator; an algorithm added after it would go untested
  // until the limit is moved.
  for (int i = 0; i <= jwtES512; ++i) {
    auto a = static_cast<TjxoHTTP_JWT_Algorithm>(i);
    EXPECT_EQ(jxoStringToJWTAlgorithm(jxoJWTAlgorithmToString(a)), a);
  }
  EXPECT_EQ(jxoJWTAlgorithmToString(jwtES384), "ES384");
  // No algorithm gives an empty name and not the word "none"; on the way back both texts give
  // jwtNone.
  EXPECT_EQ(jxoJWTAlgorithmToString(jwtNone), "");
  for (const char* t : {"hs256", "none", "", "HS256 ", "PS256", "EdDSA"})
    EXPECT_EQ(jxoStringToJWTAlgorithm(t), jwtNone) << t;
}

// One case: a function that fills a fresh header and payload, and the exact text expected of each.
// A null text means that this part isn't checked.
struct JSONCase {
  const char* name;
  std::function<void(TjxoHTTP_JWTHeader&, TjxoHTTP_JWTPayload&)> set;
  const char* header;
  const char* payload;
};

TEST(JWTClasses, JSONTextTable) {
  // The rows fix exact text, so the order and escaping of members count too. Times of zero or
  // below are left out, and a slash is written as "\/".
  const JSONCase cases[] = {
      {"defaults", [](auto&, auto&) {}, R"({"alg":"","typ":"JWT"})", "{}"},
      {"hs256", [](auto& h, auto&) { h.alg = jwtHS256; }, R"({"alg":"HS256","typ":"JWT"})", "{}"},
      {"exp only", [](auto&, auto& p) { p.exp = 1300819380; }, nullptr, R"({"exp":1300819380})"},
      {"zero and negative times", [](auto&, auto& p) { p.iat = 0; p.nbf = -5; }, nullptr, "{}"},
      {"all claims in order",
       [](auto&, auto& p) {
         // Set in another order than expected, which shows that the order of output is fixed and
         // doesn't follow the assignments.
         p.jti = "j"; p.aud = "a"; p.sub = "s"; p.iss = "i"; p.nbf = 3; p.exp = 2; p.iat = 1;
       },
       nullptr, R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})"},
      {"custom claims after standard ones",
       [](auto&, auto& p) {
         // The custom claims are added before iss is set, yet iss comes out first. The text "42"
         // is written as a number.
         p.AddKeyValue("admin", true);
         p.AddKeyValue("level", "42");
         p.AddKeyValue("name", "x/y");
         p.iss = "me";
       },
       nullptr, R"({"iss":"me","admin":true,"level":42,"name":"x\/y"})"},
      {"typing of custom values",
       [](auto&, auto& p) {
         // Text becomes a number if it is a whole number that fits ("007" gives 7), and a boolean
         // if it is exactly "false". "True", "1e3", twenty digits and empty text stay strings.
         p.AddKeyValue("a", "True");
         p.AddKeyValue("b", "-7");
         p.AddKeyValue("c", "1e3");
         p.AddKeyValue("d", "false");
         p.AddKeyValue("e", "007");
         p.AddKeyValue("f", "99999999999999999999");
         p.AddKeyValue("g", "");
       },
       nullptr, R"({"a":"True","b":-7,"c":"1e3","d":false,"e":7,"f":"99999999999999999999","g":""})"},
      {"custom claim replaces a standard one in place",
       [](auto&, auto& p) { p.iss = "a"; p.sub = "b"; p.AddKeyValue("iss", "c"); }, nullptr,
       R"({"iss":"c","sub":"b"})"},
      {"kid, empty typ", [](auto& h, auto&) { h.kid = "k/1"; h.typ = ""; }, R"({"alg":"","typ":"","kid":"k\/1"})",
       nullptr},
      {"non-ASCII and controls escaped",
       [](auto&, auto& p) { p.sub = "\xC3\xA9\t\"\x7F"; }, nullptr, R"({"sub":"\u00E9\t\"\u007F"})"},
  };
  for (const auto& c : cases) {
    TjxoHTTP_JWTHeader h;
    TjxoHTTP_JWTPayload p;
    c.set(h, p);
    if (c.header) {
      EXPECT_EQ(h.JSONText(), c.header) << c.name;
    }
    if (c.payload) {
      EXPECT_EQ(p.JSONText(), c.payload) << c.name;
    }
    // Reading twice must give the same text; a read that added the custom claims to stored text
    // would repeat them.
    EXPECT_EQ(p.JSONText(), p.JSONText()) << "built anew on each read: " << c.name;
  }
}

TEST(JWTClasses, ClaimNamesFromOutsideCannotInjectMembers) {
  TjxoHTTP_JWTPayload p;
  // Written without escaping, this name would end its own string early and produce a separate
  // member "admin".
  p.AddKeyValue("x\":true,\"admin", "no");
  // An unescaped backslash at the end would escape the closing quote and swallow what follows.
  p.AddKeyValue("a\\", true);
  std::string text = p.JSONText();
  TjxoJSON doc;
  ASSERT_TRUE(doc.Read(text)) << text;
  // Exactly two members, read back under their full odd names in the order of adding, prove that
  // no name broke out of its string.
  ASSERT_EQ(doc.GetCount(), 2) << text;
  EXPECT_EQ(doc.GetNode("admin"), nullptr);
  EXPECT_EQ(doc.GetItem(0)->GetName(), "x\":true,\"admin");
  EXPECT_EQ(doc.GetItem(1)->GetName(), "a\\");
}

TEST(JWTClasses, AssignCopiesStandardClaimsOnly) {
  TjxoHTTP_JWTPayload a, b;
  a.iss = "i";
  a.exp = 5;
  a.AddKeyValue("x", "1");
  b.Assign(a);
  // The custom claim "x" is missing on purpose: Assign takes over the standard claims and leaves
  // custom ones behind.
  EXPECT_EQ(b.JSONText(), R"({"iss":"i","exp":5})");
  TjxoHTTP_JWTHeader h, g;
  h.alg = jwtRS512;
  h.kid = "k";
  h.typ = "at+jwt";
  g.Assign(h);
  EXPECT_EQ(g.JSONText(), h.JSONText());
  // A header can't be filled from a payload; the mismatch raises an exception and isn't silently
  // ignored.
  EXPECT_THROW(g.Assign(a), std::exception);
}

TEST(JWTHelpers, Base64URLRoutines) {
  EXPECT_EQ(jxoBase64ToBase64URL("ab+/cd=="), "ab-_cd");
  // Line breaks in any form are dropped, as encoders that wrap their lines would put them in.
  EXPECT_EQ(jxoBase64ToBase64URL("ab\r\ncd\ref\ngh="), "abcdefgh");
  // Padding is put back up to a multiple of four: six characters get two signs.
  EXPECT_EQ(jxoBase64URLToBase64("ab-_cd"), "ab+/cd==");
  EXPECT_EQ(jxoBase64URLToBase64("abcd"), "abcd");
  // Padding goes by length alone, so five characters get three signs although no encoder produces
  // that length.
  EXPECT_EQ(jxoBase64URLToBase64("abcde"), "abcde===");
  // RFC 4648 section 10, as segments.
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy"};
  // Lengths 0 to 6 cover each remainder of a division by three, and so each possible padding.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(jxoEncodeBase64URL(std::string_view(plain[i])), coded[i]);
    EXPECT_EQ(jxoDecodeBase64URL(coded[i]), plain[i]);
  }
  // These 24 bits split into the values 62, 63, 62, 63, which are the two characters in which the
  // alphabets differ: "-_-_" against "+/+/".
  const uint8_t all[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(jxoEncodeBase64URL(std::span<const uint8_t>(all)), "-_-_");
  EXPECT_EQ(jxoDecodeBase64Bytes("+/+/"), TBytes(all, all + 3));
}

}  // namespace
