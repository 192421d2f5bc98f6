// The multipart parser over a 16 MiB file part fed in 100000-octet blocks
// (the decoder's default), alone and with the decoder writing the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "jxoHTTP_MultipartFormData.h"

namespace {

// The body is built on the first call and kept, so both benchmarks share one copy and neither
// times its making.
const std::string& Body() {
  static const std::string body = [] {
    std::string content(16 << 20, '\0');
    // The shift changes the pattern every 128 octets, so the content isn't one repeated 256-octet
    // run. For example, index 128 gives 0x80 ^ 1 = 0x81.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131) ^ (i >> 7));
    return "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + content +
           "\r\n--b0undary--\r\n";
  }();
  return body;
}

struct Discard : TjxoMultipartParser::Sink {
  size_t n = 0;
  void OnPartBegin(const std::string&) override {}
  void OnPartData(const uint8_t*, size_t aCount) override { n += aCount; }
  void OnPartEnd() override {}
};

void BM_MultipartParse(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    Discard sink;
    TjxoMultipartParser p("b0undary", sink);
    // The body is 16777308 octets with its head and closing boundary, so 167 full blocks are fed
    // and then a last one of 77308.
    for (size_t i = 0; i < body.size(); i += 100000)
      p.Feed(reinterpret_cast<const uint8_t*>(body.data() + i), std::min<size_t>(100000, body.size() - i));
    p.Finish();
    // Using the count keeps the optimizer from dropping the parse.
    benchmark::DoNotOptimize(sink.n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartParse)->Unit(benchmark::kMillisecond);

void BM_MultipartDecodeToFile(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("jxo_multipart_bench_" + std::to_string(::getpid()));
  jxo::plat::StringStream body(Body());
  for (auto _ : state) {
    // Each round starts with an empty directory. Removing and creating it falls inside the timed
    // loop.
    fs::remove_all(dir);
    fs::create_directories(dir);
    TjxoHTTPMultipartFormDataDecoder d;
    d.ExtractFiles(body, "b0undary", dir.string());
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(int64_t(state.iterations() * Body().size()));
}
BENCHMARK(BM_MultipartDecodeToFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
