// Connect/disconnect churn against the server, plain and TLS, with a
// broadcaster writing to every connection and the server stopped and
// restarted under load. Meant for ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "test_certs.h"

using namespace jxo::plat;

namespace {

// The parameter chooses the transport: true runs the churn over TLS, false over plain TCP.
class Churn : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(Churn, ConnectDisconnectBroadcastAndRestart) {
  const bool tls = GetParam();
  std::atomic<int> connects{0}, disconnects{0};  // outlive the server's threads
  TcpServer server;
  std::shared_ptr<TlsContext> clientCtx;
  if (tls) {
    auto& certs = jxo::test::GetTestCerts();
    TlsOptions so;
    so.CertFile = certs.serverCert;
    so.KeyFile = certs.serverKey;
    server.IoHandlerFactory =
        std::make_shared<TlsServerIoHandlerFactory>(std::make_shared<TlsContext>(TlsRole::Server, so));
    TlsOptions co;
    co.RootCertFile = certs.caCert;
    clientCtx = std::make_shared<TlsContext>(TlsRole::Client, co);
  }
  server.UseThreadPool = true;
  server.PoolSize = 4;
  server.AddBinding("127.0.0.1", 0);
  server.OnConnect = [&](const TcpServerConnectionPtr& c) {
    // Ties a payload to the connection that OnDisconnect compares with the id. A lost or mixed-up
    // payload leaves that disconnect uncounted and breaks the final comparison.
    c->SetData(std::make_shared<int>(int(c->Id())));
    ++connects;
  };
  server.OnExecute = [](const TcpServerConnectionPtr& c) {
    // Waits at most 100 ms for data, so an idle connection does not hold its thread here for long.
    if (c->Io().CheckForDataOnSource(100)) c->Io().Write(c->Io().ReadAvailable());
  };
  server.OnDisconnect = [&](const TcpServerConnectionPtr& c) {
    if (c->DataAs<int>() && *c->DataAs<int>() == int(c->Id())) ++disconnects;
  };
  server.OnException = [](const TcpServerConnectionPtr&, std::exception_ptr) {};
  server.Start();
  // Atomic because client threads read it while the main thread stores a new value; binding to
  // port 0 may give another port after the restart.
  std::atomic<uint16_t> port{server.Bindings[0].BoundPort};

  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  const int rounds = tls ? 8 : 25;
  auto clientLoop = [&](int id) {
    for (int i = 0; i < rounds && !stop.load(); ++i) {
      TcpClient c;
      c.Host = "127.0.0.1";
      c.Port = port.load();
      c.ConnectTimeoutMs = 2000;
      if (tls) c.SetIoHandler(std::make_unique<TlsIoHandler>(clientCtx));
      try {
        c.Connect();
        c.Io().Write("client " + std::to_string(id));
        // Whatever arrives counts, the echo or the broadcaster's star.
        if ((i & 1) == 0 && c.Io().CheckForDataOnSource(2000)) ++echoed;
        // Bits 0 and 1 of the round cover all four mixes: 0 reads and passes false, 1 skips
        // reading and passes false, 2 reads and passes true, 3 skips reading and passes true.
        c.Disconnect((i & 2) != 0);  // odd rounds leave without reading
      } catch (const SocketError&) {
        // the server is being restarted
      }
    }
  };
  std::thread broadcaster([&] {
    while (!stop.load()) {
      for (auto& c : server.Connections()) {  // a copy: write outside the list's lock
        try {
          // A connection in the copy may have gone by now; its error is dropped and the loop goes
          // on to the next one.
          c->Io().Write(std::string_view("*"));
        } catch (const SocketError&) {
        }
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) clients.emplace_back(clientLoop, t);
  for (auto& t : clients) t.join();
  clients.clear();
  EXPECT_GT(echoed.load(), 0);

  // Stop and restart while clients keep coming.
  for (int t = 0; t < 4; ++t) clients.emplace_back(clientLoop, t);
  // Clients that fail during the gap swallow the error and try again in their next round, reading
  // the port afresh.
  server.Stop();
  server.Start();
  port = server.Bindings[0].BoundPort;
  for (auto& t : clients) t.join();
  // Set after the clients are joined, since it would also cut their rounds short. The broadcaster
  // has no other way to end.
  stop = true;
  broadcaster.join();
  server.Stop();
  EXPECT_EQ(server.ThreadCount(), 0u);
  // Comparable only after Stop, when no handler is still running. Connections cut off by either
  // Stop must have had their disconnect too.
  EXPECT_EQ(connects.load(), disconnects.load());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Churn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(ServerLifetime, DestroyingARunningServerStopsIt) {
  for (int i = 0; i < 5; ++i) {
    auto server = std::make_unique<TcpServer>();
    server->AddBinding("127.0.0.1", 0);
    server->OnExecute = [](const TcpServerConnectionPtr& c) { c->Io().CheckForDataOnSource(100); };
    server->Start();
    TcpClient c;
    c.Host = "127.0.0.1";
    c.Port = server->Bindings[0].BoundPort;
    c.Connect();
    // Connect can return on the client's side before the server has registered the connection.
    // Without this wait the server might be destroyed with nobody connected.
    ASSERT_TRUE(Application::Instance().WaitPumping([&] { return server->ConnectionCount() == 1; }, 10000));
    server.reset();
    // No data may arrive; the next check tells an orderly close from a mere time-out.
    EXPECT_FALSE(c.Io().CheckForDataOnSource(5000));
    EXPECT_TRUE(c.Io().ClosedGracefully());
  }
}
