// HTTP/2 on the WebSocket server against clients that no one here wrote, over
// TLS with ALPN "h2" and over cleartext with prior knowledge: nghttp (served
// files with their types, server push of the pre-load links, concurrent
// streams of a large body through small windows), curl, h2load, python3-h2 as
// a strict client (windows of 0, header table size 0, a thousand requests on
// one connection), and raw frames over python3-hyperframe for the errors that
// end a stream or the connection.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../HTTP2/frame_test_util.h"
#include "../WebSocket/server_test_util.h"
#include "jxoHTTP2_ServerConnection.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "test_certs.h"
#include "test_process.h"

using namespace srvtest;

namespace {

constexpr size_t kBigSize = 300000;

// A served file larger than any window, so that flow control decides.
class BigFile : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override { return std::string(kBigSize - 2, 'b'); }  // + CR LF
  static std::string GetFileName() { return "big.js"; }
};

bool Have(const std::vector<std::string>& aArgs) { return jxo::test::RunProgram(aArgs) == 0; }

std::string Script() { return std::string(JXO_TEST_DATA_DIR) + "/http2/h2_client.py"; }

// The server with HTTP/2 on, its test page's script as the page's pre-load link.
struct H2Server {
  explicit H2Server(bool aTLS, int aMaxStreams = 0) {
    static const bool registered = [] {
      TjxoWSHTTPResponse::RegisterFileName<BigFile>();
      return true;
    }();
    (void)registered;
    server.Options().HTMLFiles = true;
    server.HTTP2Options().Enabled = true;
    if (aMaxStreams > 0) server.HTTP2Options().Settings.MaxConcurrentStreams = aMaxStreams;
    jxo::plat::StringList links;
    links.Add("/jxoWebSockets.js");
    server.PushPromiseList().AddPushPromise("/jxoWebSockets.html", links);
    if (aTLS) {
      const auto& certs = jxo::test::GetTestCerts();
      server.SSLOptions().CertFile = certs.serverCert;
      server.SSLOptions().KeyFile = certs.serverKey;
      server.SetSSL(true);
    }
    Listen(server);
  }
  std::string Url(const std::string& aPath) {
    return std::string(server.SSL() ? "https://localhost:" : "http://127.0.0.1:") +
           std::to_string(server.BoundPort()) + aPath;
  }
  TjxoWebSocketServer server;
};

class Http2Peers : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Transport, Http2Peers, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("TLS") : std::string("Cleartext"); });

size_t Count(const std::string& aText, const std::string& aWhat) {
  size_t n = 0;
  for (size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1)) ++n;
  return n;
}

TEST_P(Http2Peers, NghttpFetchesThePageWithItsPushedScript) {
  if (!Have({"nghttp", "--version"})) GTEST_SKIP() << "nghttp missing (scripts/setup.sh installs nghttp2-client)";
  H2Server s(GetParam());
  std::string out;
  const int rc = jxo::test::RunProgram({"nghttp", "-nv", "-t", "20", s.Url("/jxoWebSockets.html")}, &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("recv PUSH_PROMISE frame"), std::string::npos) << out;
  EXPECT_NE(out.find("recv (stream_id=13) content-type: text/html"), std::string::npos) << out;
  EXPECT_NE(out.find("recv (stream_id=2) content-type: text/javascript; charset=utf-8"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "; END_STREAM"), 3u) << out;  // the request, the page and the pushed script
  EXPECT_EQ(out.find("RST_STREAM"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "error_code="), Count(out, "error_code=NO_ERROR")) << out;  // nghttp's own GOAWAY
}

// Eight requests of a 300 KB file at once through windows of 4 KiB (streams)
// and 16 KiB (connection): every body arrives whole.
TEST_P(Http2Peers, NghttpConcurrentStreamsThroughSmallWindows) {
  if (!Have({"nghttp", "--version"})) GTEST_SKIP() << "nghttp missing";
  H2Server s(GetParam());
  std::string out;
  const int rc =
      jxo::test::RunProgram({"nghttp", "-ns", "-m", "8", "-w", "12", "-W", "14", "-t", "30", s.Url("/big.js")}, &out);
  ASSERT_EQ(rc, 0) << out.substr(0, 2000);
  std::smatch m;
  const std::regex line(R"(\s200\s+(\S+)\s+/big\.js)");
  size_t whole = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    if ((*it)[1] == "292K") ++whole;  // nghttp shows 300000 octets as 292K
  EXPECT_EQ(whole, 8u) << out;
}

TEST_P(Http2Peers, CurlFetchesTheServedFiles) {
  if (!Have({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  H2Server s(GetParam());
  const std::vector<std::string> http2 =
      GetParam() ? std::vector<std::string>{"--http2", "--cacert", jxo::test::GetTestCerts().caCert}
                 : std::vector<std::string>{"--http2-prior-knowledge"};
  const struct {
    const char* path;
    const char* reply;
  } rows[] = {
      {"/jxoWebSockets.js", "2 200 text/javascript; charset=utf-8"},
      {"/jxoWebSockets.html", "2 200 text/html"},
      {"/big.js", "2 200 text/javascript; charset=utf-8"},
      {"/nothing.js", "2 404 "},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                     "%{http_version} %{response_code} %{content_type} %{size_download}"};
    args.insert(args.end(), http2.begin(), http2.end());
    args.push_back(s.Url(r.path));
    std::string out;
    EXPECT_EQ(jxo::test::RunProgram(args, &out), 0) << out;
    EXPECT_EQ(out.rfind(r.reply, 0), 0u) << r.path << ": " << out;
    if (std::string(r.path) == "/big.js") {
      EXPECT_NE(out.find(" " + std::to_string(kBigSize)), std::string::npos) << out;
    }
  }
}

TEST_P(Http2Peers, H2loadCompletesEveryRequest) {
  if (!Have({"h2load", "--version"})) GTEST_SKIP() << "h2load missing";
  H2Server s(GetParam());
  std::string out;
  ASSERT_EQ(jxo::test::RunProgram(
                {"h2load", "-n", "5000", "-c", "10", "-m", "10", "-T", "30", s.Url("/jxoWebSockets.html")}, &out),
            0)
      << out;
  EXPECT_NE(out.find("5000 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos) << out;
}

bool HaveH2() { return Have({"/usr/bin/python3", "-c", "import h2, hyperframe"}); }

// python3-h2 raises on any protocol error it sees: every scenario ends with
// its result line and exit code 0.
TEST_P(Http2Peers, StrictClientSeesNoProtocolError) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 missing (scripts/setup.sh installs it)";
  H2Server s(GetParam());
  const std::string ca = GetParam() ? jxo::test::GetTestCerts().caCert : "-";
  const std::string port = std::to_string(s.server.BoundPort());
  std::string out;
  ASSERT_EQ(jxo::test::RunProgram({"/usr/bin/python3", Script(), "strict", port, ca, "concurrent", "/big.js"}, &out),
            0)
      << out;
  EXPECT_EQ(out, "body 1 300000\nbody 3 300000\n");
  ASSERT_EQ(jxo::test::RunProgram({"/usr/bin/python3", Script(), "strict", port, ca, "tablesize", "/jxoWebSockets.js",
                                   "20"},
                                  &out),
            0)
      << out;
  EXPECT_EQ(out, "done 20 1\n");
  // A later SETTINGS changes only what it carries: push stays off for the
  // page that has pre-load links, and the header table stays empty.
  ASSERT_EQ(jxo::test::RunProgram({"/usr/bin/python3", Script(), "strict", port, ca, "latersettings",
                                   "/jxoWebSockets.html", "20"},
                                  &out),
            0)
      << out;
  EXPECT_EQ(out, "done 20 1\n");
}

// A thousand requests one after another on one connection of a server that
// allows 100 streams: each stream is freed once answered.
TEST(Http2Strict, AThousandRequestsOnOneConnection) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 missing";
  H2Server s(false, 100);
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", Script(), "strict", std::to_string(s.server.BoundPort()), "-", "sequential",
           "/jxoWebSockets.js", "1000", "hold"});
  ASSERT_TRUE(p.WaitForOutput("done 1000 1", 120000)) << p.Output();
  auto c = s.server.GetConnectionByIndex(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HTTP2ConcurrentStreams(), 0u);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

// Raw frames after the preface and what the server answers: the errors that
// end the connection with GOAWAY (naming the last stream that came in) and the
// one that only resets its stream.
TEST(Http2Raw, ErrorTable) {
  if (!HaveH2()) GTEST_SKIP() << "python3-hyperframe missing";
  using namespace h2test;
  auto get = [](uint32_t aStream) {
    TjxoHTTP2_HPACK fresh;  // a fresh encoder's block refers to no dynamic entry
    return Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, aStream,
                 Block(fresh, {":method: GET", ":scheme: http", ":path: /jxoWebSockets.js", ":authority: h"}));
  };
  const TBytes settings = Frame(h2ftSETTINGS, 0, 0);
  auto setting = [](uint16_t aId, uint32_t aValue) {
    return Frame(h2ftSETTINGS, 0, 0, Cat({{uint8_t(aId >> 8), uint8_t(aId)}, U32(aValue)}));
  };
  const TBytes headersOpen = Frame(h2ftHEADERS, 0, 1, {0x82});  // a block that CONTINUATION must end
  const struct {
    const char* what;
    TBytes frames;
    std::vector<std::string> lines;  // expected among the answer, in this order
  } rows[] = {
      {"first frame not SETTINGS", get(1), {"GOAWAY last=0 code=1"}},
      {"even stream from a client", Cat({settings, get(2)}), {"GOAWAY last=0 code=1"}},
      {"connection window overflow", Cat({settings, Frame(h2ftWINDOW_UPDATE, 0, 0, U32(0x7FFFFFFF))}),
       {"GOAWAY last=0 code=3"}},
      {"SETTINGS of 7 octets", Cat({settings, Frame(h2ftSETTINGS, 0, 0, TBytes(7))}), {"GOAWAY last=0 code=6"}},
      {"SETTINGS ACK with a payload", Cat({settings, Frame(h2ftSETTINGS, kH2FlagAck, 0, TBytes(6))}),
       {"GOAWAY last=0 code=6"}},
      {"SETTINGS on a stream", Cat({settings, Frame(h2ftSETTINGS, 0, 1)}), {"GOAWAY last=0 code=1"}},
      {"ENABLE_PUSH 2", Cat({settings, setting(2, 2)}), {"GOAWAY last=0 code=1"}},
      {"INITIAL_WINDOW_SIZE past 2^31-1", Cat({settings, setting(4, 0x80000000u)}), {"GOAWAY last=0 code=3"}},
      {"MAX_FRAME_SIZE below 16384", Cat({settings, setting(5, 16383)}), {"GOAWAY last=0 code=1"}},
      {"PING of 7 octets", Cat({settings, Frame(h2ftPING, 0, 0, TBytes(7))}), {"GOAWAY last=0 code=6"}},
      {"PING on a stream", Cat({settings, Frame(h2ftPING, 0, 1, TBytes(8))}), {"GOAWAY last=0 code=1"}},
      {"frame longer than 16384", Cat({settings, Frame(h2ftPING, 0, 0, TBytes(16385))}), {"GOAWAY last=0 code=6"}},
      {"connection WINDOW_UPDATE of 0", Cat({settings, Frame(h2ftWINDOW_UPDATE, 0, 0, U32(0))}),
       {"GOAWAY last=0 code=1"}},
      {"DATA on stream 0", Cat({settings, Frame(h2ftDATA, 0, 0, {'x'})}), {"GOAWAY last=0 code=1"}},
      {"HEADERS on stream 0", Cat({settings, Frame(h2ftHEADERS, kH2FlagEndHeaders, 0, {0x82})}),
       {"GOAWAY last=0 code=1"}},
      {"CONTINUATION with no header block", Cat({settings, Frame(h2ftCONTINUATION, kH2FlagEndHeaders, 1, {0x84})}),
       {"GOAWAY last=0 code=1"}},
      {"another frame inside a header block", Cat({settings, headersOpen, Frame(h2ftPING, 0, 0, TBytes(8))}),
       {"GOAWAY last=0 code=1"}},
      {"header block naming no table entry",
       Cat({settings, Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, 1, {0xFE})}),
       {"GOAWAY last=0 code=9"}},
      {"padding longer than the frame",
       Cat({settings, Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagPadded, 1, {5, 0x82})}),
       {"GOAWAY last=0 code=1"}},
      {"error after a request came in", Cat({settings, get(1), Frame(h2ftPING, 0, 0, TBytes(7))}),
       {"GOAWAY last=1 code=6"}},
      {"RST_STREAM on an idle stream", Cat({settings, Frame(h2ftRST_STREAM, 0, 7, U32(8))}), {"GOAWAY last=0 code=1"}},
      {"stream error keeps the connection, an unknown frame type is skipped",
       Cat({settings, get(1), Frame(h2ftPRIORITY, 0, 3, Cat({U32(3), {16}})), Frame(0xFA, 0, 0, {1, 2, 3}), get(5)}),
       {"RST_STREAM s=3 code=1", "DATA s=1 end=1", "DATA s=5 end=1", "silent"}},
  };
  for (const auto& r : rows) {
    H2Server s(false);
    std::vector<std::string> args = {"/usr/bin/python3", Script(), "raw", std::to_string(s.server.BoundPort()),
                                     ToHex(r.frames)};
    std::string out;
    ASSERT_EQ(jxo::test::RunProgram(args, &out), 0) << r.what << "\n" << out;
    size_t at = 0;
    for (const std::string& want : r.lines) {
      at = out.find(want + "\n", at);
      ASSERT_NE(at, std::string::npos) << r.what << ": " << want << " in\n" << out;
    }
    // A GOAWAY ends the connection; a reset stream leaves it open (silent).
    const bool kept = r.lines.back() == "silent";
    EXPECT_EQ(out.find("GOAWAY") == std::string::npos, kept) << r.what << "\n" << out;
    EXPECT_EQ(out.find("silent") != std::string::npos, kept) << r.what << "\n" << out;
  }
}

}  // namespace
