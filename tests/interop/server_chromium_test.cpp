// A real browser against the server: headless chromium loads the served test
// page, whose script connects back to the server that served it (the page's
// host, port and TLS placeholders), round-trips a text and a binary message
// and writes the outcome into the page. The test drives chromium over its
// DevTools pipe and waits, with a deadline, until the page reports an outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jxoWebSocket_Server.h"
#include "test_certs.h"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::string ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string JsonString(const std::string& aText) {
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string PercentDecode(const std::string& aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '%' && i + 2 < aText.size()) {
      out += char(std::stoi(aText.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += aText[i];
    }
  }
  return out;
}

// Headless chromium in its own process group with a throw-away profile,
// spoken to over the DevTools pipe (commands on its fd 3, replies on its
// fd 4, each message ended by a NUL). The destructor kills the whole group
// and removes the profile, also when a test fails.
class Chromium {
 public:
  explicit Chromium(const std::vector<std::string>& aFlags) {
    char tmpl[] = "/tmp/jxo-chromium-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FDir = tmpl;
    std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-extensions", "--disable-dev-shm-usage", "--remote-debugging-pipe",
                                     "--user-data-dir=" + FDir + "/profile"};
    args.insert(args.end(), aFlags.begin(), aFlags.end());
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string err = FDir + "/stderr.txt";
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      setpgid(0, 0);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int n = open("/dev/null", O_RDWR);
      if (e < 0 || n < 0) _exit(126);
      // Moved out of the way first, so that the dup2 calls below cannot clobber them.
      const int in = fcntl(toChild[0], F_DUPFD_CLOEXEC, 10), out = fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
      dup2(n, 0);
      dup2(n, 1);
      dup2(e, 2);
      dup2(in, 3);
      dup2(out, 4);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(FPid, FPid);
    close(toChild[0]);
    close(fromChild[1]);
    FWrite = toChild[1];
    FRead = fromChild[0];
  }
  ~Chromium() {
    if (FWrite >= 0) close(FWrite);
    if (FRead >= 0) close(FRead);
    if (FPid > 0) {
      kill(-FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }

  // Sends a command and waits for its reply until aDeadline; the reply's
  // text, or empty when none came (the browser died or the time ran out).
  std::string Call(const std::string& aMethod, const std::string& aParams, const std::string& aSession,
                   std::chrono::steady_clock::time_point aDeadline) {
    const int id = ++FId;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + aMethod + "\",\"params\":" + aParams;
    if (!aSession.empty()) msg += ",\"sessionId\":\"" + aSession + "\"";
    msg += "}";
    msg.push_back('\0');
    if (!WriteAll(msg)) return {};
    const std::regex idPattern("\"id\":" + std::to_string(id) + "[,}]");
    for (;;) {
      size_t end;
      while ((end = FBuffer.find('\0')) != std::string::npos) {
        std::string one = FBuffer.substr(0, end);
        FBuffer.erase(0, end + 1);
        if (std::regex_search(one, idPattern)) return one;  // anything else is an event
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{FRead, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return {};
      char buf[65536];
      const ssize_t n = read(FRead, buf, sizeof buf);
      if (n <= 0) return {};
      FBuffer.append(buf, size_t(n));
    }
  }

  // A browser that died must not take the test process with it: SIGPIPE is
  // blocked on this thread while writing, and a pending one is taken back.
  bool WriteAll(const std::string& aData) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = true;
    for (size_t done = 0; ok && done < aData.size();) {
      const ssize_t n = write(FWrite, aData.data() + done, aData.size() - done);
      ok = n > 0;
      if (ok) done += size_t(n);
    }
    if (!ok) {
      const timespec zero{0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  std::string ErrTail() const {
    const std::string e = ReadFile(FDir + "/stderr.txt");
    return e.size() > 3000 ? e.substr(e.size() - 3000) : e;
  }

 private:
  std::string FDir;
  pid_t FPid = -1;
  int FWrite = -1, FRead = -1;
  int FId = 0;
  std::string FBuffer;
};

std::string Match(const std::string& aText, const std::string& aPattern) {
  std::smatch m;
  return std::regex_search(aText, m, std::regex(aPattern)) ? std::string(m[1]) : std::string();
}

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
  const std::string target = Match(aBrowser.Call("Target.createTarget", "{\"url\":\"about:blank\"}", "", aDeadline),
                                   "\"targetId\":\"([^\"]+)\"");
  if (target.empty()) {
    aWhy = "chromium cannot start here: " + aBrowser.ErrTail();
    return {};
  }
  const std::string session =
      Match(aBrowser.Call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", "", aDeadline),
            "\"sessionId\":\"([^\"]+)\"");
  if (session.empty()) aWhy = "cannot attach to the page: " + aBrowser.ErrTail();
  return session;
}

// Loads aUrl (through a blank page: a URL that differs from the last only in
// its fragment would not load again) and evaluates aScript there, a promise
// whose result is a string; that string, or empty.
std::string RunInPage(Chromium& aBrowser, const std::string& aSession, const std::string& aUrl,
                      const std::string& aScript, std::chrono::steady_clock::time_point aDeadline) {
  if (aBrowser.Call("Page.navigate", "{\"url\":\"about:blank\"}", aSession, aDeadline).empty()) return {};
  const std::string nav = aBrowser.Call("Page.navigate", "{\"url\":" + JsonString(aUrl) + "}", aSession, aDeadline);
  if (nav.empty() || nav.find("errorText") != std::string::npos) return {};
  // The page's load may still be running: evaluate again when its context was replaced.
  std::string value;
  for (int attempt = 0; attempt < 5 && value.empty(); ++attempt) {
    const std::string reply = aBrowser.Call(
        "Runtime.evaluate", "{\"expression\":" + JsonString(aScript) + ",\"awaitPromise\":true,\"returnByValue\":true}",
        aSession, aDeadline);
    if (reply.empty()) return {};
    value = Match(reply, "\"value\":\"([^\"]*)\"");
  }
  return value;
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
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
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
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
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
