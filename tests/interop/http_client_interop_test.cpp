// TjxoIdHTTP and the REST client against python3's http.server (plain and
// TLS with the test CA) and `openssl s_server -WWW`, and through tinyproxy
// (HTTP CONNECT with Basic proxy authentication) and danted (SOCKS 4, SOCKS 5
// with user name and password).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jxoHTTP_API.h"
#include "jxoHTTP_Client.h"
#include "jxoJSON.h"
#include "test_certs.h"
#include "test_process.h"
#include "test_proxies.h"
#include "test_proxyset.h"
#include "test_pyscript.h"

namespace {

using jxo::test::PyScript;

// Names the server by address, so the TLS tests that use it need a certificate valid for
// 127.0.0.1.
std::string Url(const PyScript& aServer, const std::string& aPath, bool aTLS = false) {
  return std::string(aTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(aServer.Port()) + aPath;
}

// Member aName of the echo server's JSON reply.
std::string Member(const std::string& aJSON, const std::string& aName) {
  // A reply that is not JSON comes back inside the result, so the failing comparison prints it. A
  // missing member gives an empty string, the same as an empty one.
  TjxoJSON json;
  if (!json.Read(aJSON)) return "<no JSON: " + aJSON + ">";
  auto node = json.GetNode(aName);
  return node ? node->AsString() : std::string();
}

// Looks one level deeper than Member, inside the headers object. An unreadable reply, a missing
// object and a missing header all give an empty string.
std::string SentHeader(const std::string& aJSON, const std::string& aName) {
  TjxoJSON json;
  if (!json.Read(aJSON)) return {};
  auto headers = json.GetNode("headers");
  auto object = headers ? headers->GetJSONObject() : nullptr;
  auto node = object ? object->GetNode(aName) : nullptr;
  return node ? node->AsString() : std::string();
}

void TrustTestCA(TjxoIdHTTP& aHTTP) { aHTTP.TLSOptions().RootCertFile = jxo::test::GetTestCerts().caCert; }

TEST(HttpInterop, VerbsBodiesAndFramingsAgainstHttpServer) {
  PyScript server("http/http_server.py", {});
  // One client serves every request of this test, so each verb also runs after whatever state the
  // previous one left behind.
  TjxoIdHTTP http;
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {{"GET", nullptr}, {"POST", "p=1"}, {"PUT", "put body"}, {"PATCH", "{}"}, {"DELETE", "gone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string body = c.body ? c.body : "";
    // GET passes a null body pointer rather than an empty string; the echoed body is then expected
    // to be empty.
    const std::string reply = http.DoRequest(c.method, Url(server, "/echo?x=1"), c.body ? &body : nullptr);
    EXPECT_EQ(Member(reply, "method"), c.method);
    EXPECT_EQ(Member(reply, "path"), "/echo?x=1");
    EXPECT_EQ(Member(reply, "body"), body);
    EXPECT_EQ(SentHeader(reply, "User-Agent"), "Mozilla/5.0 (jxoWebSockets 2022.8.0)");
  }
  EXPECT_EQ(http.Get(Url(server, "/chunked")), "first,second,third");
  EXPECT_EQ(http.Get(Url(server, "/close")), "until the end");
  // A HEAD reply may announce a length but carries no body, so the client must not wait for one.
  EXPECT_EQ(http.Head(Url(server, "/echo")), "");
  try {
    http.Get(Url(server, "/status/404"));
    // Reached only if Get returned; ADD_FAILURE records the failure without throwing, so the
    // handler below is not involved.
    ADD_FAILURE() << "404 taken as success";
  } catch (const jxo::plat::HttpProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.ErrorMessage, "x");
  }
}

TEST(HttpInterop, TLSIsVerifiedByDefault) {
  const auto& certs = jxo::test::GetTestCerts();
  // verify is the client's setting and ok the expected outcome. The two self-signed rows differ
  // only in verify, which shows that the check itself is what refuses the certificate.
  struct Case {
    const char* name;
    std::string cert, key;
    bool verify, ok;
  } cases[] = {
      {"test CA", certs.serverCert, certs.serverKey, true, true},
      {"self-signed", certs.selfSignedCert, certs.selfSignedKey, true, false},
      {"wrong host", certs.wrongHostCert, certs.wrongHostKey, true, false},
      {"self-signed, checks off", certs.selfSignedCert, certs.selfSignedKey, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PyScript server("http/http_server.py", {"--cert", c.cert, "--key", c.key});
    TjxoIdHTTP http;
    TrustTestCA(http);
    http.TLSOptions().VerifyCertificate = c.verify;
    try {
      // Both outcomes are checked: a refused handshake throws before EXPECT_TRUE is reached, and a
      // handshake that wrongly succeeds fails there because ok is false.
      EXPECT_EQ(Member(http.Get(Url(server, "/echo", true)), "method"), "GET");
      EXPECT_TRUE(c.ok);
    } catch (const jxo::plat::TlsError& e) {
      EXPECT_FALSE(c.ok) << e.what();
    }
  }
}

TEST(HttpInterop, HttpsThenHttpThenHttpsAndNoRedirectOutOfTLS) {
  const auto& certs = jxo::test::GetTestCerts();
  PyScript secure("http/http_server.py", {"--cert", certs.serverCert, "--key", certs.serverKey});
  PyScript plain("http/http_server.py", {});
  // The same client switches between TLS and plain servers, so a connection or TLS state kept from
  // one request must not be used for the next.
  TjxoIdHTTP http;
  TrustTestCA(http);
  EXPECT_EQ(Member(http.Get(Url(secure, "/echo", true)), "method"), "GET");
  EXPECT_EQ(Member(http.Get(Url(plain, "/echo")), "method"), "GET");
  EXPECT_EQ(Member(http.Get(Url(secure, "/echo", true)), "method"), "GET");
  // Relative locations stay on the server asked, TLS included.
  EXPECT_EQ(Member(http.Get(Url(secure, "/redirect?to=/echo%3Fr%3D1", true)), "path"), "/echo?r=1");
  // The location "echo" has no leading slash, so it replaces the last segment of /a/redirect and
  // gives /a/echo.
  EXPECT_EQ(Member(http.Get(Url(plain, "/a/redirect?to=echo")), "path"), "/a/echo");
  // A redirect from plain to TLS is followed; one out of TLS is refused.
  EXPECT_EQ(Member(http.Get(Url(plain, "/redirect?to=" + Url(secure, "/echo", true))), "method"), "GET");
  try {
    http.Get(Url(secure, "/redirect?to=" + Url(plain, "/echo"), true));
    ADD_FAILURE() << "left TLS";
  } catch (const jxo::plat::HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("leave TLS"), std::string::npos) << e.what();
  }
}

TEST(HttpInterop, OpenSSLWWWServer) {
  const auto& certs = jxo::test::GetTestCerts();
  const auto dir = jxo::test::MakeTempDir("jxo_www_");
  std::ofstream(dir / "page.txt") << "served by s_server";
  jxo::test::ChildProcess peer;
  uint16_t port = 0;
  // FreeTcpPort can only name a port that is free at that moment, and another process may take it
  // before s_server binds. Each failed attempt resets port to 0, which keeps the loop going and
  // marks failure after the third.
  for (int attempt = 0; attempt < 3 && !port; ++attempt) {
    port = jxo::test::FreeTcpPort();
    // -WWW serves files below its working folder as close-delimited HTTP/1.0 replies.
    peer.Start({"env", "-C", dir.string(), "stdbuf", "-o0", "openssl", "s_server", "-accept",
                "127.0.0.1:" + std::to_string(port), "-WWW", "-cert", certs.serverCert, "-key", certs.serverKey});
    // The ACCEPT line means the socket is listening. stdbuf -o0 turns off output buffering,
    // without which the line could stay in the peer's buffer.
    if (!peer.WaitForOutput("ACCEPT", 10000)) {
      peer.Stop();
      port = 0;
    }
  }
  ASSERT_NE(port, 0) << peer.Output();
  TjxoIdHTTP http;
  TrustTestCA(http);
  const std::string base = "https://localhost:" + std::to_string(port);
  EXPECT_EQ(http.Get(base + "/page.txt"), "served by s_server");
  // s_server answers a missing file with 200 and its error text.
  EXPECT_NE(http.Get(base + "/missing.txt").find("Error opening 'missing.txt'"), std::string::npos);
  peer.Stop();
  std::filesystem::remove_all(dir);
}

TEST(HttpInterop, RestClientErrorCarriesTheBody) {
  PyScript server("http/http_server.py", {});
  TjxoHTTPAPI_client api;
  EXPECT_EQ(Member(api.Put(Url(server, "/echo"), "b"), "body"), "b");
  try {
    api.Get(Url(server, "/status/404"));
    ADD_FAILURE() << "404 taken as success";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The server's 404 body is "x", and the message must end with it after a full stop and a
    // space.
    EXPECT_EQ(text.substr(text.size() - 3), ". x") << text;
  }
}

// Through each proxy kind to a plain and a TLS server.
TEST(HttpInterop, ThroughTinyproxyAndDanted) {
  const auto& certs = jxo::test::GetTestCerts();
  PyScript plain("http/http_server.py", {});
  PyScript secure("http/http_server.py", {"--cert", certs.serverCert, "--key", certs.serverKey});
  jxo::test::ProxySet proxies;
  // A proxy that failed to start is an error, while one that is not available only skips the test,
  // so the failure check comes first.
  ASSERT_TRUE(proxies.Failed().empty()) << proxies.Failed();
  if (!proxies.Unavailable().empty()) GTEST_SKIP() << proxies.Unavailable();
  for (const auto& c : proxies.Rows()) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " https" : " http"));
      // A new client per row keeps proxy settings and open connections of the previous row out of
      // this one.
      TjxoIdHTTP http;
      TrustTestCA(http);
      jxo::test::ProxySet::Apply(c, http.Proxy());
      // "localhost": SOCKS5 and CONNECT hand the name to the proxy (danted has no SOCKS 4A;
      // the platform tests cover it); TLS checks the name.
      const std::string url = std::string(tls ? "https" : "http") +
                              "://localhost:" + std::to_string(tls ? secure.Port() : plain.Port()) + "/echo";
      EXPECT_EQ(Member(http.Get(url), "method"), "GET");
      // Rows without a user name have no password to get wrong.
      if (c.user.empty()) continue;
      // The same client has just succeeded with the right password, so the changed one must take
      // effect on the next request instead of an earlier proxy connection being used again.
      http.Proxy().Password = "wrong";
      EXPECT_THROW(http.Get(url), jxo::plat::SocketError);
    }
  }
}

}  // namespace
