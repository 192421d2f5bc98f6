/*
 * Checks the helper routines against vector files, fixed tables and OpenSSL as an independent
 * reference. Vector rows pass through ReadVectors, with Expand or FromHex building the inputs, and
 * digests are compared as lower-case hex from Hex. BuiltInHex drives the incremental hash classes
 * directly, while OpenSSLDigestFailure forces the combined routines off OpenSSL for one scope.
 * Some tests change process-wide state, namely the failure switch, the OpenSSL folder and TZ, and
 * put it back before they end.
 */
#include "jxoBase_Helpers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Hash.h"

namespace {

// Views the text's bytes without copying, so the text must outlive the span.
std::span<const uint8_t> B(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string Hex(std::span<const uint8_t> b) { return jxoBytesToHex(b, false); }

// Lines of a vector file split at '|', comments and blank lines dropped.
std::vector<std::vector<std::string>> ReadVectors(const std::string& name) {
  // A file that cannot be opened records a failure and gives no rows; callers then stop at their
  // row count check.
  std::ifstream in(std::string(JXO_TEST_DATA_DIR) + "/helpers/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '|')) fields.push_back(f);
    // getline gives no field after a final '|', so "a|" would have one column; this adds the empty
    // second one.
    if (!line.empty() && line.back() == '|') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

// "*N*text" is text repeated N times.
std::string Expand(const std::string& s) {
  // For "*3*ab" the second star is at index 2, the count is "3" and the result is "ababab". Text
  // without a leading star is returned as it is.
  if (s.empty() || s[0] != '*') return s;
  size_t star = s.find('*', 1);
  int n = std::stoi(s.substr(1, star - 1));
  std::string text = s.substr(star + 1), out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Malformed hex in a vector raises from jxoHexToBytes and so fails the calling test.
TBytes FromHex(std::string_view h) {
  TBytes b;
  jxoHexToBytes(h, b);
  return b;
}

// Runs the named built-in hash incrementally: the message is fed in the
// pieces that cut marks (each piece through Update).
std::string BuiltInHex(const std::string& algo, std::string_view msg, std::vector<size_t> cuts = {}) {
  // A generic lambda, because the hash classes are separate types with digests of different
  // lengths.
  auto run = [&](auto h) {
    size_t pos = 0;
    // Cuts are offsets from the start of the message, in ascending order. With "abc" and {1}, "a"
    // is fed first and "bc" by the Update after the loop; a cut at the very end makes that last
    // piece empty.
    for (size_t c : cuts) {
      h.Update(msg.substr(pos, c - pos));
      pos = c;
    }
    h.Update(msg.substr(pos));
    auto d = h.Final();
    return Hex(d);
  };
  using namespace jxo::plat;
  if (algo == "md5") return run(Md5Hash());
  if (algo == "sha1") return run(Sha1Hash());
  if (algo == "sha224") return run(Sha224Hash());
  if (algo == "sha256") return run(Sha256Hash());
  if (algo == "sha384") return run(Sha384Hash());
  if (algo == "sha512") return run(Sha512Hash());
  ADD_FAILURE() << algo;
  return {};
}

std::string OpenSSLHex(const char* name, std::span<const uint8_t> data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // An empty span may hold a null pointer, so OpenSSL gets the address of a real byte together
  // with length 0.
  static const uint8_t empty = 0;
  EXPECT_EQ(1, EVP_Digest(data.empty() ? &empty : data.data(), data.size(), out, &len,
                          EVP_get_digestbyname(name), nullptr));
  return Hex(std::span<const uint8_t>(out, len));
}

// The destructor clears the switch even when a failed ASSERT or an exception leaves the scope
// early; otherwise later tests would run with OpenSSL digests still failing.
struct OpenSSLDigestFailure {
  OpenSSLDigestFailure() { jxoSetOpenSSLDigestFailure(true); }
  ~OpenSSLDigestFailure() { jxoSetOpenSSLDigestFailure(false); }
};

// ---------------------------------------------------------------- Base64

TEST(HelpersBase64, Rfc4648Vectors) {
  auto rows = ReadVectors("base64_rfc4648.txt");
  // The exact count catches a shortened file, which would otherwise pass with fewer checks.
  ASSERT_EQ(7u, rows.size());
  for (auto& r : rows) {
    // The flag chooses between UTF-8 and Windows-1252 bytes, and these texts must encode alike
    // under both.
    EXPECT_EQ(r[1], jxoEncodeBase64(r[0], true)) << r[0];
    EXPECT_EQ(r[1], jxoEncodeBase64(r[0], false)) << r[0];
    EXPECT_EQ(r[1], jxoEncodeBase64Bytes(r[0])) << r[0];
    EXPECT_EQ(r[0], jxoDecodeBase64(r[1])) << r[1];
  }
}

TEST(HelpersBase64, Utf8VersusWindows1252) {
  struct {
    std::string text;
    // The expected results with the flag true (utf8) and false (ansi).
    std::string utf8, ansi;
  } cases[] = {
      {"abc", "YWJj", "YWJj"},
      {"\xC3\xA9", "w6k=", "6Q=="},     // é: C3 A9 vs E9
      {"\xE2\x82\xAC", "4oKs", "gA=="},  // €: 0x80 in 1252
      // 中 has no 1252 form: sent as UTF-8 rather than as "?" ("Pw==").
      {"a\xE4\xB8\xAD", "YeS4rQ==", "YeS4rQ=="},
      // Ã©: its 1252 bytes C3 A9 would read back as é, so UTF-8 goes.
      {"\xC3\x83\xC2\xA9", "w4PCqQ==", "w4PCqQ=="},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.utf8, jxoEncodeBase64(c.text, true)) << c.text;
    EXPECT_EQ(c.ansi, jxoEncodeBase64(c.text, false)) << c.text;
  }
}

TEST(HelpersBase64, DecodeGivesRawBytesAndRejectsJunk) {
  // Every byte value survives, 0x80-0x9F included.
  std::string all;
  // The string holds a zero byte at index 0, so it is built by length and never handled as a C
  // string.
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(all, jxoDecodeBase64(jxoEncodeBase64Bytes(all)));
  // The single byte E9 comes back as it is, not widened to the UTF-8 pair C3 A9.
  EXPECT_EQ("\xE9", jxoDecodeBase64("6Q=="));

  struct {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks
      {" Zm 9v ", "foo"},
      {"Zg", "f"},  // padding left off
      {"Zm8", "fo"},
      {"", ""},
      {"Zm9v!", nullptr},   // outside the alphabet
      {"Zm-v", nullptr},    // URL-safe alphabet is not this one
      {"Zg==Zg==", nullptr},  // data after the padding
      {"Z", nullptr},       // half a byte
      {"Zm9vY", nullptr},
      {"====", nullptr},
      {"Zm8==", nullptr},
  };
  for (auto& c : cases) {
    // Old content shows that a successful decode replaces the buffer, also when the result is
    // empty. What a failed decode leaves in it is not checked.
    std::string bytes = "old";
    EXPECT_EQ(jxoTryDecodeBase64(c.in, bytes), c.out != nullptr) << c.in;
    if (c.out) {
      EXPECT_EQ(c.out, bytes) << c.in;
      EXPECT_EQ(c.out, jxoDecodeBase64(c.in)) << c.in;
    } else {
      // The throwing form must reject exactly the inputs for which the Try form returns false.
      EXPECT_THROW(jxoDecodeBase64(c.in), jxo::plat::ConvertError) << c.in;
    }
  }
}

// ---------------------------------------------------------------- digests

TEST(HelpersDigest, PublishedVectorsWholeAndInPieces) {
  auto rows = ReadVectors("digests.txt");
  ASSERT_EQ(27u, rows.size());
  for (auto& r : rows) {
    const std::string& algo = r[0];
    std::string msg = Expand(r[1]);
    EXPECT_EQ(r[2], BuiltInHex(algo, msg)) << algo << " " << r[1];
    // Trying each split hashes the message size() + 1 times, so longer messages are only hashed
    // whole.
    if (msg.size() < 200) {
      // Every two-piece split, and byte by byte: the block buffer's edges.
      for (size_t cut = 0; cut <= msg.size(); ++cut) ASSERT_EQ(r[2], BuiltInHex(algo, msg, {cut})) << algo << cut;
      // Cuts at 1 to size() - 1 make each Update carry one byte. For an empty message the list
      // stays empty.
      std::vector<size_t> each;
      for (size_t i = 1; i < msg.size(); ++i) each.push_back(i);
      EXPECT_EQ(r[2], BuiltInHex(algo, msg, each)) << algo;
    }
    if (algo == "sha1") {
      EXPECT_EQ(r[2], Hex(jxoHashSHA1(B(msg))));
    }
    if (algo == "md5") {
      EXPECT_EQ(r[2], Hex(jxoHashMD5Bytes(B(msg))));
    }
    // For SHA-2 the text and byte entry points must both reach the published digest, whichever
    // implementation the combined routine uses.
    if (algo == "sha256" || algo == "sha384" || algo == "sha512") {
      TBytes viaText, combined;
      // The comma operator puts both calls under the one condition.
      if (algo == "sha256") jxoHashSHA256Text(msg, viaText), jxoHashSHA256(B(msg), combined);
      if (algo == "sha384") jxoHashSHA384Text(msg, viaText), jxoHashSHA384(B(msg), combined);
      if (algo == "sha512") jxoHashSHA512Text(msg, viaText), jxoHashSHA512(B(msg), combined);
      EXPECT_EQ(r[2], Hex(viaText));
      EXPECT_EQ(r[2], Hex(combined));
    }
  }
}

TEST(HelpersDigest, FinalResetsForTheNextMessage) {
  jxo::plat::Sha256Hash h;
  h.Update(std::string_view("garbage"));
  // The digest is dropped; the call is there for its reset. If "garbage" stayed in the state, the
  // digest of "abc" below would differ.
  h.Final();
  h.Update(std::string_view("abc"));
  EXPECT_EQ(Hex(jxo::plat::Sha256("abc")), Hex(h.Final()));
}

TEST(HelpersDigest, HmacVectors) {
  auto rows = ReadVectors("hmac.txt");
  ASSERT_EQ(35u, rows.size());
  using namespace jxo::plat;
  for (auto& r : rows) {
    TBytes key = FromHex(r[1]), data = FromHex(r[2]);
    TBytes mac;
    // An algorithm name not listed here leaves mac empty, so the comparison with a non-empty
    // expected value fails.
    if (r[0] == "md5") mac = HmacMd5Digest(key, data);
    if (r[0] == "sha1") mac = HmacSha1Digest(key, data);
    if (r[0] == "sha256") mac = HmacSha256Digest(key, data);
    if (r[0] == "sha384") mac = HmacSha384Digest(key, data);
    if (r[0] == "sha512") mac = HmacSha512Digest(key, data);
    // Only as many digits as the vector holds are compared, which admits truncated MACs: 32
    // expected digits check the first 16 bytes.
    EXPECT_EQ(r[3], Hex(mac).substr(0, r[3].size())) << r[0] << " key " << r[1];
  }
  // The incremental object restarts with its key after each Final.
  HmacSha256 h(std::string_view("Jefe"));
  // The same message goes in as two pieces, then whole, then through the one-call function; the
  // three MACs must agree.
  h.Update(std::string_view("what do ya "));
  h.Update(std::string_view("want for nothing?"));
  auto first = h.Final();
  h.Update(std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(Hex(first), Hex(h.Final()));
  EXPECT_EQ(Hex(first), Hex(HmacSha256Digest("Jefe", "what do ya want for nothing?")));
}

TEST(HelpersDigest, BuiltInSha2EqualsOpenSSLForRandomInputs) {
  // The fixed seed makes a failing size reproducible.
  std::mt19937 rng(20261217);
  std::vector<size_t> sizes;
  // Lengths 0 to 300 pass each position within the 64-byte and 128-byte blocks at least twice,
  // padding edges included.
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {4096, 65537, 1000003});
  for (size_t n : sizes) {
    TBytes data(n);
    for (auto& b : data) b = uint8_t(rng());
    // Pieces of varying size exercise the buffered path too.
    std::vector<size_t> cuts;
    // For n = 100 the cuts 33, 34 and 99 give pieces of 33, 1, 65 and 1 bytes. Tiny sizes are left
    // whole because the cuts could run backwards: n = 1 would give 0, 1, 0.
    if (n > 3) cuts = {n / 3, n / 3 + 1, n - 1};
    std::string_view sv(reinterpret_cast<const char*>(data.data()), n);
    ASSERT_EQ(OpenSSLHex("SHA224", data), BuiltInHex("sha224", sv, cuts)) << n;
    ASSERT_EQ(OpenSSLHex("SHA256", data), BuiltInHex("sha256", sv, cuts)) << n;
    ASSERT_EQ(OpenSSLHex("SHA384", data), BuiltInHex("sha384", sv, cuts)) << n;
    ASSERT_EQ(OpenSSLHex("SHA512", data), BuiltInHex("sha512", sv, cuts)) << n;
    ASSERT_EQ(OpenSSLHex("SHA1", data), BuiltInHex("sha1", sv, cuts)) << n;
    ASSERT_EQ(OpenSSLHex("MD5", data), BuiltInHex("md5", sv, cuts)) << n;
  }
}

TEST(HelpersDigest, SameDigestWithAndWithoutOpenSSL) {
  std::mt19937 rng(7);
  using Fn = void (*)(std::span<const uint8_t>, TBytes&);
  struct {
    Fn combined, openssl;
    const char* name;
    const char* error;
  } kinds[] = {
      {jxoHashSHA256, jxoHashSHA256OpenSSL, "SHA256", "SHA256 hashing is not available!"},
      {jxoHashSHA384, jxoHashSHA384OpenSSL, "SHA384", "SHA384 hashing is not available!"},
      {jxoHashSHA512, jxoHashSHA512OpenSSL, "SHA512", "SHA512 hashing is not available!"},
  };
  // These lengths sit on padding edges. In a 64-byte block, 55 bytes plus the marker byte and 8
  // length bytes just fit, while 56 needs a second block; with 128-byte blocks and 16 length
  // bytes, 111 and 112 are the same pair.
  for (size_t n : {0, 1, 55, 56, 64, 111, 112, 128, 1000}) {
    TBytes data(n);
    // Such bytes would change in any detour through a text conversion, which would show up as a
    // different digest.
    for (auto& b : data) b = uint8_t(0x80 | rng());  // all above 0x7F
    for (auto& k : kinds) {
      TBytes withSsl, viaSsl, without;
      k.combined(data, withSsl);
      k.openssl(data, viaSsl);
      {
        // While the switch is on, the combined routine must still deliver through the built-in
        // code, whereas the OpenSSL-only routine must raise its own message.
        OpenSSLDigestFailure fail;
        k.combined(data, without);
        try {
          TBytes unused;
          k.openssl(data, unused);
          ADD_FAILURE() << "the OpenSSL routine should raise";
        } catch (const std::exception& e) {
          EXPECT_STREQ(k.error, e.what());
        }
      }
      // OpenSSL called directly is the reference here, so the three helper results cannot merely
      // agree on a common error.
      EXPECT_EQ(OpenSSLHex(k.name, data), Hex(withSsl)) << k.name << n;
      EXPECT_EQ(Hex(withSsl), Hex(viaSsl));
      EXPECT_EQ(Hex(withSsl), Hex(without)) << k.name << n;
    }
  }
}

// ---------------------------------------------------------------- JSON

TEST(HelpersJSON, EscapeTable) {
  // The control character row gives its length explicitly, since a plain literal would end at the
  // zero byte. For U+1F600, subtracting 10000 hex leaves F600: its upper ten bits, 3D, make D83D
  // and its lower ten, 200, make DE00.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"\ta/\"\xC3\xA9", "\\ta\\/\\\"\\u00E9"},  // tab, slash, quote, é
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
      {std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001F"},
      {"\x7F~ ", "\\u007F~ "},
      {"\xE2\x82\xAC", "\\u20AC"},                      // €
      {"x\xF0\x9F\x98\x80y", "x\\uD83D\\uDE00y"},       // U+1F600: two escapes
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},           // U+10FFFF
      {"\xC3", "\\uFFFD"},                              // cut-off sequence
      {"", ""},
  };
  for (auto& c : cases) {
    std::string got = jxoEscapeJSONString(c.in);
    EXPECT_EQ(c.out, got) << c.in;
    // Whatever goes in, even a cut-off sequence, the output must be printable ASCII.
    for (char ch : got) EXPECT_TRUE(ch >= 32 && ch <= 126) << c.in;
  }
}

// ---------------------------------------------------------------- hex

TEST(HelpersHex, ParsingAndFormatting) {
  struct {
    const char* in;
    TBytes out;
  } cases[] = {
      {"0aFF", {0x0A, 0xFF}},
      {"abc", {0xAB}},  // odd trailing digit ignored
      {"", {}},
      {"7", {}},
      {"00ff10", {0x00, 0xFF, 0x10}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.out, FromHex(c.in)) << c.in;
    // Comparing by length keeps the zero byte of "00ff10" in the check.
    EXPECT_EQ(std::string(c.out.begin(), c.out.end()), jxoHexToString(c.in)) << c.in;
  }
  // General number parsers would take "0x10" and "+1"; here each character must be a hex digit.
  for (const char* bad : {"zz", "0g", "g0", "00 1", "0x10", "+1"}) {
    TBytes b{1, 2};
    EXPECT_THROW(jxoHexToBytes(bad, b), jxo::plat::ConvertError) << bad;
    // In "00 1" the first pair is valid and the second is not, so this also shows that no partial
    // result is stored.
    EXPECT_EQ((TBytes{1, 2}), b) << "left untouched on error";
    EXPECT_THROW(jxoHexToString(bad), jxo::plat::ConvertError) << bad;
  }
  TBytes bytes{0x00, 0xAB, 0x7F};
  EXPECT_EQ("00AB7F", jxoBytesToHex(bytes));
  EXPECT_EQ("00ab7f", jxoBytesToHex(bytes, false));
  // The hex is decoded first and the digest taken over the bytes 61 62 63, not over the six
  // digits.
  EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", jxoMD5FromHex("616263"));  // MD5("abc")
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", jxoMD5FromHex(""));
  EXPECT_THROW(jxoMD5FromHex("6x"), jxo::plat::ConvertError);
}

// ---------------------------------------------------------------- GUID, ticks

TEST(HelpersGuid, UpperHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string g = jxoNewGuid();
    ASSERT_EQ(32u, g.size());
    for (char c : g) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
    // Without dashes the version digit follows the first 8 + 4 digits, hence index 12.
    EXPECT_EQ('4', g[12]) << g;  // a random (version 4) GUID
    // insert reports false for a value already in the set, so a repeated GUID fails here.
    EXPECT_TRUE(seen.insert(g).second) << g;
  }
}

// The 32-bit counter restarts at 0 after 4294967295. From 4294967290 it takes 6 ticks to reach 0
// and 5 more to reach 5, which makes 11.
TEST(HelpersTicks, DiffAcrossTheWrap) {
  struct {
    uint32_t oldT, newT;
    uint64_t diff;
  } cases[] = {
      {4294967290u, 5, 11},
      {100, 350, 250},
      {7, 7, 0},
      {0, 4294967295u, 4294967295u},
      {4294967295u, 0, 1},
  };
  for (auto& c : cases) EXPECT_EQ(c.diff, jxoGetTickDiff(c.oldT, c.newT)) << c.oldT << " " << c.newT;
  int64_t a = jxoGetTickCount();
  int64_t b = jxoGetTickCount();
  // Both calls may fall into the same tick, so equality is accepted.
  EXPECT_GE(b, a);
}

// ---------------------------------------------------------------- freeing

struct Tracked {
  // Holds the address of the caller's pointer variable, so that the destructor can see whether
  // that variable was cleared before the object was deleted.
  static inline Tracked** watched = nullptr;
  static inline bool nilDuringDestructor = false;
  static inline int destroyed = 0;
  bool throws = false;
  // Destructors are noexcept by default and a throw would end the process; noexcept(false) lets it
  // reach the helper. The throw comes last, after the count and the nil check are recorded.
  ~Tracked() noexcept(false) {
    ++destroyed;
    if (watched) nilDuringDestructor = (*watched == nullptr);
    if (throws) throw std::runtime_error("destructor failed");
  }
};

TEST(HelpersFree, NilFirstThenFree) {
  // The counters are static and outlive a test run, so the count restarts here.
  Tracked::destroyed = 0;
  Tracked* p = new Tracked;
  Tracked::watched = &p;
  jxoFreeAndNil(p);
  // p is a local variable: a later Tracked destructor must not read through its address, nor
  // overwrite the flag checked below.
  Tracked::watched = nullptr;
  EXPECT_EQ(nullptr, p);
  EXPECT_TRUE(Tracked::nilDuringDestructor);
  EXPECT_EQ(1, Tracked::destroyed);

  jxoFreeAndNil(p);  // nil: nothing happens
  EXPECT_EQ(1, Tracked::destroyed);

  Tracked* t = new Tracked;
  t->throws = true;
  // The safe form swallows the exception, yet the pointer is cleared and the destructor has run
  // once.
  EXPECT_NO_THROW(jxoFreeAndNilSafe(t));
  EXPECT_EQ(nullptr, t);
  EXPECT_EQ(2, Tracked::destroyed);

  // The same guarantees for a unique_ptr, which the helper must leave empty.
  auto u = std::make_unique<Tracked>();
  u->throws = true;
  EXPECT_NO_THROW(jxoFreeAndNilSafe(u));
  EXPECT_EQ(nullptr, u);
  EXPECT_EQ(3, Tracked::destroyed);
}

// ---------------------------------------------------------------- text

TEST(HelpersText, ReplaceStr) {
  // Matches are taken from left to right without overlap, so "aaaa" holds "aa" twice, not three
  // times. An empty search text changes nothing.
  struct {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaaa", "aa", "b", "bb"},
      {"Hello hello", "hello", "bye", "Hello bye"},  // case-sensitive
      {"x--y", "-", "", "xy"},
      {"abc", "", "z", "abc"},
      {"", "a", "b", ""},
      {"ab", "b", "bb", "abb"},  // the replacement is not searched again
  };
  for (auto& c : cases) EXPECT_EQ(c.out, jxoReplaceStr(c.text, c.from, c.to)) << c.text;
}

TEST(HelpersText, Utf8AndContainsText) {
  EXPECT_EQ("h\xC3\xA9", jxoUTF8BytesToString(jxoStringToUTF8Bytes("h\xC3\xA9")));
  TBytes bad{'a', 0xFF, 'b'};
  // The literal is split before "b" because b is a hex digit and would be read as part of the \xBD
  // escape.
  EXPECT_EQ("a\xEF\xBF\xBD" "b", jxoUTF8BytesToString(bad));
  EXPECT_EQ((TBytes{0xC3, 0xA9}), jxoStringToUTF8Bytes("\xC3\xA9"));

  EXPECT_TRUE(jxoContainsText("Connection: keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(jxoContainsText("websocket", "WebSocket"));
  EXPECT_FALSE(jxoContainsText("websocket", "sockets"));
  // Unlike std::string::find, which finds an empty text at position 0, an empty search text counts
  // as not contained.
  EXPECT_FALSE(jxoContainsText("abc", ""));
  EXPECT_TRUE(jxoContainsText("caf\xC3\xA9", "CAF\xC3\x89"));  // é / É
}

TEST(HelpersText, MoveCopiesOnlyPositiveCounts) {
  char buf[] = "abcdef";
  // "abc" moves onto "cde". A plain forward byte copy would reread bytes it had already written
  // and give "ababaf".
  jxoMove(buf, buf + 2, 3);  // overlapping
  EXPECT_STREQ("ababcf", buf);
  jxoMove(buf, buf + 1, 0);
  // Passed on as an unsigned size, -5 would become a huge count.
  jxoMove(buf, buf + 1, -5);
  EXPECT_STREQ("ababcf", buf);
}

// ---------------------------------------------------------------- time, paths

// Sets TZ for one test and puts the old value back.
struct ScopedTZ {
  std::string old;
  // Tells an unset TZ from an empty one, so that the destructor restores the right state.
  bool had;
  explicit ScopedTZ(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    // Copied because setenv may invalidate the pointer that getenv returned.
    if (had) old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

TEST(HelpersTime, DateTimeToUnix) {
  // Day 25569 is 1970-01-01, so a value converts as (value - 25569) * 86400 seconds.
  EXPECT_EQ("0", jxoDateTimeToUnix(25569.0, true));
  EXPECT_EQ("43200", jxoDateTimeToUnix(25569.5, true));
  EXPECT_EQ("1", jxoDateTimeToUnix(25569.0 + 0.99999999 / 86400.0, true));  // float noise under a second
  EXPECT_EQ("-86400", jxoDateTimeToUnix(25568.0, true));
  EXPECT_EQ("-1", jxoDateTimeToUnix(25569.0 - 0.5 / 86400.0, true));  // before 1970 rounds down
  // This quotient has no exact double form, so the conversion must absorb the error instead of
  // losing a second.
  EXPECT_EQ("1700000000", jxoDateTimeToUnix(25569.0 + 1700000000.0 / 86400.0, true));
  {
    ScopedTZ tz("XST5");  // five hours behind UTC, no summer time
    // In TZ strings a positive offset lies west of UTC: local midnight is 05:00 UTC, and 5 * 3600
    // is 18000.
    EXPECT_EQ("18000", jxoDateTimeToUnix(25569.0, false));
    double local = jxoNow(), utc = jxoNowUTC();
    // The two clocks are read one after the other, hence the tolerance of one second.
    EXPECT_NEAR(-5.0 / 24.0, local - utc, 1.0 / 86400.0);
  }
  long now = static_cast<long>(time(nullptr));
  long got = std::stol(jxoDateTimeToUnix(jxoNowUTC(), true));
  EXPECT_LE(std::labs(got - now), 2);
}

TEST(HelpersPaths, ApplicationPathAndOpenSSLFolder) {
  std::string app = jxoGetApplicationPath();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ('/', app.front());
  EXPECT_EQ('/', app.back());
  jxoSetOpenSSLLibPath("/opt/ssl/");
  EXPECT_EQ("/opt/ssl/", jxoGetOpenSSLLibPath());
  // Also puts the process-wide folder back to empty for the tests that follow.
  jxoSetOpenSSLLibPath("");
  EXPECT_EQ("", jxoGetOpenSSLLibPath());
}

}  // namespace
