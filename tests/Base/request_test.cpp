// Request classification and the text helpers, first on request heads captured
// from real clients (tests/data/requests, see capture_heads.py there), then on
// hand-made lines for the cases those clients do not send.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Resources.h"

using jxo::plat::StringList;

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ReadRequest(const std::string& name) {
  std::string data = ReadFile(std::string(JXO_TEST_DATA_DIR) + "/requests/" + name);
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

StringList Lines(std::initializer_list<std::string> lines) {
  StringList l;
  l.NameValueSeparator = ':';
  for (const auto& s : lines) l.Add(s);
  return l;
}

// Parses a copy of exactly these bytes on the heap, so that a read past their end
// shows under AddressSanitizer.
TjxoRequestHeadResult ParseExact(std::string_view bytes, size_t maxSize, StringList& headers, size_t& length) {
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return jxoParseRequestHead(std::string_view(copy.get(), bytes.size()), maxSize, headers, length);
}

constexpr size_t kMaxHead = 8192;

}  // namespace

// ---------------------------------------------------------------------------
// Real clients

struct RealHead {
  const char* file;
  bool upgrade;
  const char* getURI;
  const char* query;
  const char* fileName;
  const char* basic;
  const char* bearer;
  bool xhr;
  bool eventStream;
  int64_t contentLength;
};

TEST(RequestHeads, RealClientsAreClassifiedAndTheirHeadersExtracted) {
  const RealHead cases[] = {
      {"python_websockets_upgrade.http", true, "/chat?x=1", "x=1", "chat?x=1", "", "abc", false, false, -1},
      {"node_ws_upgrade.http", true, "/channel1", "", "channel1", "", "", false, false, -1},
      {"curl_upgrade.http", true, "/ws", "", "ws", "", "", false, false, -1},
      {"curl_get_file.http", false, "/js/jxoWebSockets.js", "", "jxoWebSockets.js", "user:pass", "", false, false, -1},
      {"curl_post_xhr.http", false, "", "", "channel1", "", "abc", true, false, 11},
      {"curl_event_stream.http", false, "/jxo/events", "", "events", "", "", false, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string raw = ReadRequest(c.file);
    StringList h;
    size_t headLength = 0;
    ASSERT_EQ(jxoParseRequestHead(raw, kMaxHead, h, headLength), rhComplete);
    // The head ends at its blank line; what follows is the announced body.
    EXPECT_EQ(raw.substr(headLength - 4, 4), "\r\n\r\n");
    EXPECT_EQ(int64_t(raw.size() - headLength), std::max<int64_t>(c.contentLength, 0));
    EXPECT_TRUE(jxoIsHTTP1Request(h));
    EXPECT_EQ(jxoIsWebSocketUpgrade(h), c.upgrade);
    EXPECT_EQ(jxoGetGETRequestURI(h), c.getURI);
    EXPECT_EQ(jxoGetGETRequestQuery(h), c.query);
    EXPECT_EQ(jxoGetRequestFileName(h[0]), c.fileName);
    EXPECT_EQ(jxoHasBasicAuthorization(h), *c.basic != 0);
    EXPECT_EQ(jxoGetBasicAuthorization(h), c.basic);
    EXPECT_EQ(jxoGetBearerToken(h), c.bearer);
    EXPECT_EQ(jxoHasAuthorization(h), *c.basic != 0 || *c.bearer != 0);
    EXPECT_EQ(jxoIsXHRRequest(h), c.xhr);
    EXPECT_EQ(jxoIsEventStreamRequest(h), c.eventStream);
    EXPECT_EQ(jxoGetContentLength(h), c.contentLength);
    EXPECT_FALSE(jxoIsFlashPolicyRequest(h));
    EXPECT_FALSE(jxoIsHTTP2Preface(raw));
    EXPECT_FALSE(jxoIsHTTPProtocolRequest(h));
    EXPECT_FALSE(jxoIsAuthSession(h) || jxoIsAuthURL(h) || jxoIsRequestAuthSession(h));
  }
}

TEST(RequestHeads, RealClientsPathAndPostForms) {
  StringList h;
  size_t n = 0;
  ASSERT_EQ(jxoParseRequestHead(ReadRequest("python_websockets_upgrade.http"), kMaxHead, h, n), rhComplete);
  EXPECT_EQ(jxoGetRequestPath(h), "/chat?x=1");
  EXPECT_TRUE(jxoMatchesRequestPath(h, "chat"));
  EXPECT_FALSE(jxoMatchesRequestPath(h, "other"));
  EXPECT_TRUE(jxoMatchesRequest(h, "/chat", "GET"));
  EXPECT_EQ(jxoGetPOSTRequestURI(h), "");

  ASSERT_EQ(jxoParseRequestHead(ReadRequest("curl_post_xhr.http"), kMaxHead, h, n), rhComplete);
  EXPECT_EQ(jxoGetPOSTRequestLine(h), "POST /jxo/xhr/send/channel1 HTTP/1.1");
  EXPECT_EQ(jxoGetPOSTRequestURI(h), "/jxo/xhr/send/channel1");
  EXPECT_EQ(jxoGetRequestPath(h), "/jxo/xhr/send/channel1");
  EXPECT_EQ(jxoGetGETRequestLine(h), "");
}

TEST(RequestHeads, RealHTTP2PrefaceIsRecognisedAndIsNoHTTP1Head) {
  std::string raw = ReadRequest("curl_h2_preface.bin");
  EXPECT_TRUE(jxoIsHTTP2Preface(raw));
  EXPECT_FALSE(jxoIsHTTP2Preface(raw.substr(0, 23)));
  StringList h;
  size_t n = 0;
  EXPECT_EQ(jxoParseRequestHead(raw, kMaxHead, h, n), rhMalformed);
}

TEST(RequestHeads, EveryTruncationOfARealHeadWaitsForMoreWithoutReadingPastIt) {
  for (const char* file : {"python_websockets_upgrade.http", "node_ws_upgrade.http", "curl_post_xhr.http"}) {
    SCOPED_TRACE(file);
    std::string raw = ReadRequest(file);
    StringList h;
    size_t full = 0;
    ASSERT_EQ(jxoParseRequestHead(raw, kMaxHead, h, full), rhComplete);
    for (size_t len = 0; len < full; ++len) {
      size_t n = 99;
      ASSERT_EQ(ParseExact(std::string_view(raw).substr(0, len), kMaxHead, h, n), rhIncomplete) << len;
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(h.Empty());
    }
    // A limit just short of the head refuses it even though the blank line is in the data.
    size_t n = 0;
    EXPECT_EQ(ParseExact(raw, full - 1, h, n), rhTooLarge);
    EXPECT_EQ(ParseExact(raw, full, h, n), rhComplete);
    EXPECT_EQ(n, full);
  }
}

// ---------------------------------------------------------------------------
// The head parser on hand-made bytes

TEST(RequestHeads, MalformedAndTruncatedHeadsAreRefused) {
  struct Case {
    std::string bytes;
    TjxoRequestHeadResult expected;
  };
  const std::string big = "GET / HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
  const Case cases[] = {
      {"", rhIncomplete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", rhIncomplete},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", rhIncomplete},
      {"GET / HTTP/1.1\nHost: x\n\n", rhComplete},
      {"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", rhComplete},
      {"GET / HTTP/1.0\r\n\r\n", rhComplete},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", rhMalformed},         // no colon
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", rhMalformed},       // blank before the colon
      {"GET / HTTP/1.1\r\nX: a\r\n  folded\r\n\r\n", rhMalformed},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), rhMalformed},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", rhMalformed},        // bare CR
      {"GET / HTTP/1.1\r\nX: a\rb", rhMalformed},                // refused before its end arrives
      {std::string("<policy-file-request/>\0", 23), rhMalformed},
      {"\x16\x03\x01\x02\x00\x01", rhMalformed},                 // a TLS record
      {"GET /  HTTP/1.1\r\n\r\n", rhMalformed},
      {"GET / HTTP/2.0\r\n\r\n", rhMalformed},
      {"GET /\r\n\r\n", rhMalformed},
      {" GET / HTTP/1.1\r\n\r\n", rhMalformed},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", rhMalformed},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", rhMalformed},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n", rhMalformed},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", rhComplete},
      {big, rhIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    StringList h;
    size_t n = 0;
    EXPECT_EQ(ParseExact(c.bytes, 1024, h, n), c.expected);
    EXPECT_EQ(h.Empty(), c.expected != rhComplete);
  }
  // Growing past the limit without a blank line.
  StringList h;
  size_t n = 0;
  EXPECT_EQ(ParseExact(big, 64, h, n), rhTooLarge);
}

TEST(RequestHeads, ParsedLinesKeepTheirTextAndTheBodyStaysOut) {
  StringList h;
  size_t n = 0;
  std::string raw = "\r\nPOST /jxo/xhr/a HTTP/1.1\nContent-Length: 3\r\nUpgrade: websocket\r\n\r\nabc";
  ASSERT_EQ(jxoParseRequestHead(raw, kMaxHead, h, n), rhComplete);
  ASSERT_EQ(h.Count(), 3u);
  EXPECT_EQ(h[0], "POST /jxo/xhr/a HTTP/1.1");
  EXPECT_EQ(h[1], "Content-Length: 3");
  EXPECT_EQ(h.NameValueSeparator, ':');
  EXPECT_EQ(raw.substr(n), "abc");
  EXPECT_FALSE(jxoIsWebSocketUpgrade(h));  // POST
}

// ---------------------------------------------------------------------------
// Request tests on hand-made lines

TEST(RequestTests, RequestLineParts) {
  struct Case {
    std::string line;
    const char* getURI;
    const char* query;
    const char* path;
    const char* fileName;
  };
  const Case cases[] = {
      {"GET /chat?x=1 HTTP/1.1", "/chat?x=1", "x=1", "/chat?x=1", "chat?x=1"},
      {"GET /a/b/?q=1&r=/x HTTP/1.1", "/a/b/?q=1&r=/x", "q=1&r=/x", "/a/b/?q=1&r=/x", "x"},
      {"GET  /two-blanks  HTTP/1.1", "/two-blanks", "", "/two-blanks", "two-blanks"},
      {"get /x HTTP/1.0", "/x", "", "/x", "x"},
      {"DELETE /items/7 HTTP/1.1", "", "", "/items/7", "7"},   // not "TE /items/7"
      {"OPTIONS /o HTTP/1.1", "", "", "/o", "o"},
      {"GET /x", "", "", "", ""},                             // no " HTTP": no target
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StringList h = Lines({c.line});
    EXPECT_EQ(jxoGetGETRequestURI(h), c.getURI);
    EXPECT_EQ(jxoGetGETRequestQuery(h), c.query);
    EXPECT_EQ(jxoGetRequestPath(h), c.path);
    EXPECT_EQ(jxoGetRequestFileName(c.line), c.fileName);
  }
}

TEST(RequestTests, WebSocketUpgrade) {
  struct Case {
    std::initializer_list<std::string> lines;
    bool upgrade;
  };
  const Case cases[] = {
      {{"GET /chat?x=1 HTTP/1.1", "Upgrade: websocket"}, true},
      {{"GET /chat HTTP/1.0", "Upgrade: websocket"}, false},
      {{"GET /chat HTTP/1.1", "Upgrade:websocket"}, true},
      {{"GET /chat HTTP/1.1", "upgrade: WebSocket"}, true},
      {{"GET /chat HTTP/1.1", "Upgrade: h2c, websocket"}, true},
      {{"GET /chat HTTP/1.1", "Upgrade: websockets"}, false},
      {{"GET /chat HTTP/1.1", "Referer: http://x/?Upgrade: websocket"}, false},
      {{"GET /chat HTTP/1.1"}, false},
      {{"POST /chat HTTP/1.1", "Upgrade: websocket"}, false},
      {{"GET /chat HTTP/2", "Upgrade: websocket"}, false},
      {{":method=GET", ":path=/chat", "upgrade=websocket"}, false},
  };
  for (const auto& c : cases) {
    StringList h = Lines(c.lines);
    EXPECT_EQ(jxoIsWebSocketUpgrade(h), c.upgrade) << h.Text();
  }
}

TEST(RequestTests, Authorization) {
  struct Case {
    std::initializer_list<std::string> lines;
    bool has;
    bool hasBasic;
    const char* basic;
    const char* bearer;
  };
  const Case cases[] = {
      {{"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"}, true, true, "user:pass", ""},
      {{"GET / HTTP/1.1", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}, true, true, "Aladdin:open sesame", ""},
      {{"GET / HTTP/1.1", "authorization:basic  dXNlcjpwYXNz "}, true, true, "user:pass", ""},
      {{"GET / HTTP/1.1", "Authorization: Bearer abc"}, true, false, "", "abc"},
      {{":method=GET", "authorization=bearer xyz"}, true, false, "", "xyz"},
      {{":method=GET", "authorization=Bearer a.b.c"}, true, false, "", "a.b.c"},
      // HTTP/1 form first, like the request itself would give it.
      {{"GET / HTTP/1.1", "authorization=bearer old", "Authorization: Bearer new"}, true, false, "", "new"},
      {{"GET / HTTP/1.1", "Proxy-Authorization: Basic dXNlcjpwYXNz"}, false, false, "", ""},
      {{"GET /?authorization=bearer abc HTTP/1.1"}, false, false, "", ""},
      {{"GET / HTTP/1.1", "Authorization: Digest x"}, true, false, "", ""},
      {{"GET / HTTP/1.1"}, false, false, "", ""},
      {{"GET / HTTP/1.1", "Authorization: Basic dXNlcj!wYXNz"}, true, true, "", ""},  // no Base64: no credentials
  };
  for (const auto& c : cases) {
    StringList h = Lines(c.lines);
    SCOPED_TRACE(h.Text());
    EXPECT_EQ(jxoHasAuthorization(h), c.has);
    EXPECT_EQ(jxoHasBasicAuthorization(h), c.hasBasic);
    EXPECT_EQ(jxoGetBasicAuthorization(h), c.basic);
    EXPECT_EQ(jxoGetBearerToken(h), c.bearer);
  }
}

TEST(RequestTests, LibraryPathsAndFallBacks) {
  EXPECT_TRUE(jxoIsRequestAuthSession(Lines({"GET /jxo/req/auth/session/abc HTTP/1.1"})));
  EXPECT_TRUE(jxoIsAuthURL(Lines({"get /JXO/auth/url/google HTTP/1.1"})));
  EXPECT_TRUE(jxoIsAuthSession(Lines({"GET /jxo/auth/session/1 HTTP/1.1"})));
  EXPECT_FALSE(jxoIsAuthSession(Lines({"POST /jxo/auth/session/1 HTTP/1.1"})));

  EXPECT_TRUE(jxoIsFlashPolicyRequest(Lines({"<policy-file-request/>"})));
  EXPECT_TRUE(jxoIsFlashPolicyRequest(Lines({std::string("<policy-file-request/>\0", 23)})));
  EXPECT_FALSE(jxoIsFlashPolicyRequest(Lines({"<policy-file-request/> "})));

  // The event-stream test compares whole lines.
  EXPECT_TRUE(jxoIsEventStreamRequest(Lines({"GET /e HTTP/1.1", "accept: TEXT/event-stream"})));
  EXPECT_FALSE(jxoIsEventStreamRequest(Lines({"GET /e HTTP/1.1", "Accept: text/event-stream, */*"})));

  EXPECT_TRUE(jxoIsHTTPProtocolRequest(Lines({"POST /jxo/protocol/chat HTTP/1.1"})));
  EXPECT_FALSE(jxoIsXHRRequest(Lines({"GET /jxo/xhr/a HTTP/1.1"})));
}

TEST(RequestTests, HTTP2Forms) {
  StringList post = Lines({":method=POST", ":scheme=https", ":path=/app/jxo/xhr/send", "content-length=7"});
  EXPECT_TRUE(jxoIsXHRRequest(post));
  EXPECT_FALSE(jxoIsHTTPProtocolRequest(post));
  EXPECT_EQ(jxoGetPOSTRequestURI(post), "/app/jxo/xhr/send");
  EXPECT_EQ(jxoGetRequestPath(post), "/app/jxo/xhr/send");
  EXPECT_EQ(jxoGetContentLength(post), 7);
  EXPECT_FALSE(jxoIsHTTP1Request(post));
  EXPECT_TRUE(jxoMatchesRequest(post, "/jxo/xhr/", "PUT"));  // falls back to :path
  EXPECT_EQ(post.NameValueSeparator, ':');                   // the lookups leave the list alone

  StringList proto = Lines({":method=POST", ":path=/jxo/protocol/x"});
  EXPECT_TRUE(jxoIsHTTPProtocolRequest(proto));
  StringList get = Lines({":method=GET", ":path=/jxo/xhr/send"});
  EXPECT_FALSE(jxoIsXHRRequest(get));
  EXPECT_EQ(jxoGetPOSTRequestURI(get), "");
  EXPECT_EQ(jxoGetRequestPath(get), "/jxo/xhr/send");
}

TEST(RequestTests, ContentLengthAndNumbers) {
  EXPECT_EQ(jxoGetContentLength(Lines({"GET / HTTP/1.1", "Host: x"})), -1);
  EXPECT_EQ(jxoGetContentLength(Lines({"POST / HTTP/1.1", "content-length:  42 "})), 42);
  EXPECT_EQ(jxoGetContentLength(Lines({"POST / HTTP/1.1", "Content-Length:"})), -1);
  EXPECT_EQ(jxoGetContentLength(Lines({"POST / HTTP/1.1", "Content-Length: 9223372036854775807"})),
            INT64_MAX);
  for (const char* bad : {"Content-Length: abc", "Content-Length: -5", "Content-Length: +5",
                          "Content-Length: 9223372036854775808"})
    EXPECT_THROW(jxoGetContentLength(Lines({"POST / HTTP/1.1", bad})), jxo::plat::ConvertError) << bad;

  EXPECT_EQ(jxoStrToInt64Def(""), -1);
  EXPECT_EQ(jxoStrToInt64Def("-7"), -7);
  EXPECT_EQ(jxoStrToInt64Def("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {" ", "1x", "-", "99999999999999999999"})
    EXPECT_THROW(jxoStrToInt64Def(bad), jxo::plat::ConvertError) << bad;
}

TEST(RequestTests, Masks) {
  struct Case {
    const char* text;
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1", "get *", true},   {"GET", "GET *", false},
      {"abc", "a?c", true},                 {"ac", "a?c", false},
      {"a[b]c", "a[b]c", true},             {"abc", "a[b]c", false},
      {"", "*", true},                      {"", "", true},
      {"x", "", false},                     {"/a/jxo/xhr/b", "*/jxo/xhr/*", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jxoMatchesMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
  EXPECT_TRUE(jxoStartsText("Upgrade: x", "UPGRADE"));
  EXPECT_FALSE(jxoStartsText("Up", "Upgrade"));
}

// ---------------------------------------------------------------------------
// Text, stream and byte helpers

TEST(TextHelpers, StreamHeaderRoundTrip) {
  jxo::plat::MemoryStream s("abc");
  jxoWriteStreamHeader("{}", s);
  EXPECT_EQ(s.ToBytes(), "0000000002{}abc");
  EXPECT_EQ(s.Position(), 0);
  std::string header;
  jxoReadStreamHeader(s, header);
  EXPECT_EQ(header, "{}");
  EXPECT_EQ(s.ToBytes(), "abc");
  EXPECT_EQ(s.Position(), 0);

  // A Windows-1252 header travels in one byte per character; other text in UTF-8.
  for (std::string text : {"\xC3\xA9t\xC3\xA9", "\xE9\xA2\x91\xE9\x81\x93", ""}) {
    jxo::plat::MemoryStream t("data");
    jxoWriteStreamHeader(text, t);
    if (text == "\xC3\xA9t\xC3\xA9") {
      EXPECT_EQ(t.ToBytes(), "0000000003\xE9t\xE9" "data");
    }
    jxoReadStreamHeader(t, header);
    EXPECT_EQ(header, text);
    EXPECT_EQ(t.ToBytes(), "data");  // an empty header is taken off too
  }
}

// Text the library writes in single bytes (wrapped values, stream headers)
// reads back byte for byte, also text whose Windows-1252 bytes happen to be
// UTF-8 of something else.
TEST(TextHelpers, WrappedTextAndStreamHeadersReadBackUnchanged) {
  const std::string texts[] = {
      "", "plain", "\xC3\xA9",                   // é: one byte in 1252
      "\xC3\x83\xC2\xA9",                        // Ã©: 1252 bytes C3 A9 are the UTF-8 of é
      "\xC3\xA2\xE2\x80\x9A\xC2\xAC",            // â‚¬: 1252 bytes E2 82 AC are the UTF-8 of €
      "x\xC3\x83\xC2\xA9 \xC3\xA9",               // both kinds in one text
      "\xE9\xA2\x91\xE9\x81\x93 \xC3\xA9",         // no 1252 form
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(jxoUnwrapBase64Text(jxoWrapBase64Text(text)), text);
    jxo::plat::MemoryStream s("data");
    jxoWriteStreamHeader(text, s);
    std::string header;
    jxoReadStreamHeader(s, header);
    EXPECT_EQ(header, text);
    EXPECT_EQ(s.ToBytes(), "data");
  }
  // Random texts of Latin-1, 1252 and other characters.
  const char32_t pool[] = {U'a', U' ', 0xA0, 0xA9, 0xC2, 0xC3, 0xE2, 0xE9, 0x20AC, 0x201A, 0x81, 0x4E2D};
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::u32string u;
    for (int n = int(seed % 6); n >= 0; --n) {
      seed = seed * 1103515245u + 12345u;
      u += pool[(seed >> 8) % std::size(pool)];
    }
    std::string text;
    for (char32_t c : u) text += jxo::plat::Utf16ToUtf8(std::u16string(1, char16_t(c)));
    ASSERT_EQ(jxoUnwrapBase64Text(jxoWrapBase64Text(text)), text);
  }
}

TEST(TextHelpers, ABadStreamHeaderLeavesTheStreamAlone) {
  for (std::string bytes : {std::string("0000000099hello"), std::string("00000"), std::string("12345abcde12345"),
                            std::string("-000000001xyz")}) {
    jxo::plat::MemoryStream s(bytes);
    s.SetPosition(3);
    std::string header = "old";
    jxoReadStreamHeader(s, header);
    EXPECT_EQ(header, "") << bytes;
    EXPECT_EQ(s.ToBytes(), bytes);
  }
}

TEST(TextHelpers, Base64Wrapping) {
  EXPECT_EQ(jxoWrapBase64Text("hello"), "jxo@b64:aGVsbG8=");
  EXPECT_EQ(jxoWrapBase64Text("jxo@b64:aGVsbG8="), "jxo@b64:aGVsbG8=");
  EXPECT_EQ(jxoUnwrapBase64Text("jxo@b64:aGVsbG8="), "hello");
  EXPECT_EQ(jxoUnwrapBase64Text("hello"), "hello");
  EXPECT_EQ(jxoWrapBase64Text("\xC3\xA9"), "jxo@b64:6Q==");  // Windows-1252 where it fits
  EXPECT_EQ(jxoUnwrapBase64Text("jxo@b64:6Q=="), "\xC3\xA9");
  EXPECT_EQ(jxoUnwrapBase64Text("jxo@b64:w6k="), "\xC3\xA9");  // UTF-8 from a peer
  // What follows the prefix must be Base64.
  EXPECT_THROW(jxoUnwrapBase64Text("jxo@b64:a!b"), jxo::plat::ConvertError);

  EXPECT_EQ(jxoHexToBase64("0102"), "AQI=");
  EXPECT_EQ(jxoHexToBase64("666f6f626172"), "Zm9vYmFy");
  EXPECT_EQ(jxoBase64Char(0), 'A');
  EXPECT_EQ(jxoBase64Char(63), '/');
  EXPECT_EQ(jxoBase64Char(64 + 26), 'a');
}

TEST(TextHelpers, WebSocketURLs) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
  };
  const Case cases[] = {
      {"wss://host:8080", true, "host", 8080, true},
      {"WSS://h:1", true, "h", 1, true},
      {"https://h:443", true, "h", 443, false},
      {"ws://host", false, "unchanged", 7, false},
      {"ws://[::1]:80", false, "unchanged", 7, false},
      {"host", false, "unchanged", 7, false},
  };
  for (const auto& c : cases) {
    std::string host = "unchanged";
    int port = 7;
    bool tls = false;
    EXPECT_EQ(jxoParseWebSocketURL(c.url, host, port, tls), c.ok) << c.url;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(tls, c.tls);
  }
  std::string host = "unchanged";
  int port = 7;
  bool tls = false;
  EXPECT_THROW(jxoParseWebSocketURL("ws://host:80/path", host, port, tls), jxo::plat::ConvertError);
  EXPECT_EQ(host, "unchanged");
}

TEST(TextHelpers, URLSplitting) {
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
    const char* port;
    const char* path;
    const char* params;
  };
  const Case cases[] = {
      {"wss://user:pw@example.org:8443/a/b/c.html?x=1&y=2#top", "wss", "example.org", "8443", "/a/b/c.html",
       "x=1&y=2"},
      {"ws://[::1]:9000", "ws", "::1", "9000", "/", ""},
      {"ws://host/channel1", "ws", "host", "", "/channel1", ""},
      {"http://127.0.0.1:8080/cb/?code=abc", "http", "127.0.0.1", "8080", "/cb/", "code=abc"},
      {"/only/path?q", "", "", "", "/only/path", "q"},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string protocol = "x", host = "x", port = "x", path = "x", params = "x";
    jxoParseURL(c.url, protocol, host, port, path, params);
    EXPECT_EQ(protocol, c.protocol) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(params, c.params) << c.url;
  }
}

TEST(TextHelpers, StreamsAndBytes) {
  jxo::plat::MemoryStream s("abcdef");
  jxoKeepStreamTail(s, 2);
  EXPECT_EQ(s.ToBytes(), "ef");
  EXPECT_EQ(s.Position(), 0);
  jxoKeepStreamTail(s, 10);
  EXPECT_EQ(s.ToBytes(), "ef");
  jxoKeepStreamTail(s, 0);
  EXPECT_EQ(s.Size(), 0);

  std::string text;
  jxo::plat::MemoryStream u("x\xC3\xA9");
  u.SetPosition(2);
  jxoStreamToUTF8String(u, text);
  EXPECT_EQ(text, "x\xC3\xA9");
  jxo::plat::MemoryStream bad("a\xFF" "b");
  jxoStreamToUTF8String(bad, text);
  EXPECT_EQ(text, "a\xEF\xBF\xBD" "b");

  TBytes dest{1};
  jxoAppendBytes({2, 3}, dest);
  jxoAppendBytes({}, dest);
  EXPECT_EQ(dest, (TBytes{1, 2, 3}));

  TjxoDelimitedStringList list;
  list.SetDelimitedText("a, b c,,\"d\"");
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list[1], " b c");
  EXPECT_EQ(list[3], "\"d\"");
  EXPECT_EQ(list.DelimitedText(), "a, b c,,\"d\"");
}

TEST(TextHelpers, Resources) {
  // Any embedded file will do: compare it with its source.
  std::filesystem::path found;
  for (const auto& e : std::filesystem::directory_iterator(std::string(JXO_SOURCE_DIR) + "/Source/Resources"))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') found = e.path();
  ASSERT_FALSE(found.empty());
  std::string name = found.filename().string();
  std::string content = ReadFile(found);
  EXPECT_EQ(jxoGetResourceString(name), content);

  jxo::plat::MemoryStream s("old");
  ASSERT_TRUE(jxoGetResourceStream(name, s));
  EXPECT_EQ(s.ToBytes(), content);
  EXPECT_EQ(s.Position(), 0);

  EXPECT_EQ(jxoGetResourceString(""), "");
  EXPECT_THROW(jxoGetResourceString("no-such-resource"), jxo::plat::ResourceNotFound);
  jxo::plat::MemoryStream kept("kept");
  EXPECT_FALSE(jxoGetResourceStream("no-such-resource", kept));
  EXPECT_FALSE(jxoGetResourceStream("", kept));
  EXPECT_EQ(kept.ToBytes(), "kept");
}

TEST(TextHelpers, MainThreadMarshalling) {
  auto& app = jxo::plat::Application::Instance();
  int owner = 0, cancelled = 0;

  // A cancelled owner's posts never run.
  bool cancelledRan = false;
  jxoQueueInMainThread(&cancelled, [&] { cancelledRan = true; });
  jxoCancelInMainThread(&cancelled);
  app.ProcessPending();
  EXPECT_FALSE(cancelledRan);

  std::atomic<int> ranOnMain{0};
  std::atomic<bool> syncReturned{false};
  std::thread worker([&] {
    jxoQueueInMainThread(&owner, [&] { ranOnMain += app.IsMainThread() ? 1 : 100; });
    bool ok = jxoSynchronizeInMainThread(&owner, [&] { ranOnMain += app.IsMainThread() ? 1 : 100; });
    syncReturned = ok;
  });
  EXPECT_TRUE(app.WaitPumping([&] { return syncReturned.load(); }, 5000));
  worker.join();
  EXPECT_EQ(ranOnMain, 2);  // both ran, on the main thread

  // On the main thread a synchronised call runs at once.
  bool direct = false;
  EXPECT_TRUE(jxoSynchronizeInMainThread(&owner, [&] { direct = true; }));
  EXPECT_TRUE(direct);
}
