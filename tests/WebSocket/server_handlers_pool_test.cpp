// The TLS handler events of the server and the client, and the cap on pooled
// connection threads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jxoPlatform_TLS.h"
#include "jxoSSL_SChannel_Indy.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_CustomServer.h"
#include "server_test_util.h"
#include "test_certs.h"
#include "test_timing.h"

namespace {

// Threads of this process with that name, read from /proc.
size_t ThreadsNamed(const std::string& aName) {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == aName;
  }
  ::closedir(d);
  return n;
}

// A TLS client of that port with its events delivered at once.
void PrepareTLSClient(TjxoWSClient& aClient, int aPort, const std::string& aHost = "127.0.0.1") {
  aClient.SetNotifyEvents(neNoSync);
  aClient.Host = aHost;
  aClient.Port = aPort;
  aClient.TLS = true;
}

// A TLS client that upgrades and reports whether it got connected.
bool TLSUpgrade(int aPort) {
  TjxoWSClient client;
  PrepareTLSClient(client, aPort);
  client.TLSOptions().VerifyCertificate = false;
  const bool ok = client.Connect(10000 * jxo::test::kSlowFactor);
  client.Disconnect(2000);
  return ok;
}

// A TLS server on the self-signed certificate for localhost.
void ListenSelfSignedTLS(TjxoWebSocketServer& aServer) {
  aServer.SSLOptions().CertFile = jxo::test::GetTestCerts().selfSignedCert;
  aServer.SSLOptions().KeyFile = jxo::test::GetTestCerts().selfSignedKey;
  aServer.SetSSL(true);
  srvtest::Listen(aServer);
}

TEST(ServerTLSHandler, EventsFireWithTheHandlerInHand) {
  const auto& certs = jxo::test::GetTestCerts();
  // The server makes its own: the after-create event gets the handler it then uses.
  {
    TjxoWebSocketServer server;
    server.SSLOptions().CertFile = certs.serverCert;
    server.SSLOptions().KeyFile = certs.serverKey;
    server.SetSSL(true);
    std::vector<std::string> seen;
    std::shared_ptr<jxo::plat::TlsContext> made;
    server.OnSSLGetHandler = [&](void* s, TwsSSLHandler t, std::shared_ptr<jxo::plat::TlsContext>& h) {
      seen.push_back("get");
      EXPECT_EQ(s, &server);
      EXPECT_EQ(t, sslServer);
      EXPECT_EQ(h, nullptr);
    };
    server.OnSSLAfterCreateHandler = [&](void* s, TwsSSLHandler t, const std::shared_ptr<jxo::plat::TlsContext>& h) {
      seen.push_back("after");
      EXPECT_EQ(s, &server);
      EXPECT_EQ(t, sslServer);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->Options().CertFile, certs.serverCert);
      made = h;
    };
    srvtest::Listen(server);
    EXPECT_EQ(seen, (std::vector<std::string>{"get", "after"}));
    EXPECT_EQ(server.TCPServer().TLSContext(), made);
    EXPECT_TRUE(TLSUpgrade(server.BoundPort(0)));
  }
  // A handler the application supplies is the one used; no after-create event.
  {
    jxo::plat::TlsOptions o;
    o.CertFile = certs.selfSignedCert;
    o.KeyFile = certs.selfSignedKey;
    auto supplied = std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Server, o);
    TjxoWebSocketServer server;
    server.SSLOptions().CertFile = "/no/such/file.pem";  // never loaded
    server.SetSSL(true);
    bool after = false;
    server.OnSSLGetHandler = [&](void*, TwsSSLHandler, std::shared_ptr<jxo::plat::TlsContext>& h) { h = supplied; };
    server.OnSSLAfterCreateHandler = [&](void*, TwsSSLHandler, const std::shared_ptr<jxo::plat::TlsContext>&) {
      after = true;
    };
    srvtest::Listen(server);
    EXPECT_FALSE(after);
    EXPECT_EQ(server.TCPServer().TLSContext(), supplied);
    EXPECT_TRUE(TLSUpgrade(server.BoundPort(0)));
  }
}

TEST(ClientTLSHandler, SuppliedOrOwnHandlerCarriesTheConnection) {
  const auto& certs = jxo::test::GetTestCerts();
  TjxoWebSocketServer server;
  ListenSelfSignedTLS(server);
  const int wait = 10000 * jxo::test::kSlowFactor;
  // A supplied handler is used as it is: the client's own options would fail
  // (no such root file), and the after-create event stays silent.
  {
    jxo::plat::TlsOptions o;
    o.VerifyCertificate = false;
    o.VerifyHostName = false;
    auto supplied = std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Client, o);
    TjxoWSClient client;
    PrepareTLSClient(client, server.BoundPort(0));
    client.TLSOptions().VerifyCertificate = true;
    client.TLSOptions().RootCertFile = "/no/such/file.pem";
    int asked = 0;
    bool after = false;
    client.OnSSLGetHandler = [&](void* s, TwsSSLHandler t, std::shared_ptr<jxo::plat::TlsContext>& h) {
      ++asked;
      EXPECT_EQ(s, &client);
      EXPECT_EQ(t, sslClient);
      EXPECT_EQ(h, nullptr);
      h = supplied;
    };
    client.OnSSLAfterCreateHandler = [&](void*, TwsSSLHandler, const TjxoWSClientSSLHandler&) { after = true; };
    EXPECT_TRUE(client.Connect(wait));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(after);
    client.Disconnect(2000);
  }
  // The client makes its own from TLSOptions; the after-create event gets it
  // before the connection uses it.
  {
    TjxoWSClient client;
    PrepareTLSClient(client, server.BoundPort(0));
    client.TLSOptions().VerifyCertificate = true;
    client.TLSOptions().RootCertFile = certs.selfSignedCert;
    std::shared_ptr<jxo::plat::TlsContext> made;
    client.OnSSLGetHandler = [&](void*, TwsSSLHandler, std::shared_ptr<jxo::plat::TlsContext>&) {};
    client.OnSSLAfterCreateHandler = [&](void* s, TwsSSLHandler t, const TjxoWSClientSSLHandler& h) {
      EXPECT_EQ(s, &client);
      EXPECT_EQ(t, sslClient);
      EXPECT_EQ(h.SChannel, nullptr);
      ASSERT_NE(h.Context, nullptr);
      EXPECT_EQ(h.Context->Role(), jxo::plat::TlsRole::Client);
      EXPECT_EQ(h.Context->Options().RootCertFile, certs.selfSignedCert);
      EXPECT_TRUE(h.Context->Options().VerifyCertificate);
      EXPECT_FALSE(client.Connected());
      made = h.Context;
    };
    EXPECT_TRUE(client.Connect(wait));
    EXPECT_NE(made, nullptr);
    client.Disconnect(2000);
  }
}

// The SChannel-style handler reaches the after-create event too, before the
// connection uses it: what the event changes on it decides the connection.
TEST(ClientTLSHandler, SChannelHandlerGoesThroughTheAfterCreateEvent) {
  TjxoWebSocketServer server;
  ListenSelfSignedTLS(server);
  for (const bool tighten : {false, true}) {
    SCOPED_TRACE(tighten);
    TjxoWSClient client;
    PrepareTLSClient(client, server.BoundPort(0), "localhost");
    client.TLSOptions().IOHandler = iohSChannel;
    client.TLSOptions().Version = tls1_2;
    client.TLSOptions().VerifyCertificate = false;
    int after = 0;
    client.OnSSLAfterCreateHandler = [&](void* s, TwsSSLHandler t, const TjxoWSClientSSLHandler& h) {
      ++after;
      EXPECT_EQ(s, &client);
      EXPECT_EQ(t, sslClient);
      EXPECT_EQ(h.Context, nullptr);
      ASSERT_NE(h.SChannel, nullptr);
      EXPECT_EQ(h.SChannel->TLSVersion, tls1_2);
      EXPECT_FALSE(client.Connected());
      // The store trusts no root for the self-signed certificate.
      if (tighten) h.SChannel->Certificate().VerifyCertificate = true;
    };
    EXPECT_EQ(client.Connect(10000 * jxo::test::kSlowFactor), !tighten);
    EXPECT_EQ(after, 1);
    client.Disconnect(2000);
  }
}

// A context the client made may be kept after the client is gone: its verify
// hook then reaches no destroyed client, and OpenSSL's own verdict stands.
TEST(ClientTLSHandler, KeptContextOutlivesItsClient) {
  TjxoWebSocketServer server;
  ListenSelfSignedTLS(server);
  const int wait = 10000 * jxo::test::kSlowFactor;
  // No root is given: the server's chain is untrusted.
  auto prepare = [&](TjxoWSClient& c) {
    PrepareTLSClient(c, server.BoundPort(0), "localhost");
    c.TLSOptions().VerifyCertificate = true;
  };
  std::shared_ptr<jxo::plat::TlsContext> kept;
  std::atomic<int> verdicts{0};
  auto client = std::make_unique<TjxoWSClient>();
  prepare(*client);
  client->OnSSLAfterCreateHandler = [&](void*, TwsSSLHandler, const TjxoWSClientSSLHandler& h) { kept = h.Context; };
  client->OnSSLVerifyPeer = [&](void*, void*, bool, int, int, bool& accept) {
    ++verdicts;
    accept = true;
  };
  EXPECT_TRUE(client->Connect(wait));
  client->Disconnect(2000);
  client.reset();
  ASSERT_NE(kept, nullptr);
  const int seen = verdicts.load();
  EXPECT_GT(seen, 0);

  TjxoWSClient other;
  prepare(other);
  other.OnSSLGetHandler = [&](void*, TwsSSLHandler, std::shared_ptr<jxo::plat::TlsContext>& h) { h = kept; };
  EXPECT_FALSE(other.Connect(wait));
  EXPECT_EQ(verdicts.load(), seen);
}

// OnSSLVerifyPeer sees OpenSSL's verdict on each certificate and has the last word.
TEST(ClientTLSHandler, VerifyPeerEventDecides) {
  const auto& certs = jxo::test::GetTestCerts();
  TjxoWebSocketServer server;
  ListenSelfSignedTLS(server);
  enum Verdict { kNoEvent, kAcceptAll, kRefuseAll };
  const struct {
    std::string root;
    Verdict verdict;
    bool opens;
    bool opensslSaysOk;
  } rows[] = {
      {"", kNoEvent, false, false},                         // untrusted: refused as before
      {"", kAcceptAll, true, false},                        // the event overrules OpenSSL
      {certs.selfSignedCert, kRefuseAll, false, true},      // and refuses a trusted chain
      {certs.selfSignedCert, kNoEvent, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.root + " " + std::to_string(r.verdict));
    TjxoWSClient client;
    PrepareTLSClient(client, server.BoundPort(0), "localhost");
    client.TLSOptions().VerifyCertificate = true;
    client.TLSOptions().RootCertFile = r.root;
    std::vector<bool> seen;  // OpenSSL's verdicts at depth 0
    if (r.verdict != kNoEvent)
      client.OnSSLVerifyPeer = [&](void* s, void* cert, bool ok, int depth, int, bool& accept) {
        EXPECT_EQ(s, &client);
        EXPECT_NE(cert, nullptr);
        EXPECT_EQ(accept, ok);
        if (depth == 0) seen.push_back(ok);
        accept = r.verdict == kAcceptAll;
      };
    EXPECT_EQ(client.Connect(10000 * jxo::test::kSlowFactor), r.opens);
    client.Disconnect(2000);
    if (r.verdict != kNoEvent) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), r.opensslSaysOk);
    }
  }
}

TEST(ServerThreadPool, MaxThreadsCapsTheConnectionThreads) {
  TjxoWebSocketServer server;
  server.RegisterProtocol("echo");
  server.SetThreadPool(true);
  server.ThreadPoolOptions().PoolSize = 2;
  server.ThreadPoolOptions().MaxThreads = 4;
  server.RequestHeadTimeOut = 60000;  // silent clients keep their thread
  srvtest::Listen(server);
  const int port = server.BoundPort(0);
  const std::string name = server.TCPServer().ThreadName;
  const int wait = 5000 * jxo::test::kSlowFactor;

  std::vector<std::unique_ptr<srvtest::RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<srvtest::RawClient>(port));
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return server.TCPServer().ConnectionCount() == 4; }, wait));
  // A thread takes its name as it starts.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return ThreadsNamed(name) == 4; }, wait)) << ThreadsNamed(name);
  // More connections than threads: each is closed at once, no fifth thread runs.
  for (int i = 0; i < 4; ++i) {
    srvtest::RawClient extra(port);
    EXPECT_TRUE(extra.WaitClosed(wait)) << i;
    EXPECT_LE(ThreadsNamed(name), 4u);
  }
  // Threads come free: the pool serves again, still within the cap.
  held.clear();
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return server.TCPServer().ConnectionCount() == 0; }, wait));
  for (int i = 0; i < 2; ++i) {
    srvtest::RawClient c(port);
    c.Send(srvtest::Upgrade());
    EXPECT_TRUE(c.ReadUntil("101 Switching Protocols", wait)) << c.Data();
  }
  EXPECT_LE(ThreadsNamed(name), 4u);
}

}  // namespace
