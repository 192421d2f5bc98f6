// TCP server figures: connections accepted per second (thread per connection
// and pooled threads, plain and TLS) and resident memory per idle connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "bench_cert.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "jxoPlatform_Ticks.h"

using namespace jxo::plat;

namespace {

// The second number in statm is the resident set counted in pages, so 2,000 pages of 4096 bytes
// give 8,192,000 bytes. If the file can't be read, the result is 0.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// Polls without sleeping, giving up the processor between tries. The condition is tested before
// the clock, so one that already holds returns true even with a limit of 0.
bool WaitUntil(const std::function<bool()>& pred, int64_t ms = 30000) {
  uint64_t until = TickCount64() + uint64_t(ms);
  while (!pred()) {
    if (TickCount64() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Call this before Start. The binding asks for port 0, so callers read the real port from
// Bindings[0].BoundPort once the server runs.
void Configure(TcpServer& server, bool tls, bool pool) {
  if (tls) {
    TlsOptions so;
    so.CertFile = Cert().cert;
    so.KeyFile = Cert().key;
    server.IoHandlerFactory =
        std::make_shared<TlsServerIoHandlerFactory>(std::make_shared<TlsContext>(TlsRole::Server, so));
  }
  server.UseThreadPool = pool;
  server.AddBinding("127.0.0.1", 0);
  server.ListenQueue = 1024;
  // Sends back whatever has arrived. When nothing comes in during the wait it writes nothing, so
  // idle connections cause no traffic.
  server.OnExecute = [](const TcpServerConnectionPtr& c) {
    if (c->Io().CheckForDataOnSource(1000)) c->Io().Write(c->Io().ReadAvailable());
  };
}

// A null context gives a plain TCP client. The TLS handler has to be in place before Connect, and
// the caller owns the client.
std::unique_ptr<TcpClient> Connect(uint16_t port, const std::shared_ptr<TlsContext>& ctx) {
  auto c = std::make_unique<TcpClient>();
  c->Host = "127.0.0.1";
  c->Port = port;
  if (ctx) c->SetIoHandler(std::make_unique<TlsIoHandler>(ctx));
  c->Connect();
  return c;
}

std::shared_ptr<TlsContext> ClientCtx(bool tls) {
  if (!tls) return nullptr;
  TlsOptions co;
  co.VerifyCertificate = false;  // the bench's own throwaway certificate
  return std::make_shared<TlsContext>(TlsRole::Client, co);
}

// Each iteration: a client connects, gets one echo and leaves.
void BM_AcceptRate(benchmark::State& state) {
  const bool pool = state.range(0) != 0, tls = state.range(1) != 0;
  TcpServer server;
  Configure(server, tls, pool);
  server.Start();
  auto ctx = ClientCtx(tls);
  uint16_t port = server.Bindings[0].BoundPort;
  for (auto _ : state) {
    // The timed part covers connecting (with the handshake under TLS), one byte there and back,
    // and leaving. Waiting for the echo means the server has really served the connection before
    // it is counted.
    auto c = Connect(port, ctx);
    c->Io().Write(std::string_view("x"));
    c->Io().ReadTimeoutMs = 10000;
    benchmark::DoNotOptimize(c->Io().ReadBytes(1));
    c->Disconnect();
  }
  // A rate counter is divided by the elapsed time, which UseRealTime makes wall time: 5000
  // iterations in 2 s show as 2500.
  state.counters["conn/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  server.Stop();
}
BENCHMARK(BM_AcceptRate)->ArgNames({"pool", "tls"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->UseRealTime();

// Server-side resident memory per idle connection (plain: raw client sockets;
// TLS: our client handlers, so both ends are counted).
void BM_IdleConnectionMemory(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const bool tls = state.range(1) != 0;
  double perConn = 0;
  for (auto _ : state) {
    TcpServer server;
    Configure(server, tls, false);
    server.Start();
    auto ctx = ClientCtx(tls);
    uint16_t port = server.Bindings[0].BoundPort;
    // Warm-up connection so one-time allocations do not count.
    { auto warm = Connect(port, ctx); WaitUntil([&] { return server.ConnectionCount() == 1; }); }
    // The baseline is read only after the warm-up client is gone, so the difference covers the n
    // connections alone.
    WaitUntil([&] { return server.ConnectionCount() == 0; });
    size_t before = ResidentBytes();
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<int> raw;
    NetAddress addr;
    NetAddress::FromIP("127.0.0.1", port, addr);
    for (size_t i = 0; i < n; ++i) {
      if (tls)
        clients.push_back(Connect(port, ctx));
      else
        raw.push_back(TcpClient::ConnectSocket(addr, 10000));
    }
    // Each connection must be counted by the server before the second reading. If 400 of them add
    // 8,192,000 bytes, the result is 20,480 bytes or 20 KiB each.
    WaitUntil([&] { return server.ConnectionCount() == n; });
    size_t after = ResidentBytes();
    perConn = double(after - before) / double(n);
    clients.clear();
    for (int fd : raw) ::close(fd);
    server.Stop();
  }
  state.counters["bytes/conn"] = perConn;
  state.counters["KiB/conn"] = perConn / 1024.0;
}
BENCHMARK(BM_IdleConnectionMemory)->ArgNames({"conns", "tls"})->Args({400, 0})->Args({400, 1})->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both ends of each connection live in this process, so 400 idle connections need some 800
  // descriptors. The soft limit is therefore lifted to the hard one.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  jxo::plat::Application::Instance().BindMainThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
