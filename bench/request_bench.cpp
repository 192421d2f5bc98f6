// Cost of taking in one request head: splitting a 30-line head and running the
// request tests that the server's classification runs on it.
#include <benchmark/benchmark.h>

#include <string>

#include "jxoWebSocket_Helpers.h"

namespace {

std::string ThirtyLineHead() {
  std::string head =
      "GET /chat?x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:5555\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: P7uWfdsmRQ/ihQ7kXQBOxA==\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: rtcpeerconnection.talvoro\r\n"
      "Authorization: Bearer abc\r\n";
  for (int i = 0; head.find("X-Pad-21") == std::string::npos; ++i)
    head += "X-Pad-" + std::to_string(i) + ": some ordinary header value of a browser\r\n";
  return head + "\r\n";
}

void BM_SplitHead(benchmark::State& state) {
  std::string head = ThirtyLineHead();
  jxo::plat::StringList h;
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(jxoParseRequestHead(head, 8192, h, n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(head.size()));
}
BENCHMARK(BM_SplitHead);

void BM_ClassifyHead(benchmark::State& state) {
  std::string head = ThirtyLineHead();
  jxo::plat::StringList h;
  size_t n = 0;
  jxoParseRequestHead(head, 8192, h, n);
  for (auto _ : state) {
    // The server's order: session, upgrade, XHR, Flash, event stream, protocol post, file.
    benchmark::DoNotOptimize(jxoIsRequestAuthSession(h));
    benchmark::DoNotOptimize(jxoIsWebSocketUpgrade(h));
    benchmark::DoNotOptimize(jxoIsXHRRequest(h));
    benchmark::DoNotOptimize(jxoIsFlashPolicyRequest(h));
    benchmark::DoNotOptimize(jxoIsEventStreamRequest(h));
    benchmark::DoNotOptimize(jxoIsHTTPProtocolRequest(h));
    benchmark::DoNotOptimize(jxoGetRequestPath(h));
    benchmark::DoNotOptimize(jxoHasAuthorization(h));
    benchmark::DoNotOptimize(jxoGetBearerToken(h));
    benchmark::DoNotOptimize(jxoGetContentLength(h));
  }
}
BENCHMARK(BM_ClassifyHead);

}  // namespace

BENCHMARK_MAIN();
