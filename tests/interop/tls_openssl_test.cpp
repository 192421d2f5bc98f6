// Our TLS server and client against the openssl command-line peers on
// loopback: ALPN as s_client reports it, verification against a test CA,
// a wrong host name, and the memory-buffer mode fed by s_client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "jxoSSL_MemoryTLS.h"
#include "test_certs.h"
#include "test_process.h"

using namespace jxo::plat;
using jxo::test::ChildProcess;

namespace {

// Runs each side of the TLS code against an openssl process and compares what both ends saw.
// ServerCtx supplies the server identity for the echo server and for the memory session, while
// StartSServer provides the peer for the client test. Ports are chosen at run time, so each test
// has its listener up before it starts the side that connects.
std::shared_ptr<TlsContext> ServerCtx() {
  auto& certs = jxo::test::GetTestCerts();
  TlsOptions o;
  o.CertFile = certs.serverCert;
  o.KeyFile = certs.serverKey;
  return std::make_shared<TlsContext>(TlsRole::Server, o);
}

// Starts s_server on a free port and waits until it listens.
uint16_t StartSServer(ChildProcess& p, const std::string& cert, const std::string& key) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = jxo::test::FreeTcpPort();
    p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
             "-alpn", "h2,http/1.1", "-rev", "-naccept", "1"});
    if (p.WaitForOutput("ACCEPT", 10000)) return port;
    p.Stop();  // the port was taken meanwhile: try another
  }
  ADD_FAILURE() << "s_server did not start";
  // Zero stands for failure, and callers must assert on it before connecting.
  return 0;
}

}  // namespace

TEST(TlsInterop, SClientSeesTheAlpnOurServerSelects) {
  TcpServer server;
  auto factory = std::make_shared<TlsServerIoHandlerFactory>(ServerCtx());
  // If h2 is not among the offers, chosen is left as it was passed in.
  factory->OnALPNSelect = [](const std::vector<std::string>& offered, std::string& chosen) {
    for (auto& p : offered)
      if (p == "h2") chosen = p;
  };
  server.IoHandlerFactory = factory;
  // Port 0 lets the system pick one, so the real number is read from BoundPort after Start.
  server.AddBinding("127.0.0.1", 0);
  server.OnExecute = [](const TcpServerConnectionPtr& c) {
    if (c->Io().CheckForDataOnSource(250)) c->Io().Write(c->Io().ReadAvailable());
  };
  server.Start();

  ChildProcess client;
  // With -verify_return_error a failed chain check ends the handshake instead of only being
  // printed. The -servername value is just sent to the server; s_client does not compare it with
  // the certificate.
  client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Bindings[0].BoundPort),
                "-alpn", "h2,http/1.1", "-servername", "localhost", "-CAfile", jxo::test::GetTestCerts().caCert,
                "-verify_return_error"});
  ASSERT_TRUE(client.WaitForOutput("ALPN protocol: h2", 10000)) << client.Output();
  EXPECT_NE(client.Output().find("Verify return code: 0 (ok)"), std::string::npos);
  client.WriteStdin("echo me\n");
  // s_client prints what it receives, not what it sends, so this text has come back from the
  // server.
  EXPECT_TRUE(client.WaitForOutput("echo me", 10000)) << client.Output();
  // End of input makes s_client close the connection and exit, which the Wait below depends on.
  client.CloseStdin();
  EXPECT_EQ(client.Wait(10000), 0);
  server.Stop();
}

TEST(TlsInterop, OurClientVerifiesSServerAndRefusesAWrongHost) {
  auto& certs = jxo::test::GetTestCerts();
  TlsOptions co;
  co.RootCertFile = certs.caCert;  // verification stays on, as by default
  co.ALPNProtocols = {"h2", "http/1.1"};

  {
    ChildProcess peer;
    uint16_t port = StartSServer(peer, certs.serverCert, certs.serverKey);
    ASSERT_NE(port, 0);
    TcpClient c;
    c.Host = "localhost";
    c.Port = port;
    c.Version = IpVersion::V4;
    c.SetIoHandler(std::make_unique<TlsIoHandler>(std::make_shared<TlsContext>(TlsRole::Client, co)));
    c.Connect();
    // The cast holds because SetIoHandler was given a TlsIoHandler above.
    auto& io = static_cast<TlsIoHandler&>(c.Io());
    EXPECT_EQ(io.GetALPNProtocol(), "h2");
    io.ReadTimeoutMs = 10000;
    io.Write(std::string_view("hello\n"));
    // -rev turns "hello" into "olleh" and keeps the newline at the end, where ReadLn stops and
    // strips it.
    EXPECT_EQ(io.ReadLn(), "olleh");
    c.Disconnect();
  }
  {
    ChildProcess peer;
    uint16_t port = StartSServer(peer, certs.wrongHostCert, certs.wrongHostKey);
    ASSERT_NE(port, 0);
    TcpClient c;
    c.Host = "localhost";
    c.Port = port;
    c.Version = IpVersion::V4;
    c.SetIoHandler(std::make_unique<TlsIoHandler>(std::make_shared<TlsContext>(TlsRole::Client, co)));
    try {
      c.Connect();
      // FAIL records the failure and returns from the test; it does not throw, so the catch below
      // sees only handshake errors.
      FAIL() << "connected to a server with another host's certificate";
    } catch (const TlsError& e) {
      EXPECT_STREQ(e.what(), "TLS handshake failed: certificate verify failed: hostname mismatch");
    }
  }
}

TEST(TlsInterop, MemoryModeKeepsDataSentRightBeforeSClientCloses) {
  // A raw listener: the session does its handshake on the socket, then leaves it.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);

  std::string payload;
  // This comes to 18890 bytes: 12000 for the fixed text and newlines, 6890 for the digits. A TLS
  // record carries at most 16384, so the data needs at least two.
  for (int i = 0; i < 2000; ++i) payload += "line " + std::to_string(i) + "\n";

  ChildProcess client;
  // -quiet also makes s_client ignore end of input; -no_ign_eof undoes that, so closing stdin ends
  // the session.
  client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-quiet",
                "-no_ign_eof", "-servername", "localhost"});
  // Everything is queued before the handshake: s_client sends it and its
  // close_notify back to back.
  client.WriteStdin(payload);
  client.CloseStdin();

  ASSERT_TRUE(PollSocket(l, POLLIN, 10000));
  int fd = ::accept(l, nullptr, nullptr);
  ::close(l);
  TjxoTLSMemorySession session(ServerCtx());
  session.Asynchronous = true;
  session.OnSSLAsyncSend = [&](const TBytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); };
  session.Accept(fd, 10000);
  std::string got;
  for (;;) {
    // A timeout also ends the loop, and the PeerClosed check after it then tells a missing close
    // from a proper one.
    if (!PollSocket(fd, POLLIN, 10000)) break;
    TBytes buf(65536);
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    buf.resize(size_t(r));
    // buf goes in as the bytes read from the socket and comes back with n bytes of plain text at
    // its front.
    int n = session.Recv(buf);
    // Append before testing PeerClosed: one read can bring both the last data and the
    // close_notify, and leaving first would lose that data.
    if (n > 0) got.append(buf.begin(), buf.begin() + n);
    if (n < 0 || session.PeerClosed()) break;
  }
  EXPECT_TRUE(session.PeerClosed());
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  ::close(fd);
  client.Wait(10000);
}
