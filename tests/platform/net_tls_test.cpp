// TLS I/O handlers of our own client and server: certificate and host-name
// checks (on by default for clients), ALPN, versions and ciphers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "test_certs.h"

using namespace jxo::plat;

namespace {

// Each accepted connection gets its I/O handler from factory, which holds one shared server
// context. OnConnect records the negotiated protocol, OnExecute sends back what arrives, and
// OnException keeps the error text. The constructor starts the server, so an object is ready for
// clients as soon as it exists.
struct TlsEcho {
  std::shared_ptr<TlsServerIoHandlerFactory> factory;
  std::mutex m;
  // serverAlpn gains one entry per OnConnect call, an empty string when no protocol was agreed.
  // The hooks write both vectors under m, so a reader has to take m as well.
  std::vector<std::string> serverAlpn, serverErrors;
  TcpServer server;  // after what its hooks use: stopped before that goes

  // The factory and the hooks are all set before Start, so the first connection already finds them
  // in place.
  explicit TlsEcho(TlsOptions so) {
    factory = std::make_shared<TlsServerIoHandlerFactory>(std::make_shared<TlsContext>(TlsRole::Server, so));
    server.IoHandlerFactory = factory;
    // Port 0 lets the system pick a free port; Port() reads the real number back from the binding
    // once the server runs.
    server.AddBinding("127.0.0.1", 0);
    server.OnConnect = [this](const TcpServerConnectionPtr& c) {
      std::lock_guard g(m);
      // The cast is not checked at run time. It holds because the factory set as IoHandlerFactory
      // makes the handlers of this server.
      serverAlpn.push_back(static_cast<TlsIoHandler&>(c->Io()).GetALPNProtocol());
    };
    server.OnExecute = [](const TcpServerConnectionPtr& c) {
      // The wait is limited, so the hook returns even when the client stays silent. Data is echoed
      // in whatever pieces it arrives; the client's ReadBytes puts them together again.
      if (c->Io().CheckForDataOnSource(250)) c->Io().Write(c->Io().ReadAvailable());
    };
    server.OnException = [this](const TcpServerConnectionPtr&, std::exception_ptr e) {
      // An exception_ptr gives no access to its text, so it is rethrown here to reach what().
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::lock_guard g(m);
        serverErrors.push_back(x.what());
      }
    };
    server.Start();
  }
  uint16_t Port() { return server.Bindings[0].BoundPort; }
};

TlsOptions ServerOptions(const std::string& cert, const std::string& key) {
  TlsOptions o;
  o.CertFile = cert;
  o.KeyFile = key;
  return o;
}

// Connects a TLS client; "" on success, else the error text.
std::string TryClient(uint16_t port, const std::string& host, const TlsOptions& co, TcpClient* keep = nullptr) {
  // Without keep the connection ends when this function returns. With keep the caller owns the
  // client and can still query its handler afterwards.
  TcpClient local;
  TcpClient& c = keep ? *keep : local;
  c.Host = host;
  c.Port = port;
  c.SetIoHandler(std::make_unique<TlsIoHandler>(std::make_shared<TlsContext>(TlsRole::Client, co)));
  try {
    c.Connect();
    // Bounds the wait for the echo, so a server that never answers ends as an error text instead
    // of a hanging test.
    c.Io().ReadTimeoutMs = 5000;
    c.Io().Write(std::string_view("ping"));
    Bytes b = c.Io().ReadBytes(4);
    return std::string(b.begin(), b.end()) == "ping" ? "" : "bad echo";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(Tls, ClientChecksCertificateAndHostNameByDefault) {
  auto& certs = jxo::test::GetTestCerts();
  TlsEcho good(ServerOptions(certs.serverCert, certs.serverKey));
  TlsEcho wrongHost(ServerOptions(certs.wrongHostCert, certs.wrongHostKey));
  TlsEcho selfSigned(ServerOptions(certs.selfSignedCert, certs.selfSignedKey));

  TlsOptions trustCa;  // defaults: verification on
  trustCa.RootCertFile = certs.caCert;
  TlsOptions noCheck;
  noCheck.VerifyCertificate = false;
  // Copied from trustCa, so the issuer is still checked and only the name comparison is off. The
  // "host check off" row therefore also shows that the wrong-host certificate comes from the
  // trusted CA.
  TlsOptions noHostCheck = trustCa;
  noHostCheck.VerifyHostName = false;

  struct Case {
    const char* what;
    // A reference, because a TlsEcho holds a mutex and cannot be copied into the table.
    TlsEcho& server;
    std::string host;
    TlsOptions opts;
    std::string error;  // a part of the expected error; empty: success
  } cases[] = {
      {"name in SAN", good, "localhost", trustCa, ""},
      {"IPv4 in SAN", good, "127.0.0.1", trustCa, ""},
      {"other host's certificate", wrongHost, "localhost", trustCa, "certificate verify failed: hostname mismatch"},
      {"other host's certificate by IP", wrongHost, "127.0.0.1", trustCa, "IP address mismatch"},
      {"host check off", wrongHost, "localhost", noHostCheck, ""},
      {"unknown issuer", selfSigned, "localhost", trustCa, "certificate verify failed: self-signed certificate"},
      {"verification off", selfSigned, "localhost", noCheck, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err = TryClient(c.server.Port(), c.host, c.opts);
    // Success needs its own branch: find("") returns 0 for any text, so with the search alone a
    // failed connection would pass as expected success.
    if (c.error.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(Tls, AlpnSelectionVersionAndNoAlpnCases) {
  auto& certs = jxo::test::GetTestCerts();
  std::vector<std::string> offered;  // outlive the server's handshakes
  std::string pick = "h2";
  TlsEcho server(ServerOptions(certs.serverCert, certs.serverKey));
  // The server is already running here, but it shares this factory object, so the handler applies
  // to the handshakes that follow. It captures by reference, which lets each row below change pick
  // without setting a new handler.
  server.factory->OnALPNSelect = [&](const std::vector<std::string>& o, std::string& chosen) {
    offered = o;
    chosen = pick;
  };
  TlsOptions co;
  co.RootCertFile = certs.caCert;
  co.ALPNProtocols = {"h2", "", "http/1.1"};

  struct Case {
    std::string pick;
    std::vector<std::string> offer;
    std::string expect;
  } cases[] = {
      {"h2", {"h2", "", "http/1.1"}, "h2"},
      {"http/1.1", {"h2", "http/1.1"}, "http/1.1"},
      {"", {"h2", "http/1.1"}, ""},        // the handler declines: no ALPN, handshake still fine
      {"spdy/1", {"h2", "http/1.1"}, ""},  // not offered: answered as no ALPN
      {"h2", {}, ""},                      // no offer: no extension, no callback
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pick + " / " + std::to_string(c.offer.size()));
    pick = c.pick;
    // In the row without an offer the callback does not run, so names left from the row before
    // would otherwise be compared.
    offered.clear();
    co.ALPNProtocols = c.offer;
    TcpClient client;
    // TryClient returns only after the echo has come back, so the server's handshake and its
    // callback are over before offered is read below.
    ASSERT_EQ(TryClient(server.Port(), "localhost", co, &client), "");
    auto& io = static_cast<TlsIoHandler&>(client.Io());
    EXPECT_EQ(io.GetALPNProtocol(), c.expect);
    EXPECT_EQ(io.GetSSLVersion(), "TLSv1.3");
    // Empty names are dropped before the offer is sent: {"h2", "", "http/1.1"} reaches the server
    // as {"h2", "http/1.1"}.
    std::vector<std::string> wantOffered;
    for (auto& n : c.offer)
      if (!n.empty()) wantOffered.push_back(n);
    EXPECT_EQ(offered, wantOffered);
    client.Disconnect();
  }
  // Stopping comes before locking. With m held first, a hook waiting for m while Stop waits for
  // that hook would never end.
  server.server.Stop();
  std::lock_guard g(server.m);
  // One entry per row, in row order, so the server's view is checked against the same choices the
  // client reported.
  EXPECT_EQ(server.serverAlpn, (std::vector<std::string>{"h2", "http/1.1", "", "", ""}));
}

TEST(Tls, VersionsCiphersAndBadSettings) {
  auto& certs = jxo::test::GetTestCerts();
  TlsOptions so = ServerOptions(certs.serverCert, certs.serverKey);
  so.MaxVersion = TlsVersion::TLS1_2;
  // A TLS 1.2 suite, which fits the version cap above; it also needs an ECDSA server certificate.
  so.CipherList = "ECDHE-ECDSA-AES128-GCM-SHA256";
  TlsEcho server(so);
  TlsOptions co;
  co.RootCertFile = certs.caCert;
  TcpClient client;
  ASSERT_EQ(TryClient(server.Port(), "localhost", co, &client), "");
  EXPECT_EQ(static_cast<TlsIoHandler&>(client.Io()).GetSSLVersion(), "TLSv1.2");
  client.Disconnect();

  TlsOptions only13 = co;
  only13.MinVersion = TlsVersion::TLS1_3;
  // The server stops at 1.2 and this client starts at 1.3, so no common version exists. Only the
  // failure matters, not its wording.
  EXPECT_NE(TryClient(server.Port(), "localhost", only13), "");

  TlsOptions bad;
  bad.CertFile = certs.dir + "/missing.pem";
  // The context loads its files while it is constructed, so bad settings show up before any socket
  // is involved.
  EXPECT_THROW(TlsContext(TlsRole::Server, bad), TlsError);
  // Both files can be read, but the key belongs to another certificate, so the pair as a whole
  // must be refused.
  TlsOptions mismatch = ServerOptions(certs.serverCert, certs.wrongHostKey);
  EXPECT_THROW(TlsContext(TlsRole::Server, mismatch), TlsError);
  TlsOptions longName;
  // ALPN stores a name's length in one octet, so 255 is the longest name and 256 the first that
  // does not fit.
  longName.ALPNProtocols = {std::string(256, 'a')};
  try {
    TlsContext ctx(TlsRole::Client, longName);
    FAIL() << "a 256-octet protocol name was taken";
  } catch (const TlsError& e) {
    EXPECT_STREQ(e.what(), "Error Updating ALPN Protocols");
  }
}

// Verifying asks for a client certificate and checks one that is sent;
// requiring also refuses a client without one.
TEST(Tls, ServerVerifiesOrRequiresClientCertificates) {
  auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* name;
    bool verify, require;
    std::string cert, key;  // the client's; empty: none
    // Whether the echo comes back, that is, whether TryClient returns an empty string.
    bool served;
  };
  const Case cases[] = {
      {"verify, no certificate", true, false, "", "", true},
      {"verify, certificate from the CA", true, false, certs.wrongHostCert, certs.wrongHostKey, true},
      {"verify, certificate from elsewhere", true, false, certs.selfSignedCert, certs.selfSignedKey, false},
      {"require, no certificate", false, true, "", "", false},
      {"require, certificate from the CA", false, true, certs.wrongHostCert, certs.wrongHostKey, true},
      {"require, certificate from elsewhere", false, true, certs.selfSignedCert, certs.selfSignedKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions so = ServerOptions(certs.serverCert, certs.serverKey);
    so.VerifyClientCertificate = c.verify;
    so.RequireClientCertificate = c.require;
    // The CA plays two parts: here it judges the client's certificate, and in co below it judges
    // the server's.
    so.RootCertFile = certs.caCert;
    // A new server for each row, since the client-certificate rules are part of the context built
    // from so.
    TlsEcho server(so);
    TlsOptions co;
    co.RootCertFile = certs.caCert;
    co.CertFile = c.cert;  // any certificate from the CA will do, whatever host it names
    co.KeyFile = c.key;
    // TLS 1.3 reports a refusal on the client's first read.
    const std::string failure = TryClient(server.Port(), "localhost", co);
    EXPECT_EQ(failure.empty(), c.served) << failure;
  }
}

TEST(Tls, PlainBytesNeverGoOutBeforeTheHandshake) {
  auto& certs = jxo::test::GetTestCerts();
  TlsIoHandler io(std::make_shared<TlsContext>(TlsRole::Server, ServerOptions(certs.serverCert, certs.serverKey)));
  int sv[2];
  // Gives a connected stream without a listener or a peer that speaks TLS, so no handshake can
  // have taken place.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The handler takes over sv[0]; only the other end is closed by hand below.
  io.AttachSocket(sv[0]);
  EXPECT_THROW(io.Write(std::string_view("secret")), SocketError);
  ::close(sv[1]);
}

TEST(Tls, ClientReconnectsWithTheSameHandler) {
  auto& certs = jxo::test::GetTestCerts();
  TlsEcho server(ServerOptions(certs.serverCert, certs.serverKey));
  TlsOptions co;
  co.RootCertFile = certs.caCert;
  TcpClient c;
  c.Host = "localhost";
  c.Port = server.Port();
  // Set once, outside the loop. Each Connect must therefore start a new TLS session on a handler
  // that has already carried and closed an earlier one.
  c.SetIoHandler(std::make_unique<TlsIoHandler>(std::make_shared<TlsContext>(TlsRole::Client, co)));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    c.Connect();
    c.Io().ReadTimeoutMs = 5000;
    c.Io().Write(std::string_view("again"));
    EXPECT_EQ(c.Io().ReadBytes(5), (Bytes{'a', 'g', 'a', 'i', 'n'}));
    c.Disconnect();
  }
}
