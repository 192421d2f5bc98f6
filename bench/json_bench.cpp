// JSON document throughput: parse and write of a signalling-sized message, of a
// larger nested document, building with AddPair, and create/free through the
// global document list (its size after the run shows that nothing piles up).
#include <benchmark/benchmark.h>

#include <string>

#include "jxoJSON.h"

namespace {

// The doubled backslashes leave the two-character sequences \r and \n in the text, since JSON
// allows no raw line breaks inside a string. The parser turns them into real control characters.
std::string SignallingMessage() {
  std::string sdp =
      "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\na=group:BUNDLE 0\\r\\n"
      "a=msid-semantic: WMS\\r\\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n"
      "a=ice-ufrag:Xk3b\\r\\na=ice-pwd:2vKz0nC9cWQx1P7aJq4sE5tR\\r\\na=ice-options:trickle\\r\\n"
      "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:3F:82:18:3B"
      ":54:02:12:DF\\r\\na=setup:actpass\\r\\na=mid:0\\r\\na=sctp-port:5000\\r\\na=max-message-size:262144\\r\\n";
  // The value of sdp is the whole text plus its first 200 characters. That cut must not fall
  // inside an escape, or a trailing backslash would swallow the closing quote. Here it falls after
  // "a=ice-ufrag:Xk3", between plain characters; check it again when changing the text before it.
  return R"({"type":"offer","channel":"/room-0042","role":"caller","seq":17,"ack":true,)"
         R"("candidate":{"foundation":"1467250027","component":1,"protocol":"udp","priority":2122260223,)"
         R"("ip":"192.0.2.10","port":49203,"type":"relay","raddr":"198.51.100.7","rport":3478},)"
         R"("sdp":")" +
         sdp + sdp.substr(0, 200) + R"(","ts":1.7023456789E9,"tags":["a","b","c"],"extra":null})";
}

std::string LargeDocument() {
  std::string s = "[";
  for (int i = 0; i < 400; ++i) {
    if (i) s += ",";
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"user \")" + std::to_string(i) +
         R"(\" caf\u00e9","score":)" + std::to_string(i * 1.25) + R"(,"on":true,"list":[1,2,3,{"x":null}]})";
  }
  return s + "]";
}

// The document is created and destroyed inside the loop, so the figure includes building and
// freeing the tree, not just scanning the text.
void BM_ParseSignalling(benchmark::State& state) {
  std::string text = SignallingMessage();
  for (auto _ : state) {
    TjxoJSON doc;
    benchmark::DoNotOptimize(doc.Read(text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["msg_bytes"] = double(text.size());
}
BENCHMARK(BM_ParseSignalling);

void BM_ParseWriteSignalling(benchmark::State& state) {
  std::string text = SignallingMessage();
  for (auto _ : state) {
    TjxoJSON doc;
    doc.Read(text);
    std::string out = doc.GetText();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input once, although each iteration both parses and writes it.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseWriteSignalling);

void BM_WriteSignalling(benchmark::State& state) {
  TjxoJSON doc;
  doc.Read(SignallingMessage());
  // The rate is taken from the octets really written, as the output need not be as long as the
  // text that was parsed.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.GetText();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteSignalling);

void BM_ParseLarge(benchmark::State& state) {
  std::string text = LargeDocument();
  for (auto _ : state) {
    TjxoJSON doc;
    benchmark::DoNotOptimize(doc.Read(text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["doc_bytes"] = double(text.size());
}
BENCHMARK(BM_ParseLarge);

void BM_WriteLarge(benchmark::State& state) {
  TjxoJSON doc;
  doc.Read(LargeDocument());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.GetText();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_WriteLarge);

void BM_BuildAndWrite(benchmark::State& state) {
  // The argument, 0 or 1, is passed to SetEscapeStrings before the pairs are added.
  const bool escapeAll = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    TjxoJSON doc;
    doc.SetEscapeStrings(escapeAll);
    doc.AddPair("type", "message");
    doc.AddPair("channel", "/room-0042");
    doc.AddPair("data", "jxo@b64:SGVsbG8sIHdvcmxkISBjYWbDqSDwn5iA");
    // JSON demands escapes for the quotes and the newline here, but lets é stand as raw UTF-8.
    doc.AddPair("text", "caf\xC3\xA9 \"quoted\" line\nnext");
    doc.AddPair("seq", 17);
    doc.AddPair("ts", 1702345678.9);
    doc.AddPair("ack", true);
    // The nested object is given as JSON text, unlike the pairs above, which take plain values.
    doc.AddObject("candidate", R"({"ip":"192.0.2.10","port":49203,"type":"relay"})");
    std::string out = doc.GetText();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndWrite)->Arg(0)->Arg(1)->ArgName("escape_all");

// With argument 1 the document is freed explicitly; with 0 the local handle simply goes out of
// scope at the end of the iteration. The count is read after the loop, and since the list is
// global it would also include documents still listed from earlier runs in the same process.
void BM_CreateFree(benchmark::State& state) {
  std::string text = SignallingMessage();
  for (auto _ : state) {
    auto doc = jxoCreateJSON();
    doc->Read(text);
    benchmark::DoNotOptimize(doc->GetCount());
    if (state.range(0)) jxoFreeJSON(doc);  // else: dropped without an explicit free
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["listed_after"] = double(jxoJSONListCount());
}
BENCHMARK(BM_CreateFree)->Arg(1)->Arg(0)->ArgName("free");

}  // namespace

BENCHMARK_MAIN();
