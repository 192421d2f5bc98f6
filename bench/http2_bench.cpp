// HPACK encode and decode of a typical browser request header set, on a fresh
// connection (every field a literal) and on a warm one (the fields indexed),
// and HTTP/2 frame parsing throughput: responses (HEADERS and a 1 KiB DATA)
// and bulk 16 KiB DATA frames, fed in 64 KiB reads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jxoHTTP2_Frame.h"
#include "jxoHTTP2_HPACK.h"

namespace {

// What a desktop browser sends for a script on a site it has visited.
const std::vector<TjxoHTTP2_TableEntry>& BrowserRequest() {
  // The pseudo-header fields, those starting with a colon, stand before the regular ones, an order
  // HTTP/2 demands of a request. New fields must keep to it.
  static const std::vector<TjxoHTTP2_TableEntry> fields = {
      {":method", "GET"},
      {":authority", "www.example.com"},
      {":scheme", "https"},
      {":path", "/assets/js/app.3f9c2b.js?v=20240611"},
      {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not(A:Brand\";v=\"24\""},
      {"sec-ch-ua-mobile", "?0"},
      {"user-agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"},
      {"sec-ch-ua-platform", "\"Linux\""},
      {"accept", "*/*"},
      {"sec-fetch-site", "same-origin"},
      {"sec-fetch-mode", "no-cors"},
      {"sec-fetch-dest", "script"},
      {"referer", "https://www.example.com/products/index.html"},
      {"accept-encoding", "gzip, deflate, br"},
      {"accept-language", "en-US,en;q=0.9,de;q=0.8"},
      {"cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=dark; consent=analytics%3Dno%26ads%3Dno; "
                 "_ga=GA1.2.1234567890.1700000000; cart=3"},
  };
  return fields;
}

// Plain name and value lengths, without the 32 octets per entry that HPACK adds when it accounts
// for table size.
size_t ListOctets() {
  size_t n = 0;
  for (const auto& f : BrowserRequest()) n += f.Name.size() + f.Value.size();
  return n;
}

// The byte rate is based on the uncompressed list, not on the encoded block, so first and warm
// runs, encoding and decoding can be compared directly. Dividing list_octets by block_octets gives
// the compression ratio.
void Report(benchmark::State& state, size_t aBlockSize) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * ListOctets()));
  state.counters["block_octets"] = double(aBlockSize);
  state.counters["list_octets"] = double(ListOctets());
}

void BM_HPackEncodeFirst(benchmark::State& state) {
  TBytes block;
  for (auto _ : state) {
    // A new encoder per iteration starts with an empty dynamic table, so nothing sent in an
    // earlier iteration can be referred to. Its construction and destruction are timed too.
    TjxoHTTP2_HPACK enc;
    enc.Encode(block, 0, BrowserRequest());
    benchmark::DoNotOptimize(block.data());
  }
  Report(state, block.size());
}
BENCHMARK(BM_HPackEncodeFirst);

void BM_HPackEncodeWarm(benchmark::State& state) {
  TjxoHTTP2_HPACK enc;
  TBytes block;
  // Fills the encoder's table before timing starts; without it the first iteration would measure
  // literals.
  enc.Encode(block, 0, BrowserRequest());
  for (auto _ : state) {
    enc.Encode(block, 0, BrowserRequest());
    benchmark::DoNotOptimize(block.data());
  }
  Report(state, block.size());
}
BENCHMARK(BM_HPackEncodeWarm);

// Runs one complete header block through the decoder: begin, feed, end, in that order. The lines
// are cleared first because the callers reuse one list, which would otherwise grow with each
// iteration.
void Decode(TjxoHTTP2_HPACK& aDecoder, const TBytes& aBlock, jxo::plat::StringList& aLines) {
  aLines.Clear();
  aDecoder.DecodeBegin();
  aDecoder.DecodeFeed(aBlock.data(), aBlock.size(), aLines);
  aDecoder.DecodeEnd();
}

void BM_HPackDecodeFirst(benchmark::State& state) {
  TjxoHTTP2_HPACK enc;
  TBytes block;
  enc.Encode(block, 0, BrowserRequest());
  jxo::plat::StringList lines;
  for (auto _ : state) {
    // The block was made by a fresh encoder, so it has to be read by a decoder whose table is
    // fresh as well.
    TjxoHTTP2_HPACK dec;
    Decode(dec, block, lines);
    benchmark::DoNotOptimize(lines.Count());
  }
  Report(state, block.size());
}
BENCHMARK(BM_HPackDecodeFirst);

void BM_HPackDecodeWarm(benchmark::State& state) {
  TjxoHTTP2_HPACK enc, dec;
  TBytes block;
  jxo::plat::StringList lines;
  enc.Encode(block, 0, BrowserRequest());
  // The decoder must see the first block before the second one: the indexes in the second refer to
  // entries that decoding the first adds to the table.
  Decode(dec, block, lines);
  enc.Encode(block, 0, BrowserRequest());  // now only indexed fields: decoding it leaves the table as it is
  for (auto _ : state) {
    Decode(dec, block, lines);
    benchmark::DoNotOptimize(lines.Count());
  }
  Report(state, block.size());
}
BENCHMARK(BM_HPackDecodeWarm);

// Frame parsing ----------------------------------------------------------------

TBytes Responses(int aCount, size_t aBody) {
  // One writer produces the whole run, so its header compression state carries over: the first
  // response introduces the fields and later ones can refer to them. A reader therefore has to
  // take the responses in order from the first.
  TBytes wire;
  TjxoHTTP2_Frame out(h2frServerWrite);
  out.OnWriteBytes = [&](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) { wire.insert(wire.end(), b.begin(), b.end()); };
  for (int i = 0; i < aCount; ++i) {
    TjxoHTTP2_Frame_Headers& h = out.Frame_Headers();
    // The writer hands out its own frame object again on each pass, so the previous response's
    // header lines must go before new ones are added.
    h.Clear();
    // Odd identifiers, as for streams opened by a client: 1, 3, 5 and so on, up to 127 for 64
    // responses.
    h.StreamIdentifier = uint32_t(2 * i + 1);
    for (const char* l : {":status: 200", "content-type: application/javascript; charset=utf-8",
                          "content-length: 1024", "cache-control: public, max-age=31536000",
                          "date: Tue, 11 Jun 2024 10:00:00 GMT", "server: jxoWebSockets 2022.8.0"})
      h.Headers.Add(l);
    h.WriteBytes();
    TjxoHTTP2_Frame_Data& d = out.Frame_Data();
    d.Clear();
    d.StreamIdentifier = h.StreamIdentifier;
    d.EndStream = true;
    d.Data.assign(aBody, 'x');
    d.WriteBytes();
  }
  return wire;
}

// Feeds the wire in reads of at most 65536 octets, cut without regard to frame borders, so the
// reader has to carry a partial frame over to the next read. The wire must end on a frame border,
// because the next iteration starts again at its beginning. aFrames is the number of frames in one
// pass and serves only the item rate.
void Parse(benchmark::State& state, const TBytes& aWire, TjxoHTTP2_Frame& aReader, size_t aFrames) {
  for (auto _ : state) {
    for (size_t at = 0; at < aWire.size(); at += 65536)
      aReader.ReadBytes(aWire.data() + at, std::min<size_t>(65536, aWire.size() - at));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * aWire.size()));
  state.SetItemsProcessed(int64_t(state.iterations() * aFrames));
}

void BM_FrameParseResponses(benchmark::State& state) {
  const TBytes first = Responses(1, 1024);
  const TBytes wire = Responses(64, 1024);
  // The reader decodes as a client: the first response fills its table the way
  // the writer's was filled, then every block of the loop is indexed fields.
  TjxoHTTP2_Frame reader(h2frClientRead);
  size_t bodies = 0;
  reader.OnReadFrameData = [&](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Data& f) { bodies += f.Data.size(); };
  reader.ReadBytes(first);
  // Both runs start from a fresh writer with equal input, so wire begins with the same octets as
  // first. Cutting first.size() octets leaves 63 responses of two frames each, hence the 2 * 63
  // below.
  const TBytes loop(wire.begin() + ptrdiff_t(first.size()), wire.end());
  Parse(state, loop, reader, 2 * 63);
  benchmark::DoNotOptimize(bodies);
}
BENCHMARK(BM_FrameParseResponses);

void BM_FrameParseBulkData(benchmark::State& state) {
  TBytes wire;
  TjxoHTTP2_Frame_Data d(h2frServerWrite);
  d.OnWriteBytes = [&](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) { wire.insert(wire.end(), b.begin(), b.end()); };
  d.StreamIdentifier = 1;
  // 1 MiB of data, which at 16384 octets a frame makes the 64 frames counted below. 16384 is
  // HTTP/2's initial limit for a frame's payload.
  d.Data.assign(64 * 16384, 'y');
  d.WriteData(int64_t(d.Data.size()));
  TjxoHTTP2_Frame reader(h2frClientRead);
  size_t octets = 0;
  reader.OnReadFrameData = [&](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Data& f) { octets += f.Data.size(); };
  // With its 9-octet header a frame takes 16393 octets, so four need 65572 and the first 64 KiB
  // read stops 36 octets short of the fourth one's end. The run thus includes joining frames
  // across reads.
  Parse(state, wire, reader, 64);
  benchmark::DoNotOptimize(octets);
}
BENCHMARK(BM_FrameParseBulkData);

}  // namespace

BENCHMARK_MAIN();
