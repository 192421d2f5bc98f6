// The SChannel-style TLS client handler beside the OpenSSL client handler,
// both against our own TLS server on loopback: full handshakes per second
// (connect, handshake with the certificate and host-name check, one echo,
// close) and bulk echo throughput on one connection.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_cert.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_CertStore.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "jxoSSL_SChannel_Indy.h"

using namespace jxo::plat;

namespace {

// The bench certificate is the one root that the store trusts.
struct BenchStore {
  std::string root = Cert().dir + "/store";
  BenchStore() {
    std::filesystem::create_directories(root + "/CurrentUser/Root");
    std::filesystem::copy_file(Cert().cert, root + "/CurrentUser/Root/c.pem",
                               std::filesystem::copy_options::overwrite_existing);
    certstore::SetStoreSettings({root, ""});
  }
  ~BenchStore() { std::filesystem::remove_all(root); }
};

struct EchoServer {
  TcpServer server;
  EchoServer() {
    Store();
    TlsOptions so;
    so.CertFile = Cert().cert;
    so.KeyFile = Cert().key;
    server.IoHandlerFactory =
        std::make_shared<TlsServerIoHandlerFactory>(std::make_shared<TlsContext>(TlsRole::Server, so));
    server.AddBinding("127.0.0.1", 0);
    server.ListenQueue = 1024;
    server.OnExecute = [](const TcpServerConnectionPtr& c) {
      if (c->Io().CheckForDataOnSource(1000)) c->Io().Write(c->Io().ReadAvailable());
    };
    server.Start();
  }
  ~EchoServer() { server.Stop(); }
  static void Store() { static BenchStore store; }
  uint16_t Port() { return server.Bindings[0].BoundPort; }
};

// range 0: the OpenSSL handler (one shared context, as a client keeps it); 1: the SChannel-style one.
std::unique_ptr<TcpClient> Connect(uint16_t aPort, bool aSChannel) {
  static const auto ctx = [] {
    TlsOptions co;
    co.RootCertFile = Cert().cert;
    return std::make_shared<TlsContext>(TlsRole::Client, co);
  }();
  auto c = std::make_unique<TcpClient>();
  c->Host = "localhost";
  c->Port = aPort;
  c->Version = IpVersion::V4;
  if (aSChannel)
    c->SetIoHandler(std::make_unique<TjxoIdSSLIOHandlerSocketSChannel>());
  else
    c->SetIoHandler(std::make_unique<TlsIoHandler>(ctx));
  c->Connect();
  c->Io().ReadTimeoutMs = 10000;
  return c;
}

void BM_Handshake(benchmark::State& state) {
  EchoServer echo;
  for (auto _ : state) {
    auto c = Connect(echo.Port(), state.range(0) != 0);
    c->Io().Write(std::string_view("x"));
    benchmark::DoNotOptimize(c->Io().ReadBytes(1));
    c->Disconnect();
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->ArgNames({"schannel"})->Arg(0)->Arg(1)->UseRealTime();

// Each iteration sends a message and reads its echo: both directions through the client handler.
void BM_BulkEcho(benchmark::State& state) {
  EchoServer echo;
  auto c = Connect(echo.Port(), state.range(0) != 0);
  const std::string message(size_t(state.range(1)), 'b');
  for (auto _ : state) {
    c->Io().Write(message);
    benchmark::DoNotOptimize(c->Io().ReadBytes(message.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()) * 2);
  c->Disconnect();
}
BENCHMARK(BM_BulkEcho)
    ->ArgNames({"schannel", "bytes"})
    ->Args({0, 16384})
    ->Args({1, 16384})
    ->Args({0, 1 << 20})
    ->Args({1, 1 << 20})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Application::Instance().BindMainThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
