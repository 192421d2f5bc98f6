// DTLS component: full handshakes per second and protected messages per
// second between two components wired back to back in memory (no sockets),
// so the figures are the component's and OpenSSL's own cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "bench_cert.h"
#include "jxoP2P_DTLS.h"

namespace {

struct Pair {
  TjxoDTLS_Component a, b;
  int64_t received = 0;
  Pair() {
    TjxoUDPDTLS_Options o;
    o.CertFile = Cert().cert;
    o.KeyFile = Cert().key;
    a.SetDTLSOptions(o);
    b.SetDTLSOptions(o);
    a.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      b.Read("127.0.0.1", 1, d);
    };
    b.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      a.Read("127.0.0.1", 2, d);
    };
    b.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes&) { ++received; };
  }
};

void BM_Handshake(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.a.Connect("127.0.0.1", 2);
    // Nearly always done on return; a flight that the retransmission timer's
    // thread happened to take over finishes there a moment later.
    auto c = p.a.FindConnection("127.0.0.1", 2);
    for (int spin = 0; !c->Connected() && spin < 1000000; ++spin) std::this_thread::yield();
    if (!c->Connected()) state.SkipWithError("handshake did not complete");
    p.a.DeleteConnection("127.0.0.1", 2);
    p.b.DeleteConnection("127.0.0.1", 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

void BM_Message(benchmark::State& state) {
  Pair p;
  p.a.Connect("127.0.0.1", 2);
  TBytes msg(size_t(state.range(0)), 'x');
  for (auto _ : state) p.a.Write("127.0.0.1", 2, msg);
  if (p.received != int64_t(state.iterations())) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Message)->Arg(100)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
