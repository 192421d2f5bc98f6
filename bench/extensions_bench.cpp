// permessage-deflate per message: compressing (a new raw deflate stream with
// the history as dictionary) and inflating (likewise), for 1 KiB and 64 KiB
// of text that compresses about 4:1, with the full 15-bit window at memory
// level 9 (the defaults), with a 12-bit window at memory level 5, and without
// context takeover. Figures are messages and plaintext bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "jxoWebSocket_Extensions.h"

namespace {

// Phrases drawn from a small set: about 4:1 under deflate with a shared window.
std::string Text(size_t aSize) {
  static const char* kWords[] = {"the", "of", "and", "to", "in", "is", "you", "that", "it", "was", "for", "on",
                                 "are", "as", "with", "they", "at", "be", "this", "have", "from", "or", "one",
                                 "had", "by", "word", "but", "not", "what", "all", "were", "we", "when", "your"};
  std::mt19937 rnd(3);
  std::vector<std::string> phrases(180);
  for (auto& p : phrases)
    for (int n = 3 + int(rnd() % 5); n > 0; --n) p += std::string(kWords[rnd() % std::size(kWords)]) + " ";
  std::string text;
  while (text.size() < aSize) text += phrases[rnd() % phrases.size()];
  return text;
}

// Settings of one run: 0 the defaults, 1 window 12 and memory level 5, 2 no context takeover.
std::unique_ptr<TjxoWSExtensions> Agreed(TwsApplicationMode aMode, int aSetting) {
  auto x = std::make_unique<TjxoWSExtensions>();
  x->SetMode(aMode);
  x->PerMessage_Deflate().Enabled = true;
  if (aSetting == 1) x->PerMessage_Deflate().MemLevel = 5;
  const char* answer[] = {"permessage-deflate", "permessage-deflate; server_max_window_bits=12",
                          "permessage-deflate; server_no_context_takeover"};
  x->DecodeExtensions(answer[aSetting]);
  return x;
}

const std::string& Corpus() {
  static const std::string text = Text(8 << 20);
  return text;
}

// The n-th message: a stretch at a spread-out offset, so the window rarely holds it already.
std::string Message(size_t n, size_t aSize) {
  const std::string& t = Corpus();
  return t.substr((n * 7919 * 131) % (t.size() - aSize), aSize);
}

void BM_Compress(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto server = Agreed(appServer, int(state.range(1)));
  size_t n = 0, packed = 0;
  for (auto _ : state) {
    jxo::plat::MemoryStream s(Message(n++, size));
    server->WriteStream(s);
    packed += size_t(s.Size());
  }
  state.counters["ratio"] = double(n * size) / double(packed);
  state.SetBytesProcessed(int64_t(n * size));
  state.SetItemsProcessed(int64_t(n));
}

void BM_Inflate(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int setting = int(state.range(1));
  // A run of messages as the server sent them, read by a client from the first on.
  auto server = Agreed(appServer, setting);
  std::vector<std::string> payloads;
  for (size_t n = 0; n < 512; ++n) {
    jxo::plat::MemoryStream s(Message(n, size));
    server->WriteStream(s);
    payloads.push_back(s.ToBytes());
  }
  auto client = Agreed(appClient, setting);
  size_t n = 0;
  for (auto _ : state) {
    if (n % payloads.size() == 0 && n) {
      state.PauseTiming();
      client = Agreed(appClient, setting);
      state.ResumeTiming();
    }
    jxo::plat::MemoryStream s(payloads[n++ % payloads.size()]);
    client->ReadStream(s, 1 << 30);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetBytesProcessed(int64_t(n * size));
  state.SetItemsProcessed(int64_t(n));
}

// For comparison only (the extension does not work this way): one raw deflate
// stream kept for the whole connection, each message ended with a sync flush,
// as peers with context takeover compress. No dictionary is set per message,
// but the stream's ~260-390 KiB of work areas live as long as the connection.
void BM_CompressKeptStream(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, int(state.range(1)), Z_DEFAULT_STRATEGY) != Z_OK) {
    state.SkipWithError("deflateInit2");
    return;
  }
  std::vector<uint8_t> out(size + 1024);
  size_t n = 0, packed = 0;
  for (auto _ : state) {
    const std::string m = Message(n++, size);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data()));
    z.avail_in = uInt(m.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    packed += out.size() - z.avail_out - 4;
  }
  deflateEnd(&z);
  state.counters["ratio"] = double(n * size) / double(packed);
  state.SetBytesProcessed(int64_t(n * size));
  state.SetItemsProcessed(int64_t(n));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1024, 65536})
    for (int64_t setting : {0, 1, 2}) b->Args({size, setting});
}

BENCHMARK(BM_Compress)->Apply(Sizes);
BENCHMARK(BM_Inflate)->Apply(Sizes);
BENCHMARK(BM_CompressKeptStream)->Args({1024, 9})->Args({1024, 5})->Args({65536, 9});

}  // namespace

BENCHMARK_MAIN();
