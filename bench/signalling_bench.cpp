// The signalling relay in memory: whole pair exchanges per second across
// 1,000 channels, the latency of one relayed candidate, and the message codec.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"

namespace {

const std::string kSDP =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 00:11:22:33\r\na=setup:actpass\r\n";

std::string Msg(const std::string& aCommand, const std::string& aData) {
  TjxoWSMessageRTCPeerConnection m;
  m.Command = aCommand;
  m.Data = aData;
  return m.Write();
}

std::shared_ptr<TjxoWSConnection_Memory> Peer(const std::string& aPath) {
  auto c = std::make_shared<TjxoWSConnection_Memory>();
  c->URL = aPath;
  c->DiscardOutput = true;
  return c;
}

// One pair: connect, offer, candidates both ways, answer, connectivity, leave.
void Exchange(TjxoWSPServer_RTCPeerConnection& aProtocol, const std::string& aPath,
              const std::vector<std::string>& aCandidates) {
  auto c = Peer(aPath), e = Peer(aPath);
  aProtocol.DoNotifyConnect(c);
  aProtocol.DoNotifyMessage(c, Msg("offer", kSDP));
  for (auto& x : aCandidates) aProtocol.DoNotifyMessage(c, x);
  aProtocol.DoNotifyConnect(e);
  aProtocol.DoNotifyMessage(e, Msg("answer", kSDP));
  for (auto& x : aCandidates) aProtocol.DoNotifyMessage(e, x);
  aProtocol.DoNotifyDisconnect(c, 1000);
  aProtocol.DoNotifyDisconnect(e, 1000);
}

// Pairs completed per second with 1,000 channels open at once (threads share
// one protocol object, as connections' own threads do without main-thread delivery).
void BM_SignallingPairs(benchmark::State& state) {
  const int threads = int(state.range(0));
  constexpr int kChannels = 1000;
  std::vector<std::string> candidates;
  for (int i = 0; i < 3; ++i)
    candidates.push_back(Msg("candidate", "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " +
                                              std::to_string(50000 + i) + " typ host"));
  for (auto _ : state) {
    TjxoWSPServer_RTCPeerConnection protocol;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int ch = t; ch < kChannels; ch += threads) Exchange(protocol, "/bench/" + std::to_string(ch), candidates);
      });
    for (auto& th : pool) th.join();
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.counters["pairs/s"] = benchmark::Counter(double(state.iterations() * kChannels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignallingPairs)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from an offer's arrival to its relay ("remote-offer") being written,
// over a full channel among 1,000 open ones; p50 and p99 in microseconds.
void BM_RelayLatency(benchmark::State& state) {
  TjxoWSPServer_RTCPeerConnection protocol;
  std::vector<std::shared_ptr<TjxoWSConnection_Memory>> keep;
  for (int ch = 0; ch < 1000; ++ch) {
    auto c = Peer("/open/" + std::to_string(ch)), e = Peer("/open/" + std::to_string(ch));
    protocol.DoNotifyConnect(c);
    protocol.DoNotifyMessage(c, Msg("offer", kSDP));
    protocol.DoNotifyConnect(e);
    protocol.DoNotifyMessage(e, Msg("answer", kSDP));
    keep.push_back(c);
    keep.push_back(e);
  }
  auto caller = keep[1000];  // a channel in the middle of the list
  std::vector<double> samples;
  const std::string text = Msg("offer", kSDP);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    protocol.DoNotifyMessage(caller, text);
    const auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_RelayLatency);

void BM_MessageWriteRead(benchmark::State& state) {
  TjxoWSMessageRTCPeerConnection m;
  for (auto _ : state) {
    m.Command = "remote-offer";
    m.Data = kSDP;
    std::string text = m.Write();
    m.Read(text);
    benchmark::DoNotOptimize(m.Data);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kSDP.size()));
}
BENCHMARK(BM_MessageWriteRead);

}  // namespace

BENCHMARK_MAIN();
