// Frame engine throughput: reading and writing masked frames through an
// in-memory connection, masking alone and UTF-8 validation. Figures are bytes
// of payload per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Frames.h"

namespace {

// The same key goes into the header and over the payload, since the reader unmasks with the key it
// finds in the header. b0 is the first header octet as it goes on the wire: 0x82 is a final frame
// (0x80) with the binary opcode (2).
std::string MaskedFrame(uint8_t b0, size_t n) {
  uint8_t header[kjxoWSMaxHeaderSize];
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  const size_t h = jxoWSBuildFrameHeader(header, b0, n, key);
  std::string f(reinterpret_cast<char*>(header), h);
  std::string payload(n, 'a');
  jxoWSMask(reinterpret_cast<uint8_t*>(payload.data()), n, key);
  return f + payload;
}

// A server connection reads masked binary frames of the given payload size.
void BM_ReadFramesMasked(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  // Batches hold about 1 MiB of payload whatever the frame size: 65536 frames at 16 octets, 16 at
  // 64 KiB and one at 1 MiB. The lower bound of 1 keeps the batch from being empty for sizes above
  // 1 MiB.
  const size_t perBatch = std::max<size_t>(1, (1 << 20) / n);
  std::string batch;
  for (size_t i = 0; i < perBatch; ++i) batch += MaskedFrame(0x82, n);
  TjxoWSConnection_Memory conn;
  conn.MaxMessageSize = 1 << 30;
  size_t got = 0;
  conn.SetOnBinary([&](TjxoWSConnection*, jxo::plat::MemoryStream& s) { got += size_t(s.Size()); });
  for (auto _ : state) {
    conn.Feed(batch);
    conn.ReadData(true);
  }
  benchmark::DoNotOptimize(got);
  // Counts payload only; the frame headers and masking keys in the batch are left out of the rate.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(perBatch * n));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(perBatch));
}

// A client connection writes masked binary frames (fresh key per frame).
void BM_WriteFramesMasked(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  TjxoWSConnection_Memory conn;
  conn.Masked = true;
  conn.DiscardOutput = true;
  jxo::plat::MemoryStream payload;
  payload.Write(std::string(n, 'a'));
  for (auto _ : state) conn.WriteData(payload);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Masks one buffer in place over and over. ClobberMemory makes the compiler treat the written
// octets as observed, so it cannot drop the work.
void BM_Mask(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x55);
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    jxoWSMask(buf.data(), buf.size(), key, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The text grows by whole units, so no multi-byte character is cut at its end and it stays valid.
// It may thus run slightly over 1 MiB, which is why the rate uses text.size().
void BM_UTF8Validate(benchmark::State& state, const std::string& unit) {
  std::string text;
  while (text.size() < (1 << 20)) text += unit;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool ok = true;
  for (auto _ : state) ok &= jxoIsValidUTF8(p, text.size());
  benchmark::DoNotOptimize(ok);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_ReadFramesMasked)->Arg(16)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_WriteFramesMasked)->Arg(16)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Mask)->Arg(16)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_UTF8Validate, ascii, std::string("The quick brown fox jumps over the lazy dog. "));
BENCHMARK_CAPTURE(BM_UTF8Validate, mixed, std::string("κόσμε, мир, 世界, \xF0\x9F\x98\x80 and ASCII "));

BENCHMARK_MAIN();
