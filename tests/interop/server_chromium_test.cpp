// A real browser against the server: headless chromium loads the served test
// page, whose script connects back to the server that served it (the page's
// host, port and TLS placeholders), round-trips a text and a binary message
// and writes the outcome into the page. The test drives chromium over its
// DevTools pipe and waits, with a deadline, until the page reports an outcome.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

#include "jxoWebSocket_Server.h"
#include "test_certs.h"
#include "test_chromium.h"

namespace {

using jxo::test::Chromium;
using jxo::test::PercentDecode;

// Resolves once the page's status is an outcome (or after 15 s with what
// there is): the spans' texts as name=value lines, percent-encoded so the
// reply stays ASCII.
const char* kWaitForOutcome = R"JS(
new Promise(function (resolve) {
  var until = Date.now() + 15000;
  function spans() {
    var out = [];
    ["server", "status", "protocol", "text", "binary"].forEach(function (id) {
      var e = document.getElementById(id);
      out.push(id + "=" + (e ? e.textContent : "<missing>"));
    });
    return encodeURIComponent(out.join("\n"));
  }
  (function check() {
    var s = document.getElementById("status");
    var st = s ? s.textContent : "";
    if ((s && st !== "connecting" && st !== "open") || Date.now() > until) resolve(spans());
    else setTimeout(check, 20);
  })();
})
)JS";

// The SPKI pin of a certificate file as chromium takes it: Base64 of the
// SHA-256 of the DER public key.
std::string SpkiPin(const std::string& aCertFile) {
  FILE* f = fopen(aCertFile.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, size_t(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, md, int(mdLen));
  return std::string(reinterpret_cast<char*>(b64), size_t(n));
}

// A page of the browser to drive: its DevTools session, or empty (with the
// reason in aWhy) when chromium cannot start here.
std::string AttachPage(Chromium& aBrowser, std::chrono::steady_clock::time_point aDeadline, std::string& aWhy) {
  const std::string session = aBrowser.NewPage(aDeadline);
  if (session.empty()) aWhy = "chromium cannot start here: " + aBrowser.ErrTail();
  return session;
}

// Loads aUrl and evaluates aScript there, a promise whose result is a string;
// that string, or empty.
std::string RunInPage(Chromium& aBrowser, const std::string& aSession, const std::string& aUrl,
                      const std::string& aScript, std::chrono::steady_clock::time_point aDeadline) {
  if (!aBrowser.Navigate(aSession, aUrl, aDeadline)) return {};
  return aBrowser.Evaluate(aSession, aScript, aDeadline);
}

class Echo : public TjxoWSProtocol_Server {
 public:
  Echo() {
    Protocol = "echo.test";
    OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      c->WriteData(s);
    };
  }
  ~Echo() override { BeginDestroy(); }
};

TEST(ServerChromium, ServedPageRoundTripsTextAndBinary) {
  if (access(jxo::test::kChromiumPath, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  const auto& certs = jxo::test::GetTestCerts();

  struct Case {
    const char* name;
    bool tls;
    const char* fragment;
    const char* protocol;  // the one the server must pick
    bool deflate = false;  // the server offers permessage-deflate, which the browser asks for
  };
  const Case cases[] = {
      {"plain, no sub-protocol", false, "", ""},
      {"plain, sub-protocol from the page's list", false, "#protocol=other.test,echo.test", "echo.test"},
      {"TLS", true, "#protocol=echo.test", "echo.test"},
      {"permessage-deflate", false, "", "", true},
  };
  // One browser for all cases; only the test server's key is accepted beyond
  // the usual trust.
  Chromium browser({"--ignore-certificate-errors-spki-list=" + SpkiPin(certs.serverCert)});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string why;
  const std::string session = AttachPage(browser, deadline, why);
  if (session.empty()) GTEST_SKIP() << why;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Echo echo;  // outlives the server that routes to it
    TjxoWebSocketServer server;
    server.SetNotifyEvents(neNoSync);
    server.Options().HTMLFiles = true;
    server.SetPort(0);  // a free port, not the component's default
    server.AddBinding("127.0.0.1", 0);
    if (c.tls) {
      server.SSLOptions().CertFile = certs.serverCert;
      server.SSLOptions().KeyFile = certs.serverKey;
      server.SetSSL(true);
    }
    server.Extensions().PerMessage_Deflate().Enabled = c.deflate;
    std::mutex lock;
    std::string extensions;  // what the connection agreed
    // Connections without a sub-protocol reach the server's own events.
    server.OnMessage = [&](TjxoWSConnection* conn, const std::string& t) {
      {
        std::lock_guard g(lock);
        const auto& names = dynamic_cast<TjxoWSExtensions&>(conn->Extensions()).List().Items();
        extensions = names.empty() ? "" : names.front();
      }
      conn->WriteData(t);
    };
    server.OnBinary = [](TjxoWSConnection* conn, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      conn->WriteData(s);
    };
    server.RegisterProtocol(&echo);
    server.SetActive(true);
    const int port = server.BoundPort(0);
    ASSERT_GT(port, 0);

    const std::string url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
                            "/jxoWebSockets.html" + c.fragment;

    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string value = RunInPage(browser, session, url, kWaitForOutcome, deadline);
    ASSERT_FALSE(value.empty()) << "no outcome from chromium in time\n" << browser.ErrTail();
    server.SetActive(false);

    std::map<std::string, std::string> spans;
    std::istringstream lines(PercentDecode(value));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) spans[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The placeholders were filled with this server's address.
    EXPECT_EQ(spans["server"], std::string(c.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(spans["status"], "echo ok") << browser.ErrTail();
    EXPECT_EQ(spans["protocol"], c.protocol);
    EXPECT_EQ(spans["text"], "ok: Hello from the test page \xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(spans["binary"], "ok: 256 bytes");
    std::lock_guard g(lock);
    EXPECT_EQ(extensions, c.deflate ? "permessage-deflate" : "");
  }
}

// The event-stream fall-back in the browser: the served script's EventSource
// takes the connection id that the stream announces (the retry time is a
// field, not a message), posts a text under it, and the server's echo comes
// back as an event.
const char* kEventSourceRoundTrip = R"JS(
new Promise(function (resolve) {
  var done = false;
  function finish(text) { if (!done) { done = true; resolve(encodeURIComponent(text)); } }
  var s = null, tries = 0;
  // The page's scripts may still be loading.
  (function start() {
    if (typeof jxoEventSourceSocket !== "function") {
      if (++tries > 500) return finish("the script did not load");
      return setTimeout(start, 20);
    }
    s = new jxoEventSourceSocket("/chat", function (data) { s.close(); finish("got " + data); });
    tries = 0;
    (function post() {
      if (done || s.send("hello by post")) return;
      if (++tries > 500) return finish("no connection id");
      setTimeout(post, 20);
    })();
  })();
  setTimeout(function () { if (s) s.close(); finish("nothing came back; id " + (s ? s.id : "")); }, 20000);
})
)JS";

TEST(ServerChromium, EventSourceFallBackRoundTripsAPost) {
  if (access(jxo::test::kChromiumPath, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  Chromium browser({});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  std::string why;
  const std::string session = AttachPage(browser, deadline, why);
  if (session.empty()) GTEST_SKIP() << why;

  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.Options().HTMLFiles = true;
  server.FallBack().ServerSentEvents.Enabled = true;
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  // The post arrives as a message of the event stream's connection; the echo goes out on that stream.
  server.OnMessage = [](TjxoWSConnection* conn, const std::string& t) {
    if (conn->Transport() == trpSSE) conn->WriteData("echo: " + t);
  };
  server.SetActive(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.BoundPort(0)) + "/jxoWebSockets.html";
  const std::string value = RunInPage(browser, session, url, kEventSourceRoundTrip, deadline);
  server.SetActive(false);
  EXPECT_EQ(PercentDecode(value), "got echo: hello by post") << browser.ErrTail();
}

}  // namespace
