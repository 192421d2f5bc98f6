// The TCP server as a loopback echo, plain and over TLS: many clients at once,
// a prompt stop while a peer does not read, the send time-out.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "jxoPlatform_Ticks.h"
#include "test_certs.h"
#include "test_fd_shortage.h"
#include "test_timing.h"

using namespace jxo::plat;

namespace {

size_t ProcessThreads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& pred, int64_t ms = 10000) {
  return Application::Instance().WaitPumping(pred, ms);
}

constexpr size_t kFlood = 64u << 20;  // far more than loopback socket buffers hold

// Stop must not wait for a peer's reads or the send time-out (10 s). It usually
// takes 200-400 ms; ending 200 threads on a loaded 2-core machine (or under a
// sanitizer) can take longer, so the bound leaves room for that.
constexpr uint64_t kStopBoundMs = std::max<uint64_t>(5000, 3000 * jxo::test::kSlowFactor);

class EchoServer : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void SetUp() override {
    if (Tls()) {
      auto& certs = jxo::test::GetTestCerts();
      TlsOptions so;
      so.CertFile = certs.serverCert;
      so.KeyFile = certs.serverKey;
      auto factory = std::make_shared<TlsServerIoHandlerFactory>(std::make_shared<TlsContext>(TlsRole::Server, so));
      server_.IoHandlerFactory = factory;
      TlsOptions co;
      co.RootCertFile = certs.caCert;
      clientCtx_ = std::make_shared<TlsContext>(TlsRole::Client, co);
    }
    server_.AddBinding("127.0.0.1", 0);
    server_.OnExecute = [this](const TcpServerConnectionPtr& c) {
      IoHandler& io = c->Io();
      if (!io.CheckForDataOnSource(250)) return;
      Bytes in = io.ReadAvailable();
      if (std::string(in.begin(), in.end()).rfind("FLOOD", 0) == 0) {
        floodStarted_ = true;
        io.Write(Bytes(kFlood, 'x'));
        return;
      }
      io.Write(in);
    };
    server_.OnException = [this](const TcpServerConnectionPtr&, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::lock_guard g(m_);
        errors_.push_back(x.what());
      }
    };
  }

  std::unique_ptr<TcpClient> Connect() {
    auto c = std::make_unique<TcpClient>();
    c->Host = "127.0.0.1";
    c->Port = server_.Bindings[0].BoundPort;
    if (Tls()) c->SetIoHandler(std::make_unique<TlsIoHandler>(clientCtx_));
    c->Connect();
    c->Io().ReadTimeoutMs = 10000;
    return c;
  }

  static void RoundTrip(TcpClient& c, const std::string& msg) {
    c.Io().Write(msg);
    Bytes back = c.Io().ReadBytes(msg.size());
    ASSERT_EQ(std::string(back.begin(), back.end()), msg);
  }

  std::vector<std::string> Errors() {
    std::lock_guard g(m_);
    return errors_;
  }

  std::shared_ptr<TlsContext> clientCtx_;
  std::atomic<bool> floodStarted_{false};
  std::mutex m_;
  std::vector<std::string> errors_;
  // After what its hooks use: stopped first when a test ends early.
  TcpServer server_;
};

}  // namespace

TEST_P(EchoServer, ServesTwoHundredClientsAndStopsPromptlyPastANonReader) {
  const size_t baseline = ProcessThreads();
  server_.Start();

  constexpr int kClients = 200, kThreads = 8;
  std::vector<std::unique_ptr<TcpClient>> clients(kClients);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        for (int i = t; i < kClients; i += kThreads) clients[size_t(i)] = Connect();
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  threads.clear();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == size_t(kClients); }));

  // Every client is connected at once while all of them talk.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = t; i < kClients; i += kThreads) {
          std::string msg = "client " + std::to_string(i) + " round " + std::to_string(round);
          try {
            clients[size_t(i)]->Io().Write(msg);
            Bytes back = clients[size_t(i)]->Io().ReadBytes(msg.size());
            if (std::string(back.begin(), back.end()) != msg) ++failures;
          } catch (...) {
            ++failures;
          }
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // One more client makes the server write far more than it will ever read.
  auto nonReader = Connect();
  nonReader->Io().Write(std::string_view("FLOOD"));
  ASSERT_TRUE(WaitUntil([&] { return floodStarted_.load(); }));

  uint64_t t0 = TickCount64();
  server_.Stop();
  uint64_t took = TickCount64() - t0;
  EXPECT_LT(took, kStopBoundMs) << "Stop took " << took << " ms";
  EXPECT_EQ(server_.ThreadCount(), 0u);
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  EXPECT_EQ(ProcessThreads(), baseline);
  EXPECT_TRUE(Errors().empty()) << Errors().front();  // a stop is no error
  // The clients see the end of their connections.
  EXPECT_FALSE(clients[0]->Io().CheckForDataOnSource(2000) && clients[0]->Io().ReadAvailable().size() > 0);
  EXPECT_TRUE(clients[0]->Io().ClosedGracefully() || !clients[0]->Io().Opened());
}

TEST_P(EchoServer, SendTimeOutDropsOnlyTheSlowPeer) {
  server_.OnConnect = [](const TcpServerConnectionPtr& c) { c->Io().SendTimeoutMs = 300; };
  server_.Start();
  auto slow = Connect();
  auto other = Connect();
  slow->Io().Write(std::string_view("FLOOD"));
  ASSERT_TRUE(WaitUntil([&] { return floodStarted_.load(); }));
  RoundTrip(*other, "still served");  // while the flood is stuck
  ASSERT_TRUE(WaitUntil([&] { return !Errors().empty(); }));
  EXPECT_NE(Errors().front().find("Send time-out"), std::string::npos) << Errors().front();
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  RoundTrip(*other, "and after");
  server_.Stop();
}

TEST_P(EchoServer, PoolReusesThreadsAndHooksRunInOrder) {
  server_.UseThreadPool = true;
  server_.PoolSize = 2;
  std::mutex m;
  std::vector<std::string> events;
  std::set<ThreadId> threadIds;
  // The hooks below use these locals: the server stops before they go, also
  // when a failed assertion ends the test early.
  struct StopFirst {
    TcpServer& server;
    ~StopFirst() { server.Stop(); }
  } stopFirst{server_};
  server_.OnConnect = [&](const TcpServerConnectionPtr& c) {
    std::lock_guard g(m);
    events.push_back("connect " + std::to_string(c->Id()));
    threadIds.insert(CurrentThreadId());
    c->SetData(std::make_shared<std::string>("slot " + std::to_string(c->Id())));
  };
  server_.OnDisconnect = [&](const TcpServerConnectionPtr& c) {
    std::lock_guard g(m);
    events.push_back("disconnect " + *c->DataAs<std::string>());
  };
  server_.Start();
  for (int i = 0; i < 4; ++i) {
    auto c = Connect();
    RoundTrip(*c, "x");
    c->Disconnect();
    // A connection that ends is off the list before its thread is back in the
    // pool; the next one would otherwise find no idle thread and start another.
    ASSERT_TRUE(WaitUntil([&] {
      return server_.ConnectionCount() == 0 && server_.ThreadCount() == 1 && server_.IdleThreadCount() == 1;
    }));
  }
  server_.Stop();
  std::lock_guard g(m);
  EXPECT_EQ(threadIds.size(), 1u);  // one pooled thread served them all
  std::vector<std::string> want;
  for (int i = 1; i <= 4; ++i) {
    want.push_back("connect " + std::to_string(i));
    want.push_back("disconnect slot " + std::to_string(i));
  }
  EXPECT_EQ(events, want);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, EchoServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(TcpServerBindings, IPv4AndIPv6ListenTogetherAndBadBindingsFail) {
  TcpServer server;
  server.AddBinding("127.0.0.1", 0);
  server.AddBinding("::1", 0, IpVersion::V6);
  // Each connection sees the binding of the socket that accepted it.
  std::mutex m;
  std::vector<std::string> mismatches;
  server.OnExecute = [&](const TcpServerConnectionPtr& c) {
    const ServerBinding& b = c->Binding();
    if (b.BoundPort != c->Io().LocalPort() || b.Version != c->Io().Version()) {
      std::lock_guard g(m);
      mismatches.push_back(b.IP + ":" + std::to_string(b.BoundPort) + " for " + c->Io().LocalIP());
    }
    if (c->Io().CheckForDataOnSource(250)) c->Io().Write(c->Io().ReadAvailable());
  };
  try {
    server.Start();
  } catch (const SocketError&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  for (size_t i = 0; i < 2; ++i) {
    TcpClient c;
    c.Host = server.Bindings[i].IP;
    c.Port = server.Bindings[i].BoundPort;
    c.Connect();
    c.Io().ReadTimeoutMs = 5000;
    c.Io().Write(std::string_view("v"));
    EXPECT_EQ(c.Io().ReadBytes(1), Bytes{'v'});
    EXPECT_EQ(c.Io().Version(), i == 0 ? IpVersion::V4 : IpVersion::V6);
  }
  {
    std::lock_guard g(m);
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  }
  // A second server on a taken port fails to start and leaves nothing listening.
  TcpServer clash;
  clash.AddBinding("127.0.0.1", server.Bindings[0].BoundPort);
  EXPECT_THROW(clash.Start(), SocketError);
  EXPECT_FALSE(clash.Active());
  server.Stop();
}

TEST(TcpServerHooks, LeftoverBytesAfterThePeerClosedEndTheConnection) {
  std::atomic<int> passes{0};
  std::atomic<bool> disconnected{false};
  TcpServer server;
  server.AddBinding("127.0.0.1", 0);
  // Takes only whole 4-byte records, as a frame reader would.
  server.OnExecute = [&](const TcpServerConnectionPtr& c) {
    ++passes;
    c->Io().CheckForDataOnSource(250);
    while (c->Io().InputBufferSize() >= 4) c->Io().ReadBytes(4);
  };
  server.OnDisconnect = [&](const TcpServerConnectionPtr&) { disconnected = true; };
  server.Start();
  {
    TcpClient c;
    c.Host = "127.0.0.1";
    c.Port = server.Bindings[0].BoundPort;
    c.Connect();
    c.Io().Write(std::string_view("abcdxy"));  // one record and two stray bytes
  }
  EXPECT_TRUE(WaitUntil([&] { return disconnected.load(); }));
  EXPECT_LT(passes.load(), 100);
  server.Stop();
}

namespace {

// An echo on every connection, and the listener's reports.
struct Reports : jxo::test::ListenReports {
  void Wire(TcpServer& aServer) {
    aServer.AddBinding("127.0.0.1", 0);
    aServer.OnExecute = [](const TcpServerConnectionPtr& c) {
      if (c->Io().CheckForDataOnSource(250)) c->Io().Write(c->Io().ReadAvailable());
    };
    ListenReports::Wire(aServer);
  }
};

// Connection threads that cannot start for the first few connections, as at
// the process's thread limit.
class ThreadStarvedServer : public TcpServer {
 public:
  ~ThreadStarvedServer() override { Stop(); }
  std::atomic<int> failures{0};

 protected:
  void StartConnectionThread(Thread& aThread) override {
    if (failures.load() > 0) {
      --failures;
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }
    TcpServer::StartConnectionThread(aThread);
  }
};

std::unique_ptr<TcpClient> ConnectTo(TcpServer& aServer) {
  auto c = std::make_unique<TcpClient>();
  c->Host = "127.0.0.1";
  c->Port = aServer.Bindings[0].BoundPort;
  c->Connect();
  c->Io().ReadTimeoutMs = 10000;
  return c;
}

}  // namespace

// A connection whose thread cannot start is closed, and only it: the listener
// goes on serving, reports the run of failures once, and Stop returns.
TEST(TcpServerExhaustion, AThreadThatCannotStartDropsOnlyItsConnection) {
  Reports reports;
  ThreadStarvedServer server;
  reports.Wire(server);
  server.failures = 3;
  server.Start();
  for (int i = 0; i < 3; ++i) {
    auto c = ConnectTo(server);
    EXPECT_THROW(c->Io().ReadBytes(1), SocketError);  // closed without a byte
  }
  auto served = ConnectTo(server);
  served->Io().Write(std::string_view("still here"));
  EXPECT_EQ(served->Io().ReadBytes(10), Bytes({'s', 't', 'i', 'l', 'l', ' ', 'h', 'e', 'r', 'e'}));
  ASSERT_EQ(reports.Lines().size(), 1u);
  EXPECT_NE(reports.Lines()[0].find("Cannot start a thread for a connection"), std::string::npos)
      << reports.Lines()[0];
  server.Stop();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ThreadCount(), 0u);
}

// Out of descriptors, the listener waits before it tries again instead of
// spinning, reports the run of failures once, and serves the waiting client
// once a descriptor is free.
TEST(TcpServerExhaustion, AcceptWaitsOutAShortageOfDescriptors) {
  // The sanitizer runtime opens a pipe to check each virtual call's target;
  // with no descriptor left it reports every such call as a fault.
  if (jxo::test::kSanitized) GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
  Reports reports;
  TcpServer server;
  reports.Wire(server);
  server.Start();
  ASSERT_NO_FATAL_FAILURE(jxo::test::ExpectShortageWaitedOut(server.Bindings[0].BoundPort, reports));
  server.Stop();
}
