// Runs a fuzz target without libFuzzer: every file of the corpus folder, then
// fixed-seed random inputs and byte-flipped corpus entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  if (argc > 1 && std::filesystem::is_directory(argv[1]))
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream f(e.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  // Text that is no number gives 0 runs, which leaves just the corpus replay.
  long runs = argc > 2 ? std::atol(argv[2]) : 10000;
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  // The seed repeats the same inputs on each run, provided the folder lists its files in the same
  // order, since entries are picked by index.
  std::mt19937 rng(1);
  for (long i = 0; i < runs; ++i) {
    std::vector<uint8_t> in;
    // The emptiness test comes first, as rng() % 0 would be undefined.
    if (!corpus.empty() && (rng() & 1)) {
      in = corpus[rng() % corpus.size()];
      int flips = 1 + rng() % 8;
      for (int k = 0; k < flips && !in.empty(); ++k) in[rng() % in.size()] ^= uint8_t(1u << (rng() % 8));
      // The new length is 0 to size - 1, so the entry always gets shorter and may end up empty.
      if (!in.empty() && (rng() % 4 == 0)) in.resize(rng() % in.size());
    } else {
      in.resize(rng() % 512);
      for (auto& b : in) b = uint8_t(rng());
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  // Reached only when no input ended the process.
  std::printf("%ld inputs, %zu corpus files: no fault\n", runs, corpus.size());
  return 0;
}
