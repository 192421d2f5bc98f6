// UDP server in DTLS mode under spoofed ClientHellos: a real hello sent
// again and again, each time from a new loopback source port, as a flood with
// forged source addresses would arrive. Each one must be answered with a
// cookie request and leave nothing behind, so the server's memory stays flat.
// Prints the heap in use and the resident size after a warm-up and after all
// hellos, the sessions the server holds, and hellos handled per second.
// Beside it, peers that do answer the cookie request and then go silent: the
// sessions held stay at MaxHalfOpen, and so does the memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_cert.h"
#include "jxoP2P_DTLS.h"
#include "jxoPlatform_UDP.h"
#include "jxoUDP_Server.h"

namespace {

constexpr int kHellos = 10000;
constexpr int kWarmUp = 1000;
constexpr int kBatch = 50;  // sent before waiting for the server: fits its socket buffer, none dropped

double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident * size_t(::sysconf(_SC_PAGESIZE))) / 1024;
}

double HeapKiB() { return double(mallinfo2().uordblks) / 1024; }

TjxoUDPDTLS_Options Options() {
  TjxoUDPDTLS_Options o;
  o.CertFile = Cert().cert;
  o.KeyFile = Cert().key;
  return o;
}

// The first flight of a real client.
TBytes ClientHello() {
  std::mutex m;
  TBytes hello;
  {
    TjxoDTLS_Component client;
    auto o = Options();
    o.Mode = dtlsmClient;
    client.SetDTLSOptions(o);
    client.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      std::lock_guard g(m);
      if (hello.empty()) hello = d;
    };
    client.Connect("127.0.0.1", 9);
  }
  return hello;
}

struct CountingServer : TjxoUDPServer_Base {
  std::atomic<int> received{0}, answered{0};
  ~CountingServer() override { ShutdownServer(); }
  void DoUDPRead(const TjxoIdUDPBindingPtr& b, const TBytes& d, const std::string& a, uint16_t p) override {
    TjxoUDPServer_Base::DoUDPRead(b, d, a, p);
    ++received;
  }
  void DoDTLSWrite(const std::string& a, uint16_t p, const TBytes& d) override {
    ++answered;
    TjxoUDPServer_Base::DoDTLSWrite(a, p, d);
  }
};

// Sends aCount hellos, each from a socket of its own, and waits until the
// server has taken them.
bool Flood(CountingServer& aServer, uint16_t aPort, const TBytes& aHello, int aCount) {
  for (int sent = 0; sent < aCount;) {
    const int target = aServer.received.load() + std::min(kBatch, aCount - sent);
    for (int i = 0; i < kBatch && sent < aCount; ++i, ++sent) {
      jxo::plat::UdpSocket s;
      s.Open("127.0.0.1", 0);
      s.SendTo("127.0.0.1", aPort, aHello);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (aServer.received.load() < target)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::yield();
  }
  return true;
}

void BM_SpoofedClientHellos(benchmark::State& state) {
  const TBytes hello = ClientHello();
  for (auto _ : state) {
    CountingServer server;
    server.Host = "127.0.0.1";
    server.Port = 0;
    server.DTLS = true;
    server.SetDTLSOptions(Options());
    server.SetActive(true);
    const uint16_t port = server.Bindings().at(0)->BoundPort();
    if (!Flood(server, port, hello, kWarmUp)) return state.SkipWithError("warm-up hellos were not all taken");
    const double heap0 = HeapKiB(), rss0 = ResidentKiB();
    const int answered0 = server.answered.load();
    auto start = std::chrono::steady_clock::now();
    if (!Flood(server, port, hello, kHellos)) return state.SkipWithError("hellos were not all taken");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["hellos"] = kHellos;
    state.counters["cookie_requests"] = server.answered.load() - answered0;
    state.counters["sessions_held"] = double(server.GetDTLSHandler()->ConnectionCount());
    state.counters["heap_KiB_before"] = heap0;
    state.counters["heap_KiB_growth"] = HeapKiB() - heap0;
    state.counters["rss_KiB_before"] = rss0;
    state.counters["rss_KiB_growth"] = ResidentKiB() - rss0;
    state.counters["hellos_per_s"] = kHellos / seconds;
  }
}
BENCHMARK(BM_SpoofedClientHellos)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peers that pass the cookie round and never finish, in memory: one client
// component plays them all, each from its own port, and forgets each one.
void BM_HalfOpenPeers(benchmark::State& state) {
  const int peers = int(state.range(0));
  for (auto _ : state) {
    std::atomic<bool> linked{true};  // cut before either component goes
    TjxoDTLS_Component server, client;
    server.SetDTLSOptions(Options());
    auto o = Options();
    o.Mode = dtlsmClient;
    client.SetDTLSOptions(o);
    // Only cookie requests come back; the server's further flights are lost.
    server.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t p, const TBytes& d) {
      if (linked && d.size() > 13 && d[0] == 22 && d[13] == 3) client.Read("127.0.0.1", p, d);
    };
    client.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t p, const TBytes& d) {
      if (linked) server.Read("127.0.0.1", p, d);
    };
    const double heap0 = HeapKiB();
    for (int i = 0; i < peers; ++i) {
      client.Connect("127.0.0.1", uint16_t(10000 + i));
      client.DeleteConnection("127.0.0.1", uint16_t(10000 + i));
    }
    state.counters["peers"] = peers;
    state.counters["sessions_held"] = double(server.ConnectionCount());
    state.counters["heap_KiB_growth"] = HeapKiB() - heap0;
    linked = false;
  }
}
BENCHMARK(BM_HalfOpenPeers)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
