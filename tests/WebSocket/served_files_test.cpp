// The served-file registry and the built-in files as a browser or curl gets
// them: content types, placeholders, fall-back scripts, 404 and silent closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Base_Server.h"
#include "jxoWebSocket_Resources.h"
#include "upgrade_test_util.h"

using upgradetest::ServerPair;

namespace {

template <int N>
class TestFile : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override { return "content " + std::to_string(N); }
  static std::string GetFileName() { return "served-test-" + std::to_string(N % 10) + ".txt"; }
};

// A file whose content changes with every call, fixed or not as declared.
template <bool Fixed>
class CountingFile : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override { return "call " + std::to_string(++calls) + " {%port%}"; }
  static std::string GetFileName() { return Fixed ? "served-fixed.txt" : "served-varying.txt"; }
  static bool FixedResponse() { return Fixed; }
  static inline int calls = 0;
};

std::string Filled(const std::string& aResourceFile, const std::string& aHost, int aPort, bool aSSL = false) {
  std::string s = jxoGetResourceString(aResourceFile);
  auto put = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  };
  put("{%host%}", aHost);
  put("{%port%}", std::to_string(aPort));
  put("{%ssl%}", aSSL ? "s" : "");
  return s;
}

// Head and body of a close-delimited reply.
struct Reply {
  std::string head, body;
};
Reply Split(const std::string& aAll) {
  const size_t end = aAll.find("\r\n\r\n");
  if (end == std::string::npos) return {aAll, ""};
  return {aAll.substr(0, end + 4), aAll.substr(end + 4)};
}

std::string OkHead(const std::string& aType) {
  return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + aType +
         "\r\nServer: jxoWebSockets 2022.8.0\r\n\r\n";
}

}  // namespace

TEST(ServedFiles, RegistryFindsNamesInOrderIgnoringCaseFirstEntryWins) {
  TjxoWSHTTPResponse::RegisterFileName<TestFile<1>>();
  TjxoWSHTTPResponse::RegisterFileName<TestFile<2>>();
  TjxoWSHTTPResponse::RegisterFileName<TestFile<11>>();  // same name as TestFile<1>: never reached
  struct Case {
    const char* names;
    const char* result;
  } cases[] = {
      {"served-test-1.txt", "content 1\r\n"},
      {"SERVED-TEST-2.TXT,served-test-1.txt", "content 2\r\ncontent 1\r\n"},
      {"served-test-1.txt,unknown.txt,served-test-2.txt", "content 1\r\ncontent 2\r\n"},
      {"served-test-1.txt, served-test-2.txt", "content 1\r\n"},  // names are not trimmed
      {"unknown.txt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TjxoWSHTTPResponse::GetResponseMessage(c.names), c.result) << c.names;
}

TEST(ServedFiles, PlaceholdersAreFilledEverywhereIgnoringCase) {
  EXPECT_EQ(jxoFillServedFilePlaceholders("ws{%ssl%}://{%HOST%}:{%Port%}/ {%host%}", "127.0.0.1", 5555, false, false),
            "ws://127.0.0.1:5555/ 127.0.0.1");
  EXPECT_EQ(jxoFillServedFilePlaceholders("ws{%SSL%}://{%host%}:{%port%}/", "::1", 443, true, true),
            "wss://[::1]:443/");
}

// Only fixed responses are kept, once per local address; a response that is
// not fixed is asked for on every request.
TEST(ServedFiles, FixedResponsesAreKeptPerAddress) {
  TjxoWSHTTPResponse::RegisterFileName<CountingFile<true>>();
  TjxoWSHTTPResponse::RegisterFileName<CountingFile<false>>();
  auto content = [](const char* aNames, int aPort) {
    auto c = jxoServedFileContent(aNames, "127.0.0.1", aPort, false, false);
    return c ? *c : std::string("(none)");
  };
  EXPECT_EQ(content("served-fixed.txt", 1000), "call 1 1000\r\n");
  EXPECT_EQ(content("SERVED-FIXED.TXT", 1000), "call 1 1000\r\n");
  EXPECT_EQ(content("served-fixed.txt", 2000), "call 2 2000\r\n");
  EXPECT_EQ(content("served-varying.txt", 1000), "call 1 1000\r\n");
  EXPECT_EQ(content("served-varying.txt", 1000), "call 2 1000\r\n");
  // A list is fixed only when every file in it is.
  EXPECT_EQ(content("served-fixed.txt,served-varying.txt", 1000), "call 3 1000\r\ncall 3 1000\r\n");
  EXPECT_EQ(content("served-fixed.txt,served-varying.txt", 1000), "call 4 1000\r\ncall 4 1000\r\n");
  EXPECT_EQ(content("served-unknown.txt", 1000), "(none)");
  // A registration after filling makes the next request fill anew, once.
  TjxoWSHTTPResponse::RegisterFileName<TestFile<3>>();
  EXPECT_EQ(content("served-fixed.txt", 1000), "call 5 1000\r\n");
  EXPECT_EQ(content("served-fixed.txt", 1000), "call 5 1000\r\n");
  // A list that names the file so often that its content is large is not kept.
  std::string many = "served-fixed.txt";
  for (int i = 0; i < 20000; ++i) many += ",served-fixed.txt";
  EXPECT_NE(content(many.c_str(), 1000), content(many.c_str(), 1000));
}

// Request lines against a server connection on loopback: what the peer
// receives, and whether the request counted as dealt with.
TEST(ServedFiles, BuiltInFileRequestsOverLoopback) {
  jxoRegisterBasicServedFiles();
  jxoRegisterBasicServedFiles();  // once per process however often called
  const std::string js = jxoGetResourceString("jxoWebSockets.js");
  const std::string flash = jxoGetResourceString("jxoWebSocketsFlash.js");
  const std::string sse = jxoGetResourceString("jxoWebSocketsEventSource.js");
  ASSERT_NE(js.find("{%host%}"), std::string::npos);
  ASSERT_NE(jxoGetResourceString("jxoWebSockets.html").find("ws{%ssl%}://{%host%}:{%port%}/"), std::string::npos);

  const TjxoWSBuiltInFileOptions plain;
  TjxoWSBuiltInFileOptions fallBacks;
  fallBacks.FlashFallBack = fallBacks.EventSourceFallBack = true;
  TjxoWSBuiltInFileOptions noFiles;
  noFiles.JavascriptFiles = noFiles.HTMLFiles = false;
  const std::string jsType = "text/javascript; charset=utf-8";

  enum Expect { kFile, kNotFound, kSilentTrue, kNotMine };
  struct Case {
    const char* line;
    const TjxoWSBuiltInFileOptions* options;
    Expect expect;
    std::vector<std::string> files;  // resource files, in order
    std::string type;
  } cases[] = {
      {"GET /js/jxoWebSockets.js HTTP/1.1", &plain, kFile, {"jxoWebSockets.js"}, jsType},
      {"GET /js/jxoWebSockets.js HTTP/1.1",
       &fallBacks,
       kFile,
       {"jxoWebSocketsEventSource.js", "jxoWebSocketsFlash.js", "jxoWebSockets.js"},
       jsType},
      {"GET /JXOWEBSOCKETS.JS HTTP/1.1", &fallBacks, kFile, {"jxoWebSockets.js"}, jsType},
      {"GET /jxoWebSocketsFlash.js HTTP/1.1", &plain, kFile, {"jxoWebSocketsFlash.js"}, jsType},
      {"GET /x/JXOWEBSOCKETS.HTML HTTP/1.1", &plain, kFile, {"jxoWebSockets.html"}, "text/html"},
      {"GET /js/unknown.js HTTP/1.1", &plain, kNotFound, {}, ""},
      // A request names one file: a list would let a client have one file
      // copied into the reply as often as its request line has room for.
      {"GET /jxoWebSockets.js,jxoWebSockets.js HTTP/1.1", &plain, kNotFound, {}, ""},
      {"GET /jxoWebSocketsFlash.js,jxoWebSockets.js HTTP/1.1", &fallBacks, kNotFound, {}, ""},
      {"GET /jxoWebSockets.html,jxoWebSockets.html HTTP/1.1", &plain, kNotFound, {}, ""},
      {"GET /style.css HTTP/1.1", &plain, kNotFound, {}, ""},
      {"GET /js/unknown.js HTTP/1.1", &noFiles, kNotMine, {}, ""},
      {"GET /jxoWebSockets.html HTTP/1.1", &noFiles, kNotMine, {}, ""},
      {"GET /favicon.ico HTTP/1.1", &plain, kSilentTrue, {}, ""},
      {"GET /WebSocketMain.swf HTTP/1.1", &plain, kSilentTrue, {}, ""},  // no such resource: nothing sent
      {"GET /jxoWebSockets.js?v=1 HTTP/1.1", &plain, kNotMine, {}, ""},
      {"GET /index.htm HTTP/1.1", &plain, kNotMine, {}, ""},
      {"POST /jxoWebSockets.js HTTP/1.1", &plain, kNotMine, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServerPair pair;
    const int port = pair.conn->LocalPort();
    const bool result = jxoDoServeBuiltInFile(*pair.conn, c.line, 0, true, *c.options);
    EXPECT_EQ(result, c.expect != kNotMine);
    switch (c.expect) {
      case kFile: {
        std::string body;
        for (const auto& f : c.files) body += Filled(f, "127.0.0.1", port) + "\r\n";
        const Reply r = Split(pair.Receive());  // to end of stream: the server closed
        EXPECT_EQ(r.head, OkHead(c.type));
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.body.find("{%"), std::string::npos);
        break;
      }
      case kNotFound:
        EXPECT_EQ(pair.Receive(), "HTTP/1.1 404 Not Found\r\n\r\n");
        break;
      case kSilentTrue:
        EXPECT_EQ(pair.Pending(), "");
        break;
      case kNotMine:
        EXPECT_EQ(pair.Pending(), "");
        EXPECT_FALSE(pair.conn->Disconnected());
        break;
    }
  }
}

TEST(ServedFiles, FaviconWithoutNotFoundReplyIsNotDealtWith) {
  ServerPair pair;
  EXPECT_FALSE(jxoDoServeBuiltInFile(*pair.conn, "GET /favicon.ico HTTP/1.1", 0, false, {}));
  EXPECT_EQ(pair.Pending(), "");
}

// The page served over IPv6 puts the address in brackets; with TLS on it
// points at "wss".
TEST(ServedFiles, PageOverIPv6AndTLSPointsBackAtTheServer) {
  jxoRegisterBasicServedFiles();
  std::unique_ptr<ServerPair> pair;
  try {
    pair = std::make_unique<ServerPair>(true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  pair->conn->FServerSSL = true;
  ASSERT_TRUE(jxoDoServeBuiltInFile(*pair->conn, "GET /jxoWebSockets.html HTTP/1.1", 0, true, {}));
  const Reply r = Split(pair->Receive());
  EXPECT_EQ(r.head, OkHead("text/html"));
  EXPECT_NE(r.body.find("wss://[::1]:" + std::to_string(pair->conn->LocalPort()) + "/"), std::string::npos);
  EXPECT_EQ(r.body, Filled("jxoWebSockets.html", "[::1]", pair->conn->LocalPort(), true) + "\r\n");
}
