// The completion-port engine under load, plain and over TLS: many clients on
// two work-op threads get every echo back whole and in order, each connection
// stays on one thread, closed peers end their connections, idle TLS connects
// hold no thread, and the throttle holds transfers back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_TLS.h"
#include "jxoPlatform_Ticks.h"
#include "jxoWebSocket_CustomServer.h"
#include "jxoWebSocket_IOCP.h"
#include "server_test_util.h"
#include "test_certs.h"
#include "test_fd_shortage.h"
#include "test_timing.h"

using namespace srvtest;

namespace {

constexpr int kWorkOpThreads = 2;

struct EngineServer {
  explicit EngineServer(bool aTLS) {
    server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    server.OnDisconnect = [this](TjxoWSConnection*, int) { ++disconnects; };
    server.IOHandlerOptions().IOHandlerType = iohIOCP;
    server.IOHandlerOptions().IOCP.WorkOpThreads = kWorkOpThreads;
    if (aTLS) {
      const auto& certs = jxo::test::GetTestCerts();
      server.SSLOptions().CertFile = certs.serverCert;
      server.SSLOptions().KeyFile = certs.serverKey;
      server.SetSSL(true);
    }
    server.SetNotifyEvents(neNoSync);
    server.SetPort(0);
    server.ClearBindings();
    server.AddBinding("127.0.0.1", 0);
    server.SetActive(true);
  }
  ~EngineServer() { server.SetActive(false); }
  int Port() { return server.BoundPort(); }
  std::atomic<int> disconnects{0};
  TjxoWebSocketServer server;
};

// A blocking WebSocket client on the platform's handlers, plain or TLS.
class Client {
 public:
  Client(int aPort, bool aTLS) {
    if (aTLS) {
      jxo::plat::TlsOptions o;
      o.RootCertFile = jxo::test::GetTestCerts().caCert;
      FIo = std::make_unique<jxo::plat::TlsIoHandler>(
          std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Client, o));
    } else {
      FIo = std::make_unique<jxo::plat::IoHandler>();
    }
    FIo->ReadTimeoutMs = 20000;
    FIo->AttachSocket(jxo::test::ConnectLoopback(false, uint16_t(aPort)));
    FIo->AfterConnect("127.0.0.1");
    FIo->Write(Upgrade("/chat", ""));
    while (!FIo->ReadLn().empty()) {
    }
  }
  void Send(const std::string& aFrame) { FIo->Write(aFrame); }
  // The payload of the next text frame.
  std::string Receive() {
    const auto head = FIo->ReadBytes(2);
    uint64_t len = head[1] & 0x7F;
    if (len >= 126) {
      const auto ext = FIo->ReadBytes(len == 126 ? 2 : 8);
      len = 0;
      for (uint8_t b : ext) len = (len << 8) | b;
    }
    const auto payload = FIo->ReadBytes(size_t(len));
    return std::string(payload.begin(), payload.end());
  }
  jxo::plat::IoHandler& Io() { return *FIo; }

 private:
  std::unique_ptr<jxo::plat::IoHandler> FIo;
};

int ThreadsNamed(const std::string& aPrefix) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(aPrefix, 0) == 0) ++n;
  }
  if (d) closedir(d);
  return n;
}

class Engine : public ::testing::TestWithParam<bool> {};

TEST_P(Engine, ManyClientsOnTwoThreadsGetEveryEchoInOrder) {
  EngineServer s(GetParam());
  constexpr int kClients = 24, kMessages = 30;
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      try {
        Client client(s.Port(), GetParam());
        for (int m = 0; m < kMessages; ++m) {
          // Sizes across the header forms and past a read's size.
          const std::string text = std::to_string(c) + ":" + std::to_string(m) + std::string((c * 997 + m * 4111) % 70000, 'x');
          const std::string frame = Frame(0x1, text);
          if (m % 7 == 3) {
            // A frame in pieces, the header cut in two.
            client.Send(frame.substr(0, 1));
            client.Send(frame.substr(1, 5));
            client.Send(frame.substr(6));
          } else {
            client.Send(frame);
          }
          if (client.Receive() != text) ++wrong;
        }
        ++done;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "client " << c << ": " << e.what();
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), kClients);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ThreadsNamed("Thread WorkOp"), kWorkOpThreads);
  // Every peer has gone: every connection ends and is told.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return s.disconnects.load() == kClients; }, 10000)) << s.disconnects.load();
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return s.server.TCPServer().Connections().empty(); }, 10000));
}

TEST_P(Engine, ConnectionsStayOnTheirThreadAndPeersThatCloseEndTheirConnection) {
  EngineServer s(GetParam());
  auto* engine = s.server.TCPServer().IOCP();
  ASSERT_NE(engine, nullptr);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(s.Port(), GetParam()));
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return s.server.TCPServer().Connections().size() == clients.size(); }, 5000));
  std::vector<int> pinned;
  for (auto& ctx : s.server.TCPServer().Connections()) pinned.push_back(engine->ThreadIndexOf(*ctx));
  for (auto& c : clients) {
    c->Send(Frame(0x1, "ping"));
    EXPECT_EQ(c->Receive(), "ping");
  }
  auto contexts = s.server.TCPServer().Connections();
  for (size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_GE(pinned[i], 0);
    EXPECT_LT(pinned[i], kWorkOpThreads);
    EXPECT_EQ(engine->ThreadIndexOf(*contexts[i]), pinned[i]);
  }
  // Half close in order, half in the middle of a frame.
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i % 2) clients[i]->Send(Frame(0x1, "cut short").substr(0, 5));
    clients[i].reset();
  }
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return s.disconnects.load() == 8; }, 10000)) << s.disconnects.load();
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return s.server.TCPServer().Connections().empty(); }, 10000));
}

// A client that connects and says nothing holds no thread: the handshake of
// each connection moves only as its bytes come.
TEST_P(Engine, SilentConnectsDoNotStallAWorkingClient) {
  EngineServer s(GetParam());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawClient>(s.Port()));
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return s.server.TCPServer().Connections().size() == silent.size(); }, 5000));
  Client client(s.Port(), GetParam());
  client.Send(Frame(0x1, "through"));
  EXPECT_EQ(client.Receive(), "through");
}

TEST_P(Engine, StopEndsConnectionsThatWaitForBytes) {
  auto s = std::make_unique<EngineServer>(GetParam());
  Client client(s->Port(), GetParam());
  RawClient silent(s->Port());
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return s->server.TCPServer().Connections().size() == 2; }, 5000));
  s->server.SetActive(false);
  EXPECT_TRUE(s->server.TCPServer().Connections().empty());
  EXPECT_GE(s->disconnects.load(), 1);
  EXPECT_EQ(ThreadsNamed("Thread WorkOp"), 0);
  EXPECT_TRUE(silent.WaitClosed());
}

INSTANTIATE_TEST_SUITE_P(Transport, Engine, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "TLS" : "Plain"; });

// The throttle holds back what the engine reads: a message of 2,000 bytes at
// 40,000 bits per second takes at least 400 ms in and 400 ms out.
TEST(EngineSettings, ThrottleHoldsTransfersBack) {
  TjxoWebSocketServer server;
  server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.IOHandlerOptions().IOHandlerType = iohIOCP;
  server.IOHandlerOptions().IOCP.WorkOpThreads = 1;
  server.Throttle().Enabled = true;
  server.Throttle().BitsPerSec = 40000;
  Listen(server);
  Client client(server.BoundPort(), false);
  const std::string text(2000, 't');
  const uint64_t start = jxo::plat::TickCount64();
  client.Send(Frame(0x1, text));
  EXPECT_EQ(client.Receive(), text);
  EXPECT_GE(jxo::plat::TickCount64() - start, 700u);
  server.SetActive(false);
}

// The work-op threads accept themselves: a connection begins on the thread
// that serves it, no listening thread runs, and a shortage of descriptors is
// reported once and waited out, not spun on.
TEST(EngineAccept, WorkOpThreadsAcceptAndWaitOutAShortageOfDescriptors) {
  if (jxo::test::kSanitized) GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
  using namespace jxo::plat;
  jxo::test::ListenReports reports;
  std::atomic<bool> beganOnWorkOp{false};
  TcpServer server;
  server.Scheduler = std::make_shared<TjxoIndy_IOCP_Engine>(1, 0);
  server.IoHandlerFactory = std::make_shared<TjxoIdServerIOHandlerIOCP>(nullptr, nullptr, nullptr);
  server.AddBinding("127.0.0.1", 0);
  server.OnConnect = [&](const TcpServerConnectionPtr&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    beganOnWorkOp = std::string(name).rfind("Thread WorkOp", 0) == 0;
  };
  server.OnExecute = [](const TcpServerConnectionPtr& c) {
    IoHandler& io = c->Io();  // the engine's check only asks for bytes; they are in the buffer when it steps again
    if (io.InputBufferSize() > 0 || io.CheckForDataOnSource(250)) io.Write(io.ReadAvailable());
  };
  reports.Wire(server);
  server.Start();
  EXPECT_TRUE(jxo::test::WaitUntil([] { return ThreadsNamed("Thread WorkOp") == 1; }, 5000));
  EXPECT_EQ(ThreadsNamed("TcpListen"), 0);

  ASSERT_NO_FATAL_FAILURE(jxo::test::ExpectShortageWaitedOut(server.Bindings[0].BoundPort, reports));
  EXPECT_TRUE(beganOnWorkOp.load());
  server.Stop();
  EXPECT_EQ(reports.Lines().size(), 1u);
}

// One engine given to two servers: the second keeps a listening thread of its
// own, since the work-op threads watch only the first one's sockets.
TEST(EngineAccept, TwoServersOnOneEngineBothServe) {
  using namespace jxo::plat;
  auto engine = std::make_shared<TjxoIndy_IOCP_Engine>(1, 0);
  auto echo = [](const TcpServerConnectionPtr& c) {
    IoHandler& io = c->Io();
    if (io.InputBufferSize() > 0 || io.CheckForDataOnSource(250)) io.Write(io.ReadAvailable());
  };
  TcpServer servers[2];
  for (auto& server : servers) {
    server.Scheduler = engine;
    server.IoHandlerFactory = std::make_shared<TjxoIdServerIOHandlerIOCP>(nullptr, nullptr, nullptr);
    server.AddBinding("127.0.0.1", 0);
    server.OnExecute = echo;
    server.Start();
  }
  EXPECT_TRUE(jxo::test::WaitUntil([] { return ThreadsNamed("TcpListen") == 1; }, 5000));
  for (auto& server : servers) {
    NetAddress a;
    ASSERT_TRUE(NetAddress::FromIP("127.0.0.1", server.Bindings[0].BoundPort, a));
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a.storage), a.length), 0);
    ASSERT_EQ(::send(client, "hi", 2, MSG_NOSIGNAL), 2);
    char back[2] = {0, 0};
    EXPECT_TRUE(PollSocket(client, POLLIN, 10000));
    EXPECT_EQ(::recv(client, back, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(back, 2), "hi");
    ::close(client);
  }
  for (auto& server : servers) server.Stop();
}

TEST(EngineSettings, ThreadCountsAndTimeOutAreNormalised) {
  const struct {
    int given, threads;
  } threads[] = {{0, 32}, {100, 64}, {65, 64}, {-5, 1}, {1, 1}, {7, 7}};
  for (const auto& t : threads) EXPECT_EQ(TjxoIndy_IOCP_Engine::NormalizeWorkOpThreads(t.given), t.threads) << t.given;
  EXPECT_EQ(TjxoIndy_IOCP_Engine::NormalizeTimeOut(0), 10000);
  EXPECT_EQ(TjxoIndy_IOCP_Engine::NormalizeTimeOut(-1), 10000);
  EXPECT_EQ(TjxoIndy_IOCP_Engine::NormalizeTimeOut(250), 250);
}

}  // namespace
