// The HTTP server variant against curl, nghttp and h2load (HTTP/1.1, HTTP/2
// over TLS with ALPN and with prior knowledge) and a python3 http.server
// upstream: document-root files and traversal refusals, the credential
// checks, multipart uploads and forwarding.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../HTTP/jwt_test_support.h"
#include "../WebSocket/server_test_util.h"
#include "jxoHTTP_JWT_Server.h"
#include "jxoWebSocket_HTTPServer.h"
#include "test_certs.h"
#include "test_log.h"
#include "test_process.h"
#include "test_proxies.h"
#include "test_pyscript.h"
#include "test_timing.h"

namespace fs = std::filesystem;
using namespace srvtest;

namespace {

// True only when the program runs and exits with 0, so a missing tool leads to a skip instead of a
// failure.
bool Have(const std::vector<std::string>& aArgs) { return jxo::test::RunProgram(aArgs) == 0; }

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists. Binary mode keeps the octets as they are.
std::string ReadFile(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The way curl reaches the server: plain HTTP/1.1, HTTP/2 from the first octet on a cleartext
// connection, or HTTP/2 chosen through ALPN during the TLS handshake.
enum class Wire { H1, H2Clear, H2TLS };

// One server with its own temporary folder. The constructor does not listen, so a test sets
// handlers, options and files first and then calls Start; Url and Fetch need the bound port and
// work only after that.
struct Server {
  explicit Server(Wire aWire = Wire::H1) : wire(aWire), dir(jxo::test::MakeTempDir("jxo_httpserver_")) {
    // On for every wire, HTTP/1.1 included: the same listener has to tell the protocols apart by
    // what the client sends.
    server.HTTP2Options().Enabled = true;
    if (wire == Wire::H2TLS) {
      const auto& certs = jxo::test::GetTestCerts();
      server.SSLOptions().CertFile = certs.serverCert;
      server.SSLOptions().KeyFile = certs.serverKey;
      server.SetSSL(true);
    }
  }
  ~Server() {
    // The server stops before its folder is deleted, so no upload is still being written there.
    server.ShutdownLive();
    fs::remove_all(dir);
  }
  void Start() { Listen(server); }
  // Uploads stream to files: saved ones into the returned folder, temporary ones into dir.
  fs::path SaveUploads() {
    const fs::path save = dir / "save";
    // The save folder lies inside dir, while temporary files go directly into dir. A test can
    // therefore look at the two separately, and the destructor removes both.
    fs::create_directories(save);
    server.HTTPUploadFiles().StreamType = pstFileStream;
    server.HTTPUploadFiles().SaveDirectory = save.string();
    server.HTTPUploadFiles().TempDirectory = dir.string();
    return save;
  }
  std::string Url(const std::string& aPath) {
    // TLS uses the host name because curl checks it against the certificate.
    return std::string(server.SSL() ? "https://localhost:" : "http://127.0.0.1:") +
           std::to_string(server.BoundPort()) + aPath;
  }
  std::vector<std::string> Curl(const std::vector<std::string>& aArgs) {
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "60"};
    if (wire == Wire::H2Clear) args.push_back("--http2-prior-knowledge");
    if (wire == Wire::H2TLS) args.insert(args.end(), {"--http2", "--cacert", jxo::test::GetTestCerts().caCert});
    // The caller's options come last, so they can override the ones above, as --http1.1 does with
    // --http2 in the Alt-Svc test.
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    return args;
  }
  // "<status> <content type>|<body>"
  std::string Fetch(const std::string& aPath, const std::vector<std::string>& aExtra = {}) {
    // Without --path-as-is curl would fold "/../" itself, and the traversal paths would never
    // reach the server.
    std::vector<std::string> args = {"--path-as-is", "-w", "\n%{response_code} %{content_type}"};
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    args.push_back(Url(aPath));
    std::string out;
    jxo::test::RunProgram(Curl(args), &out);
    // The status line is written after the body, so the last newline separates them even when the
    // body has newlines of its own. For example "app\n200 text/plain" becomes "200
    // text/plain|app". With "-D -" the response headers come first in the output and so stand
    // right after the bar. curl's exit code is not looked at; a failed transfer shows in the
    // compared text.
    const size_t nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1) + "|" + out.substr(0, nl);
  }
  Wire wire;
  fs::path dir;
  TjxoWSHTTPServer server;
};

// Looks only at the entries directly in aDir, not in its subfolders, so files in the save folder
// do not count.
bool HasTemporaryUpload(const fs::path& aDir) {
  for (const auto& e : fs::directory_iterator(aDir))
    if (e.path().extension() == ".jxo_ps") return true;
  return false;
}

class HttpServerWire : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (!Have({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  }
};

// Runs every HttpServerWire test once per wire, with the wire's name in the test name.
INSTANTIATE_TEST_SUITE_P(Wires, HttpServerWire, ::testing::Values(Wire::H1, Wire::H2Clear, Wire::H2TLS),
                         [](const auto& i) {
                           return i.param == Wire::H1 ? std::string("HTTP1") :
                                  i.param == Wire::H2Clear ? std::string("HTTP2Cleartext") : std::string("HTTP2TLS");
                         });

TEST_P(HttpServerWire, DocumentRootServesFilesAndRefusesTraversal) {
  Server s(GetParam());
  const fs::path root = s.dir / "root";
  fs::create_directories(root / "css");
  std::ofstream(root / "css" / "a.css") << "body{}";
  std::ofstream(root / "index.html") << "<p>hi</p>";
  // Lies next to the root, not in it: a reply that contains "secret" would mean a path got out.
  std::ofstream(s.dir / "secret.txt") << "secret";
  // Two links with opposite results: this one has its target outside the root and is refused, the
  // next one points back inside and is served.
  fs::create_symlink(s.dir / "secret.txt", root / "link.txt");
  fs::create_symlink(root / "index.html", root / "inside.html");
  s.server.SetDocumentRoot(root.string() + "/");
  s.server.Charset = "utf-8";
  // Answers whatever the document root does not. The "app" prefix in a reply therefore shows that
  // the request passed the file lookup and was not refused.
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "app " + aRequest.Document;
    aResponse.ContentType = "text/plain";
  };
  s.Start();
  // The root was set with a trailing slash and is reported without it.
  EXPECT_EQ(s.server.DocumentRoot(), root.string());
  // A refusal has neither content type nor body, and the handler is not asked. The checks apply to
  // the decoded path: %2e%2e counts as "..", %2f as a slash, %5c as a backslash, and a NUL octet
  // is refused. A missing file, a folder and "//etc/passwd" are no refusals; they go on to the
  // handler.
  const struct {
    const char* Path;
    std::string Reply;
  } rows[] = {
      {"/css/a.css", "200 text/css; charset=utf-8|body{}"},
      {"/index.html", "200 text/html; charset=utf-8|<p>hi</p>"},
      {"/inside.html", "200 text/html; charset=utf-8|<p>hi</p>"},
      {"/missing.txt", "200 text/plain|app /missing.txt"},
      {"/css", "200 text/plain|app /css"},
      {"/", "200 text/plain|app /"},
      {"/../secret.txt", "404 |"},
      {"/css/../../secret.txt", "404 |"},
      {"/%2e%2e/secret.txt", "404 |"},
      {"/css%2f..%2f..%2fsecret.txt", "404 |"},
      {"/..%5csecret.txt", "404 |"},
      {"/a%00.txt", "404 |"},
      {"/link.txt", "404 |"},
      {"//etc/passwd", "200 text/plain|app //etc/passwd"},
  };
  for (const auto& r : rows) EXPECT_EQ(s.Fetch(r.Path), r.Reply) << r.Path;
}

TEST_P(HttpServerWire, MethodsReachTheirHandlers) {
  Server s(GetParam());
  // Takes POST as well as GET, as the first request below shows; PATCH goes to OnCommandOther.
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = aRequest.Command + " " + aRequest.Document + " [" + aRequest.UnparsedParams + "] " +
                            aRequest.Params.Value("a");
    aResponse.ContentType = "text/plain";
  };
  s.server.OnCommandOther = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest,
                               TjxoHTTPServerResponse& aResponse) {
    aResponse.ResponseNo = 202;
    aResponse.ContentText = "other " + aRequest.Command + " " + std::to_string(aRequest.CommandType);
  };
  s.Start();
  // The document arrives decoded, while UnparsedParams stays encoded, with the form body before
  // the query. Value("a") is decoded, so "1+x" becomes "1 x".
  EXPECT_EQ(s.Fetch("/p%20q?b=2", {"--data", "a=1+x"}), "200 text/plain|POST /p q [a=1+x&b=2] 1 x");
  // No content type is set by that handler, so the reply shows the server's default one.
  EXPECT_EQ(s.Fetch("/x", {"-X", "PATCH"}), "202 text/html; charset=ISO-8859-1|other PATCH 0");
}

TEST_P(HttpServerWire, ParseParamsDecidesWhetherParamsAreDecoded) {
  // With parsing on, "a=1%2B1&b" gives two parameters: a decodes to "1+1", and b counts although
  // it has no value. With parsing off, the form text, the unparsed text and the list stay empty,
  // but the raw query and the body can still be read.
  const struct {
    bool Parse;
    const char* Path;
    std::vector<std::string> Extra;
    const char* Reply;
  } rows[] = {
      {true, "/?a=1%2B1&b", {}, "q=a=1%2B1&b f= u=a=1%2B1&b n=2 a=1+1 body="},
      {true, "/?b=2", {"--data", "a=x+y"}, "q=b=2 f=a=x+y u=a=x+y&b=2 n=2 a=x y body=a=x+y"},
      {false, "/?a=1%2B1&b", {}, "q=a=1%2B1&b f= u= n=0 a= body="},
      {false, "/?b=2", {"--data", "a=x+y"}, "q=b=2 f= u= n=0 a= body=a=x+y"},
  };
  for (const auto& r : rows) {
    // A new server per row, so ParseParams is set before it starts listening.
    Server s(GetParam());
    s.server.ParseParams = r.Parse;
    s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest,
                               TjxoHTTPServerResponse& aResponse) {
      // A request without a body has no PostStream, so the pointer is tested before it is read.
      aResponse.ContentText = "q=" + aRequest.QueryParams + " f=" + aRequest.FormParams + " u=" +
                              aRequest.UnparsedParams + " n=" + std::to_string(aRequest.Params.Count()) +
                              " a=" + aRequest.Params.Value("a") +
                              " body=" + (aRequest.PostStream ? aRequest.PostStream->ToBytes() : std::string());
      aResponse.ContentType = "text/plain";
    };
    s.Start();
    EXPECT_EQ(s.Fetch(r.Path, r.Extra), std::string("200 text/plain|") + r.Reply) << r.Parse << " " << r.Path;
  }
}

class PathAPI : public TjxoWSAPI {
 public:
  bool DoHTTPRequest(const TjxoWSAPIHTTPRequest& aRequest, std::string& aResponse) override {
    // With position 0, rfind matches only at the start, so this is a prefix test. Returning false
    // leaves the request to the server's other handlers.
    if (aRequest.Document.rfind("/api/", 0) != 0) return false;
    aResponse = aRequest.Method + " " + aRequest.Document + " " + aRequest.QueryParams + " " + aRequest.Content;
    return true;
  }
};

// The API answers its paths over HTTP/1.x (HTTP/2 requests skip it); over
// TLS with HTTP/2 on, the HTTP/1.1 replies carry the Alt-Svc line.
TEST_P(HttpServerWire, ApiHookAndAltSvc) {
  Server s(GetParam());
  PathAPI api;
  s.server.RegisterAPI(&api);
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "app";
  };
  s.Start();
  // The path is the same on every wire; only the reply tells whether the API or OnCommandGet
  // answered.
  const std::string viaApi = s.Fetch("/api/x?q=1", {"--data", "b"});
  if (GetParam() == Wire::H1)
    EXPECT_EQ(viaApi, "200 text/plain; charset=utf-8|POST /api/x q=1 b");
  else
    EXPECT_EQ(viaApi, "200 text/html; charset=ISO-8859-1|app");
  EXPECT_EQ(s.Fetch("/other").substr(4), "text/html; charset=ISO-8859-1|app");
  if (GetParam() == Wire::H2TLS) {
    // curl takes the advertisement into its cache as h2 on this port.
    const std::string cache = (s.dir / "alt-svc.txt").string();
    // Forces HTTP/1.1 over the same TLS port, since the advertisement is looked for in an HTTP/1.1
    // reply. "-D -" puts the headers into the output, and curl writes its cache file before it
    // exits.
    const std::string h1 = s.Fetch("/other", {"--http1.1", "-D", "-", "--alt-svc", cache});
    EXPECT_NE(h1.find("Alt-Svc: h2=\":" + std::to_string(s.server.BoundPort()) + "\""), std::string::npos) << h1;
    const std::string port = std::to_string(s.server.BoundPort());
    EXPECT_NE(ReadFile(cache).find("h1 localhost " + port + " h2 localhost " + port + " "), std::string::npos)
        << ReadFile(cache);
  }
  // The API object is declared after the server and so is destroyed before it; unregistering here
  // keeps the server from holding a pointer to a dead object.
  s.server.UnRegisterAPI(&api);
}

TEST_P(HttpServerWire, UploadsLandAsDecided) {
  Server s(GetParam());
  const fs::path save = s.SaveUploads(), src = s.dir / "src";
  fs::create_directories(src);
  // This is 104,857,600 octets, a multiple of 4, so the loop's four-octet writes end exactly at
  // the end of the string. The fixed seed gives the same content in every run.
  std::string big(100 << 20, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < big.size(); i += 4) *reinterpret_cast<uint32_t*>(&big[i]) = rng();
  std::ofstream(src / "big.bin", std::ios::binary) << big;
  std::ofstream(src / "a.txt") << "alpha";
  // The upload events are not raised by the test's own thread, so both lists are guarded.
  std::mutex lock;
  std::vector<std::string> fields, saved;
  s.server.OnHTTPUploadReadInput = [&](void*, const std::string& aName, const std::string& aValue) {
    std::lock_guard g(lock);
    fields.push_back(aName + "=" + aValue);
  };
  s.server.OnHTTPUploadAfterSaveFile = [&](void*, const std::string& aName, const std::string&) {
    std::lock_guard g(lock);
    saved.push_back(aName);
  };
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "ok";
  };
  s.Start();
  // Three file parts and two fields in one body. The name "../x.txt" tries to leave the save
  // folder, the second name is not ASCII, and the third file is far larger than the others.
  const std::string reply = s.Fetch("/up", {"-F", "f1=v1", "-F", "f2=caf\xC3\xA9", "-F",
                                            "a=@" + (src / "a.txt").string() + ";filename=../x.txt", "-F",
                                            "b=@" + (src / "a.txt").string() + ";filename=\xC3\xA9t\xC3\xA9.txt", "-F",
                                            "big=@" + (src / "big.bin").string()});
  EXPECT_EQ(reply, "200 text/html; charset=ISO-8859-1|ok");
  // The reply is not taken as a sign that the save events are over. The predicate locks and
  // unlocks on every try, so the handlers can get in between; the lock below is taken only after
  // the wait, since the mutex is not recursive.
  jxo::test::WaitUntil([&] {
    std::lock_guard g(lock);
    return saved.size() == 3;
  }, 10000);
  std::lock_guard g(lock);
  // The events follow the order of the parts, and "../x.txt" is reported by its last segment only.
  EXPECT_EQ(saved, (std::vector<std::string>{"x.txt", "\xC3\xA9t\xC3\xA9.txt", "big.bin"}));
  // curl sends field values without a signature: Windows-1252 reading, as decided.
  EXPECT_EQ(fields, (std::vector<std::string>{"f1=v1", "f2=caf\xC3\x83\xC2\xA9"}));
  EXPECT_EQ(ReadFile(save / "x.txt"), "alpha");
  EXPECT_EQ(ReadFile(save / "\xC3\xA9t\xC3\xA9.txt"), "alpha");
  // Compared inside EXPECT_TRUE so that a failure does not print 100 MB of binary text.
  EXPECT_TRUE(ReadFile(save / "big.bin") == big) << "the large file differs";
  // This is where "../x.txt" would have landed, one level above the save folder.
  EXPECT_FALSE(fs::exists(s.dir / "x.txt"));
  // Once the parts are saved, the raw bodies they were cut from must be gone.
  for (const auto& e : fs::directory_iterator(s.dir)) EXPECT_NE(e.path().extension(), ".jxo_ps") << e.path();
}

// python3-requests writes its parts its own way: a 32-digit hex boundary,
// no Content-Type on any part, the UTF-8 file name as it stands.
TEST(HttpServerUploads, PythonRequestsPartsWithoutTypes) {
  if (!jxo::test::HavePythonModule("requests")) GTEST_SKIP() << "python3-requests missing";
  Server s;
  const fs::path save = s.SaveUploads();
  jxo::test::EventLog fields, saved;
  s.server.OnHTTPUploadReadInput = [&](void*, const std::string& aName, const std::string& aValue) {
    fields.Add(aName + "=" + aValue);
  };
  s.server.OnHTTPUploadAfterSaveFile = [&](void*, const std::string& aName, const std::string&) { saved.Add(aName); };
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "ok";
  };
  s.Start();
  std::string out;
  // The second file repeats all 256 octet values 400 times, 102,400 octets in all. It contains CR,
  // LF and hyphens, which must not be taken for part boundaries.
  EXPECT_EQ(jxo::test::RunProgram({"/usr/bin/python3", "-c", R"(
import requests, sys
r = requests.post(sys.argv[1], data={"f1": "v1"}, timeout=20,
                  files={"b": ("\u00e9t\u00e9.txt", b"alpha"), "c": ("c.bin", bytes(range(256)) * 400)})
print(r.status_code, r.text))",
                                   s.Url("/up")},
                                  &out),
            0)
      << out;
  EXPECT_EQ(out, "200 ok\n");
  // Waits for both save events before the lists and files below are read.
  ASSERT_TRUE(saved.WaitCount(2)) << saved.All();
  EXPECT_EQ(saved.Lines(), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9.txt", "c.bin"}));
  EXPECT_EQ(fields.Lines(), std::vector<std::string>{"f1=v1"});
  EXPECT_EQ(ReadFile(save / "\xC3\xA9t\xC3\xA9.txt"), "alpha");
  // Rebuilds the content the script sent, in the same order.
  std::string pattern;
  for (int i = 0; i < 400; ++i)
    for (int b = 0; b < 256; ++b) pattern.push_back(char(b));
  EXPECT_TRUE(ReadFile(save / "c.bin") == pattern) << "the binary part differs";
}

// An XHR post over HTTP/2 goes into its event stream, is answered on its own
// stream, and the connection serves the next request.
TEST(HttpServerHTTP2, XHRPostStaysOnItsStream) {
  if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  jxo::test::EventLog log;
  Server s(Wire::H2Clear);
  // The event stream that the post refers to is only available with this option on.
  s.server.FallBack().ServerSentEvents.Enabled = true;
  s.server.OnMessage = [&](TjxoWSConnection* c, const std::string& t) { log.Add(c->Guid() + " " + t); };
  s.server.OnConnect = [&](TjxoWSConnection* c) { log.Add("connect " + c->Guid()); };
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "next";
  };
  s.Start();
  // A separate HTTP/1.1 connection holds the event stream. It has to stay open during the post,
  // because the post names this connection by its Guid.
  RawClient stream(s.server.BoundPort());
  stream.Send("GET /room HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(log.WaitFor("connect "));
  // Cuts off the eight characters of "connect " and leaves the Guid.
  const std::string guid = log.Find("connect ").substr(8);
  std::string out;
  EXPECT_EQ(jxo::test::RunProgram({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/http/h2_post_then_get.py",
                                   std::to_string(s.server.BoundPort()), "/jxo/xhr/" + guid, "abcde", "/after"},
                                  &out),
            0)
      << out;
  // The post is answered with 200 and no body; the second line comes from the GET that follows it.
  EXPECT_EQ(out, "200 \n200 next\n");
  // The message must be raised under the event stream's Guid, not under that of the connection
  // that posted it.
  EXPECT_TRUE(log.WaitFor(guid + " abcde"));
}

// A body cut short leaves no temporary file and saves nothing; with
// RemoveBoundaries off a whole upload stays under its temporary name.
TEST(HttpServerUploads, TemporaryFiles) {
  Server s;
  const fs::path save = s.SaveUploads();
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "ok";
  };
  s.Start();
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nabc\r\n--B--\r\n";
  // Announces the full length, although the first client below sends only 20 octets of the body.
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    RawClient client(s.server.BoundPort());
    // The cut falls inside the part's header line. A temporary file appears all the same, so the
    // body is written as it arrives, before any part can be decoded.
    client.Send(head + body.substr(0, 20));
    ASSERT_TRUE(jxo::test::WaitUntil([&] { return HasTemporaryUpload(s.dir); }, 5000));
  }
  // Leaving the block closed the client's connection, which is how the server learns that the rest
  // will not come. The removal happens on the server's side and needs a wait.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return !HasTemporaryUpload(s.dir); }, 5000));
  EXPECT_TRUE(fs::is_empty(save));
  // Changed while the server runs; the next request already follows it.
  s.server.HTTPUploadFiles().RemoveBoundaries = false;
  RawClient client(s.server.BoundPort());
  client.Send(head + body);
  // The server closes after its reply, so the checks below look at a finished request.
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_NE(client.Data().find("ok"), std::string::npos) << client.Data();
  EXPECT_TRUE(HasTemporaryUpload(s.dir));
  EXPECT_TRUE(fs::is_empty(save));
  // Clears the temporary file that was left on purpose, so the last check starts clean. The save
  // folder lies inside and has to be made again.
  fs::remove_all(s.dir);
  fs::create_directories(save);
  // Under MinSize the body stays in memory: no temporary file, nothing decoded.
  s.server.HTTPUploadFiles().RemoveBoundaries = true;
  // The body has fewer than 100 octets, well below this limit.
  s.server.HTTPUploadFiles().MinSize = 1000;
  RawClient small(s.server.BoundPort());
  small.Send(head + body);
  EXPECT_TRUE(small.WaitClosed());
  EXPECT_NE(small.Data().find("ok"), std::string::npos) << small.Data();
  EXPECT_FALSE(HasTemporaryUpload(s.dir));
  EXPECT_TRUE(fs::is_empty(save));
}

TEST_P(HttpServerWire, UnauthorisedUploadLeavesNoFile) {
  Server s(GetParam());
  const fs::path save = s.SaveUploads();
  s.server.Authentication().Enabled = true;
  s.server.Authentication().Basic.Enabled = true;
  // An entry is written as name=password, while curl takes name:password.
  s.server.Authentication().AuthUsers.Add("user=pw");
  bool reached = false;
  s.server.OnCommandGet = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse&) { reached = true; };
  s.Start();
  // The whole upload is sent with a wrong password. Neither a saved file, nor a temporary one, nor
  // a call of the handler may result.
  EXPECT_EQ(s.Fetch("/up", {"-F", "a=@/etc/hostname;filename=h.txt", "-u", "user:wrong"}).substr(0, 4), "401 ");
  EXPECT_TRUE(fs::is_empty(save));
  EXPECT_FALSE(HasTemporaryUpload(s.dir));
  EXPECT_FALSE(reached);
  // The same upload with the right password is saved, which shows that the empty folder above was
  // due to the credentials.
  EXPECT_EQ(s.Fetch("/up", {"-F", "a=@/etc/hostname;filename=h.txt", "-u", "user:pw"}).substr(0, 4), "200 ");
  // The saved file may appear later than the reply.
  jxo::test::WaitUntil([&] { return fs::exists(save / "h.txt"); }, 10000);
  EXPECT_TRUE(fs::exists(save / "h.txt"));
}

TEST_P(HttpServerWire, AuthorisationMatrix) {
  Server s(GetParam());
  TjxoHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = "matrix secret";
  s.server.Authentication().Enabled = true;
  s.server.Authentication().JWT.JWT = &jwt;
  // JWT and Basic are on together, and either one alone is enough to get in.
  s.server.Authentication().Basic.Enabled = true;
  s.server.Authentication().AuthUsers.Add("user=pw");
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "in " + aRequest.AuthUsername;
  };
  s.Start();
  // The two tokens have the same claims and algorithm and differ only in the secret that signed
  // them.
  const std::string valid = jxo::test::JwtMakeToken(jwtHS256, R"({"sub":"t"})", "matrix secret");
  const std::string invalid = jxo::test::JwtMakeToken(jwtHS256, R"({"sub":"t"})", "other secret");
  // One made by python3-jwt as well.
  std::string pyjwt;
  // This token uses HS384 with the same secret, so the server has to go by the token's algorithm
  // and not assume HS256.
  jxo::test::RunProgram({"/usr/bin/python3", "-c",
                         "import jwt; print(jwt.encode({'sub': 'py'}, 'matrix secret', algorithm='HS384'))"},
                        &pyjwt);
  // print adds a newline, which must not end up inside the Authorization header.
  pyjwt = pyjwt.substr(0, pyjwt.find('\n'));
  // An empty token leaves out the Authorization header and a null Basic leaves out -u, so {"",
  // nullptr} is a request without credentials.
  const struct {
    std::string Token;
    const char* Basic;
    std::string Reply;
  } rows[] = {
      {valid, nullptr, "200 "},  {invalid, nullptr, "401 "}, {"", nullptr, "401 "},
      {"", "user:pw", "200 "},   {"", "user:no", "401 "},    {invalid, "user:no", "401 "},
      {pyjwt, nullptr, "200 "},
  };
  for (const auto& r : rows) {
    std::vector<std::string> extra = {"-D", "-"};
    if (!r.Token.empty()) extra.insert(extra.end(), {"-H", "Authorization: Bearer " + r.Token});
    if (r.Basic) extra.insert(extra.end(), {"-u", r.Basic});
    const std::string reply = s.Fetch("/x", extra);
    EXPECT_EQ(reply.substr(0, 4), r.Reply) << (r.Basic ? r.Basic : "") << " " << reply;
    // A refusal must offer both schemes, the Basic realm and Bearer. "-D -" makes these headers
    // part of the reply text.
    if (r.Reply == "401 ") {
      EXPECT_NE(reply.find("realm=\"jxoWebSockets 2022.8.0\""), std::string::npos) << reply;
      EXPECT_NE(reply.find("Bearer"), std::string::npos) << reply;
    }
  }
}

// python3 http.server as the upstream: it echoes what it got, and answers
// /missing with 404 and /moved with a redirect.
TEST(HttpServerForward, ToPythonUpstream) {
  if (!Have({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  jxo::test::PyScript upstream("http/echo_upstream.py", {});
  Server s;
  std::mutex lock;
  std::vector<std::string> after;
  // Read by the handler on each request and changed further down, so access goes through the lock.
  std::string url = "http://127.0.0.1:" + std::to_string(upstream.Port());
  s.server.OnBeforeForwardHTTP = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoWSServerForwardHTTP& aForward) {
    aForward.Enabled = true;
    std::lock_guard g(lock);
    aForward.URL = url;
  };
  s.server.OnAfterForwardHTTP = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse,
                                    const std::exception* E) {
    std::lock_guard g(lock);
    after.push_back(std::to_string(aResponse.ResponseNo) + (E ? " error" : ""));
  };
  s.Start();
  // %20 and %2F must reach the upstream as they were sent: decoding and encoding the path again
  // could turn %2F into a plain slash.
  const std::string echo = s.Fetch("/a%20b?x=1&y=%2F", {"-H", "X-Custom: 7", "-H", "Pragma: no", "-H", "TE: trailers"});
  EXPECT_EQ(echo.substr(0, 4), "200 ") << echo;
  EXPECT_NE(echo.find("path=/a%20b?x=1&y=%2F\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("x-custom: 7\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("user-agent: curl/"), std::string::npos) << echo;
  // Host is rewritten to name the upstream; the host the client asked for moves to
  // X-Forwarded-Host.
  EXPECT_NE(echo.find("host: 127.0.0.1:" + std::to_string(upstream.Port()) + "\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("x-forwarded-for: 127.0.0.1\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("x-forwarded-host: 127.0.0.1:" + std::to_string(s.server.BoundPort()) + "\n"),
            std::string::npos)
      << echo;
  EXPECT_EQ(echo.find("pragma:"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("te:"), std::string::npos) << echo;
  EXPECT_EQ(s.Fetch("/missing"), "404 text/plain|no such thing");
  // The redirect goes back to the client as it is; the forwarding side does not follow it.
  const std::string moved = s.Fetch("/moved", {"-D", "-"});
  EXPECT_EQ(moved.substr(0, 4), "302 ") << moved;
  EXPECT_NE(moved.find("Location: /elsewhere"), std::string::npos) << moved;
  EXPECT_EQ(s.Fetch("/post", {"--data-binary", "body!"}).substr(0, 4), "200 ");
  {
    // The block releases the lock before the next Fetch. The forward handler takes the same lock,
    // so holding it during the request would stall the reply.
    std::lock_guard g(lock);
    // Nothing listens on this port, so connecting fails. The client gets 500, and the after event
    // receives the exception.
    url = "http://127.0.0.1:" + std::to_string(jxo::test::FreeTcpPort());
  }
  EXPECT_EQ(s.Fetch("/gone").substr(0, 4), "500 ");
  std::lock_guard g(lock);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "500 error");
  EXPECT_EQ(after.front(), "200");
}

// Credentials are checked before a request is forwarded: the upstream (here
// one that is not listening) is never asked for one that fails them.
TEST(HttpServerForward, OnlyAuthorisedRequestsAreForwarded) {
  if (!Have({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  Server s;
  s.server.Authentication().Enabled = true;
  s.server.Authentication().Basic.Enabled = true;
  s.server.Authentication().AuthUsers.Add("user=pw");
  // As nothing listens here, a request that passes the check ends in 500. This tells it apart from
  // a refused one, which gets 401.
  const std::string url = "http://127.0.0.1:" + std::to_string(jxo::test::FreeTcpPort());
  std::atomic<int> asked{0};
  s.server.OnBeforeForwardHTTP = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoWSServerForwardHTTP& aForward) {
    ++asked;
    aForward.Enabled = true;
    aForward.URL = url;
  };
  s.Start();
  EXPECT_EQ(s.Fetch("/x").substr(0, 4), "401 ");
  EXPECT_EQ(s.Fetch("/x", {"-u", "user:no"}).substr(0, 4), "401 ");
  // The event itself must not be raised for refused requests, so a handler can rely on the
  // credentials having been checked.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(s.Fetch("/x", {"-u", "user:pw"}).substr(0, 4), "500 ");
  EXPECT_EQ(asked.load(), 1);
}

// An https upstream is verified by default: with the test CA given the
// forward goes through, without it the handshake fails and gives 500.
TEST(HttpServerForward, UpstreamTLSIsVerified) {
  if (!Have({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  const auto& certs = jxo::test::GetTestCerts();
  jxo::test::PyScript upstream("http/http_server.py", {"--cert", certs.serverCert, "--key", certs.serverKey});
  Server s;
  // Lets the handler change the trust setting between two requests of the same server.
  std::atomic<bool> withCA{true};
  std::atomic<int> errors{0};
  s.server.OnBeforeForwardHTTP = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoWSServerForwardHTTP& aForward) {
    aForward.Enabled = true;
    // Uses the host name because it is checked against the upstream's certificate.
    aForward.URL = "https://localhost:" + std::to_string(upstream.Port());
    aForward.TLSOptions().RootCertFile = withCA ? certs.caCert : std::string();
  };
  s.server.OnAfterForwardHTTP = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse&,
                                    const std::exception* E) {
    if (E) ++errors;
  };
  s.Start();
  const std::string echo = s.Fetch("/echo?q=1");
  EXPECT_EQ(echo.substr(0, 4), "200 ") << echo;
  EXPECT_NE(echo.find("/echo?q=1"), std::string::npos) << echo;
  EXPECT_EQ(errors.load(), 0);
  // The TLS options are filled in for each forward, so the second request must not profit from the
  // first one's successful handshake.
  withCA = false;
  EXPECT_EQ(s.Fetch("/echo").substr(0, 4), "500 ");
  EXPECT_EQ(errors.load(), 1);
}

TEST(HttpServerHTTP2, NghttpSeesPreLoadPushesOnGetOnly) {
  if (!Have({"nghttp", "--version"})) GTEST_SKIP() << "nghttp missing";
  Server s(Wire::H2Clear);
  const fs::path root = s.dir / "root";
  fs::create_directories(root);
  std::ofstream(root / "page.html") << "<p>page</p>";
  std::ofstream(root / "app.js") << "var x;";
  s.server.SetDocumentRoot(root.string());
  jxo::plat::StringList links;
  links.Add("/app.js");
  // Ties the script to the page: a GET of the page should announce the script before the client
  // asks for it.
  s.server.PushPromiseAddPreLoadLinks("/page.html", links);
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "posted";
  };
  s.Start();
  std::string out;
  ASSERT_EQ(jxo::test::RunProgram({"nghttp", "-nv", "-t", "20", s.Url("/page.html")}, &out), 0) << out;
  EXPECT_NE(out.find("recv PUSH_PROMISE frame"), std::string::npos) << out;
  // Streams started by a server have even numbers, so the first push is stream 2.
  EXPECT_NE(out.find("recv (stream_id=2) content-type: text/javascript"), std::string::npos) << out;
  EXPECT_EQ(out.find("RST_STREAM"), std::string::npos) << out;
  out.clear();
  // With -d nghttp sends a POST for the same path; the links must not be pushed with its reply.
  ASSERT_EQ(jxo::test::RunProgram({"nghttp", "-nv", "-t", "20", "-d", "/etc/hostname", s.Url("/page.html")}, &out), 0)
      << out;
  EXPECT_EQ(out.find("PUSH_PROMISE"), std::string::npos) << out;
  out.clear();
  // The client turns push off in its SETTINGS, which the server must respect even on a GET.
  ASSERT_EQ(jxo::test::RunProgram({"nghttp", "-nv", "-t", "20", "--no-push", s.Url("/page.html")}, &out), 0) << out;
  EXPECT_EQ(out.find("recv PUSH_PROMISE"), std::string::npos) << out;
}

TEST(HttpServerHTTP2, H2loadCompletesEveryRequest) {
  if (!Have({"h2load", "--version"})) GTEST_SKIP() << "h2load missing";
  Server s(Wire::H2Clear);
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "hello";
  };
  s.Start();
  std::string out;
  // Ten connections with up to ten streams each share the requests, about 500 per connection.
  ASSERT_EQ(jxo::test::RunProgram({"h2load", "-n", "5000", "-c", "10", "-m", "10", "-T", "60", s.Url("/x")}, &out,
                                  120000),
            0)
      << out;
  // The summary is checked besides the exit code because it counts failed and timed-out requests.
  EXPECT_NE(out.find("5000 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos) << out;
}

// A sub-protocol post over HTTP/2 is answered on its stream, and the
// connection then serves the next request.
TEST(HttpServerHTTP2, ProtocolPostStaysOnItsStream) {
  if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  Server s(Wire::H2Clear);
  Echo echo;
  s.server.RegisterProtocol(&echo);
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse) {
    aResponse.ContentText = "next";
  };
  s.Start();
  std::string out;
  EXPECT_EQ(jxo::test::RunProgram({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/http/h2_post_then_get.py",
                                   std::to_string(s.server.BoundPort()), "/jxo/protocol/echo/a/b", "xyz", "/after"},
                                  &out),
            0)
      << out;
  // What follows the protocol's name in the URL, "a/b", reaches the protocol as its path.
  EXPECT_EQ(out, "200 path=a/b body=xyz\n200 next\n");
  // The protocol object is destroyed before the server, so it has to be taken out first.
  s.server.UnRegisterProtocol(&echo);
}

// The frame size the server announces is the one it reads: python3-h2 sends
// a body in frames of that size (one frame of 60,000 octets under 65,536).
TEST(HttpServerHTTP2, FramesAsLargeAsAnnouncedAreRead) {
  if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  const std::string body(60000, 'b');
  // 16384 is the smallest limit HTTP/2 allows. Under it the body takes four frames, three full
  // ones and one of 10,848 octets.
  for (const int size : {16384, 65536}) {
    SCOPED_TRACE(size);
    Server s(Wire::H2Clear);
    s.server.HTTP2Options().Settings.MaxFrameSize = size;
    s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest, TjxoHTTPServerResponse& aResponse) {
      // Reports -1 when there is no body, which is what the following GET shows in the second
      // line.
      aResponse.ContentText = std::to_string(aRequest.PostStream ? aRequest.PostStream->Size() : -1);
    };
    s.Start();
    std::string out;
    EXPECT_EQ(jxo::test::RunProgram({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/http/h2_post_then_get.py",
                                     std::to_string(s.server.BoundPort()), "/post", body, "/after"},
                                    &out),
              0)
        << out;
    EXPECT_EQ(out, "200 60000\n200 -1\n");
  }
}

// curl keeps the session cookie in a jar: the second request finds its
// session, and so does an HTTP/2 one whose cookie comes in crumbs (python3-h2);
// a forged id is reported; stopping the server ends the session.
TEST(HttpServerSessions, CookieFindsTheSession) {
  if (!Have({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  Server s;
  s.server.SessionState = true;
  s.server.AutoStartSession = true;
  std::mutex lock;
  std::vector<std::string> events;
  // An application's own session class. Finding this type again in OnSessionStart shows that the
  // server keeps the object it was given and does not make another.
  struct AppSession : jxo::plat::HttpSession {};
  s.server.OnCreateSession = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, jxo::plat::HttpSessionPtr& aSession) {
    aSession = std::make_shared<AppSession>();
  };
  s.server.OnSessionStart = [&](const jxo::plat::HttpSessionPtr& aSession) {
    std::lock_guard g(lock);
    // By the time this event comes, the server has put a 32-character id into the session that the
    // application created without one.
    events.push_back(dynamic_cast<AppSession*>(aSession.get()) && aSession->SessionID.size() == 32 ? "start" : "?");
  };
  s.server.OnSessionEnd = [&](const jxo::plat::HttpSessionPtr&) {
    std::lock_guard g(lock);
    events.push_back("end");
  };
  s.server.OnInvalidSession = [&](TjxoWSConnection*, TjxoHTTPServerRequest&, TjxoHTTPServerResponse& aResponse,
                                  bool& aGoOn, const std::string& aID) {
    std::lock_guard g(lock);
    events.push_back("invalid " + aID);
    aResponse.ResponseNo = 403;
    // Stops the request here, so the 403 is sent and OnCommandGet is not called for the forged id.
    aGoOn = false;
  };
  s.server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest, TjxoHTTPServerResponse& aResponse) {
    // Requests with the same cookie share one session object, so its content is changed only under
    // its lock.
    std::lock_guard g(aRequest.Session->Lock);
    // Replies with the length before the "x" is added, so requests that find the same session
    // answer 0, 1, 2.
    const std::string n = std::to_string(aRequest.Session->Content.Value("n").size());
    aRequest.Session->Content.SetValue("n", aRequest.Session->Content.Value("n") + "x");
    aResponse.ContentText = n;
  };
  s.Start();
  const std::string jar = (s.dir / "jar").string();
  const std::string first = s.Fetch("/a", {"-c", jar, "-D", "-"});
  EXPECT_NE(first.find("Set-Cookie: JXOSESSIONID="), std::string::npos) << first;
  EXPECT_NE(first.find("; Path=/; HttpOnly"), std::string::npos) << first;
  // The headers come before the body in this output, so its last character is the whole body.
  EXPECT_EQ(first.substr(first.size() - 1), "0");
  EXPECT_EQ(s.Fetch("/b", {"-b", jar}), "200 text/html; charset=ISO-8859-1|1");
  EXPECT_EQ(s.Fetch("/c", {"-b", "JXOSESSIONID=FORGED"}), "403 |");
  // Over HTTP/2 a client may split its cookies into crumbs, one field each.
  if (jxo::test::HavePythonModule("h2")) {
    // 13 is the length of "JXOSESSIONID=". The id runs from there to the next semicolon.
    const size_t at = first.find("JXOSESSIONID=") + 13;
    const std::string id = first.substr(at, first.find(';', at) - at);
    std::string out;
    EXPECT_EQ(jxo::test::RunProgram({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/http/h2_get.py",
                                     std::to_string(s.server.BoundPort()), "/d", "cookie: a=1",
                                     "cookie: JXOSESSIONID=" + id, "cookie: b=2"},
                                    &out),
              0)
        << out;
    // The count goes on from the two earlier requests, so the session was found although its
    // cookie stood between two others in separate fields.
    EXPECT_EQ(out, "200 2\n");
  }
  // Neither the forged id nor the HTTP/2 request added a session.
  EXPECT_EQ(s.server.SessionList().Count(), 1u);
  // Ending the sessions raises OnSessionEnd, which takes the lock, so the lock is acquired only
  // afterwards.
  s.server.SetActive(false);
  std::lock_guard g(lock);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "invalid FORGED", "end"}));
}

// Upgrades and echoed frames work on the HTTP server variant as on the TCP server.
// Over HTTP/2 an upload cannot grow past its announced length: the stream is
// reset and its temporary file goes.
TEST(HttpServerUploads, HTTP2BodyLongerThanAnnouncedIsReset) {
  if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  Server s(Wire::H2Clear);
  const fs::path save = s.SaveUploads();
  s.Start();
  std::string out;
  EXPECT_EQ(jxo::test::RunProgram({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/http/h2_overlong_upload.py",
                                   std::to_string(s.server.BoundPort()), "/up", "10", "200000"},
                                  &out),
            0)
      << out;
  // The error ends only this stream, with code 1.
  EXPECT_EQ(out, "reset 1\n");  // PROTOCOL_ERROR
  // The client can see the reset before the server has deleted the file.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return !HasTemporaryUpload(s.dir); }, 5000));
  EXPECT_TRUE(fs::is_empty(save));
}

TEST(HttpServerUpgrade, WebSocketStillUpgrades) {
  Server s;
  Echo echo;
  s.server.RegisterProtocol(&echo);
  s.Start();
  RawClient client(s.server.BoundPort());
  client.Send(Upgrade("/chat", "echo"));
  // Reads to the end of the response head first, so the frame is sent only after the upgrade is
  // complete.
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n")) << client.Data();
  EXPECT_EQ(client.Data().rfind("HTTP/1.1 101", 0), 0u) << client.Data();
  // Opcode 1 is a text frame; the echo protocol sends the same text back.
  client.Send(Frame(0x1, "hello"));
  EXPECT_TRUE(client.ReadUntil("hello")) << client.Data();
  s.server.UnRegisterProtocol(&echo);
}

TEST(HttpServerIdle, SilentConnectionDroppedAfterEmptyPasses) {
  Server s;
  // Three empty passes of 50 ms each should drop the connection after about 150 ms.
  s.server.ReadEmptySource = 3;
  s.server.Options().ReadTimeOut = 50;
  std::atomic<int> events{0};
  s.server.OnConnect = [&](TjxoWSConnection*) { ++events; };
  s.server.OnDisconnect = [&](TjxoWSConnection*, int) { ++events; };
  s.Start();
  // Taken before connecting, so the measured time covers the server's whole wait.
  const uint64_t start = jxo::plat::TickCount64();
  RawClient client(s.server.BoundPort());
  EXPECT_TRUE(client.WaitClosed());
  const uint64_t took = jxo::plat::TickCount64() - start;
  // The lower limit leaves 10 ms for the coarseness of timers. The upper one shows that the empty
  // passes closed the connection and not the time limit for the request head.
  EXPECT_GE(took, 140u);
  EXPECT_LT(took, uint64_t(s.server.RequestHeadTimeOut));
  // The client never sent a request, so neither a connect nor a disconnect event may be raised.
  EXPECT_EQ(events.load(), 0);
}

}  // namespace
