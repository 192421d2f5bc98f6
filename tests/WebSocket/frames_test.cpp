/*
 * Checks the byte-level helpers of the WebSocket code against fixed expected results: frame
 * headers and masking, UTF-8 checking and repair, handshake keys, HTTP reply heads and server-sent
 * event text. No socket is opened, and no test depends on another. The masking and UTF-8 tests
 * also cut their input in two and expect the outcome of the uncut run, so the state carried
 * between calls, a key index or a validator object, is under test too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_Handshake.h"

namespace {

// Two digits make one byte, so "817e" gives 0x81 0x7e; an unpaired last digit is dropped without
// an error.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FrameHeader, ShortestLengthFormAndMaskBit) {
  struct Case {
    uint64_t length;
    bool masked;
    std::string header;
  } cases[] = {
      {0, false, "8100"},
      {125, false, "817d"},
      {126, false, "817e007e"},
      {65535, false, "817effff"},
      {65536, false, "817f0000000000010000"},
      {(uint64_t(1) << 32) + 5, false, "817f0000000100000005"},
      {5, true, "818537fa213d"},
  };
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (const auto& c : cases) {
    uint8_t out[kjxoWSMaxHeaderSize];
    // A null key builds an unmasked header. Up to 125 the length sits in the second byte; 126
    // there announces two length bytes and 127 eight, high byte first. The masked case gives 0x80
    // | 5 = 0x85, then the key.
    size_t n = jxoWSBuildFrameHeader(out, 0x81, c.length, c.masked ? key : nullptr);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), Hex(c.header)) << c.length;
  }
}

TEST(FrameMask, RfcMaskedHelloAndPiecewiseEqualsWhole) {
  // RFC 6455 5.7: "Hello" masked with 37 fa 21 3d.
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  auto hello = Bytes("Hello");
  // The key repeats every four bytes: 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth byte, 'o', meets
  // 0x37 again and gives 0x58.
  jxoWSMask(hello.data(), hello.size(), key);
  EXPECT_EQ(hello, Hex("7f9f4d5158"));

  // The word and vector paths against a byte loop, for every length around
  // the block sizes, every starting key index and a cut at every point.
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 3, 7, 8, 15, 16, 17, 63, 64, 65, 130, 257}) {
    std::vector<uint8_t> src(len);
    for (auto& b : src) b = uint8_t(rng());
    for (size_t start = 0; start < 4; ++start) {
      std::vector<uint8_t> expect(len);
      for (size_t i = 0; i < len; ++i) expect[i] = src[i] ^ key[(start + i) & 3];
      std::vector<uint8_t> whole(len);
      // The result is the key index for the byte that would follow: start 3 and length 130 give
      // 133 & 3 = 1.
      EXPECT_EQ(jxoWSMaskCopy(whole.data(), src.data(), len, key, start), (start + len) & 3);
      EXPECT_EQ(whole, expect);
      for (size_t cut = 0; cut <= len; cut += (len > 20 ? 7 : 1)) {
        auto piece = src;
        // The second piece must go on from this index. With start 2 and a cut after 3 bytes it
        // begins at key[1]; starting at 0 would garble the rest.
        size_t idx = jxoWSMask(piece.data(), cut, key, start);
        jxoWSMask(piece.data() + cut, len - cut, key, idx);
        ASSERT_EQ(piece, expect) << len << " " << start << " " << cut;
      }
    }
  }
}

TEST(FrameMask, NewKeysDiffer) {
  uint8_t a[4], b[4];
  jxoWSNewMaskKey(a);
  jxoWSNewMaskKey(b);
  uint8_t c[4];
  jxoWSNewMaskKey(c);
  // Three equal 32-bit keys from a CSPRNG do not happen.
  EXPECT_FALSE(std::memcmp(a, b, 4) == 0 && std::memcmp(b, c, 4) == 0);
}

TEST(UTF8, TableWholeAndSplitAtEveryByte) {
  struct Case {
    std::string hex;
    bool valid;
  } cases[] = {
      {"cebae1bdb9cf83cebcceb5", true},  // κόσμε
      {"", true},
      {"48656c6c6f2c20776f726c6421", true},
      {"f0908080", true},
      {"f48fbfbf", true},
      {"f4", true},          // a lone 0xF4 at the very end passes
      {"41f4", true},
      {"eda080", false},     // surrogate
      {"eda0804142", false}, // the same, where whole sequences are checked in bulk
      {"e080804142", false},
      {"c2414142", false},
      {"c080", false},       // overlong
      {"e08080", false},     // overlong
      {"f5808080", false},   // past U+10FFFF
      {"f4908080", false},
      {"e282", false},       // cut short
      {"f480", false},       // an F4 sequence cut short after its lead
      {"80", false},
      {"ff", false},
      {"41424344454647484950515253545556c3", false},  // ASCII run then a cut sequence
      {"4142434445464748495051525354555657e282ac", true},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    EXPECT_EQ(jxoIsValidUTF8(b.data(), b.size()), c.valid) << c.hex;
    for (size_t cut = 0; cut <= b.size(); ++cut) {
      TjxoUTF8Validator v;
      // The validator keeps an unfinished sequence between calls, so each cut needs a fresh one.
      // Cut after its first byte, "f480" leaves an F4 at the end of a piece and must still fail,
      // so that byte cannot be accepted before Finish.
      bool ok = v.Feed(b.data(), cut) && v.Feed(b.data() + cut, b.size() - cut) && v.Finish();
      EXPECT_EQ(ok, c.valid) << c.hex << " cut " << cut;
    }
  }
}

TEST(UTF8, SanitizeReplacesOnlyInvalidSequences) {
  auto ok = Hex("cebae1bdb9");
  EXPECT_EQ(jxoUTF8Sanitize(ok.data(), ok.size()), "\xce\xba\xe1\xbd\xb9");
  auto bad = Hex("41eda08042e2824344f4");
  // The surrogate ED A0 80 yields one replacement per byte, the cut-short E2 82 a single one. The
  // final F4 is replaced although the validator accepts it. The literal is split because B, C and
  // D would otherwise be read as further hex digits of \xBD.
  EXPECT_EQ(jxoUTF8Sanitize(bad.data(), bad.size()),
            "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "B\xEF\xBF\xBD" "CD\xEF\xBF\xBD");
}

TEST(Handshake, AcceptKeyOfRfcExample) {
  EXPECT_EQ(TjxoWSHandshake::GetWSAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, Hixie76DraftExampleAndKeyErrors) {
  uint32_t number, spaces;
  TjxoWSHandshake::GetHixie76KeyNumber("1 2 x 3", number, spaces);  // digits 123, three blanks
  EXPECT_EQ(number, 123u);
  EXPECT_EQ(spaces, 3u);
  TjxoWSHandshake::GetHixie76KeyNumber("4 @1  46546xW%0l 1 5", number, spaces);
  // The digits join to 4146546015, which still fits 32 bits, and the five blanks divide it to
  // 829309203.
  EXPECT_EQ(number / spaces, 829309203u);
  // A key without blanks must throw, as its count of zero would be the divisor.
  EXPECT_THROW(TjxoWSHandshake::GetHixie76KeyNumber("12", number, spaces), TjxoWSException);

  std::string key3 = "^n:ds[4U", key3Hex;
  for (unsigned char c : key3) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", c);
    key3Hex += buf;
  }
  std::vector<uint8_t> digest;
  // The third key goes in as hex digits, but the digest comes back as 16 raw bytes.
  TjxoWSHandshake::GetHixie76Digest("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", key3Hex, digest);
  EXPECT_EQ(std::string(digest.begin(), digest.end()), "8jKS'y:G*Co,Wxa-");
}

TEST(HTTPReplies, ExactHeadsAndInjectionRefused) {
  EXPECT_EQ(jxoHTTPRedirectHead("/x", {}),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /x\r\n"
            "Server: jxoWebSockets 2022.8.0\r\n\r\n");
  EXPECT_EQ(jxoHTTPStatusHead(404, "Not Found"), "HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(jxoHTTPResponseHead("text/html", "Alt-Svc: h2=\":443\"", {"X-A: 1"}),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\nAlt-Svc: h2=\":443\"\r\n"
            "X-A: 1\r\nServer: jxoWebSockets 2022.8.0\r\n\r\n");
  EXPECT_THROW(jxoHTTPRedirectHead("/x\r\nSet-Cookie: a=b", {}), TjxoWSException);
  EXPECT_THROW(jxoHTTPRedirectHead("/x", {"X: 1\nY: 2"}), TjxoWSException);
  EXPECT_THROW(jxoHTTPResponseHead("text/html\r\nX: y", "", {}), TjxoWSException);
  // The explicit length keeps the NUL in the string; without it the text would end at "OK".
  EXPECT_THROW(jxoHTTPStatusHead(200, std::string("OK\0", 3)), TjxoWSException);
}

TEST(SSE, EachLineIsItsOwnDataLine) {
  EXPECT_EQ(jxoSSEDataEvent("abc"), "data: abc\r\n\r\n");
  // A text that looks like a field stays data; line breaks cannot open fields.
  EXPECT_EQ(jxoSSEDataEvent("retry: 3000"), "data: retry: 3000\r\n\r\n");
  // LF, CRLF and CR each end a line, and CRLF counts once, or an empty data line would appear
  // before "b".
  EXPECT_EQ(jxoSSEDataEvent("a\nevent: x\r\nb\rc"), "data: a\r\ndata: event: x\r\ndata: b\r\ndata: c\r\n\r\n");
  EXPECT_EQ(jxoSSEDataEvent("hi", "Ping"), "event: Ping\r\ndata: hi\r\n\r\n");
  // Here the text is sent as fields, so "retry" takes effect instead of becoming data.
  EXPECT_EQ(jxoSSEFieldsEvent("retry: 3000"), "retry: 3000\r\n\r\n");
  EXPECT_EQ(jxoSSEStreamHead().substr(0, 50), "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n");
}

}  // namespace
