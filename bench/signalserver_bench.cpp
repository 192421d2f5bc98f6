// The signalling server over real sockets, in the process: a WebSocket
// server with the signalling relay on loopback, 1,000 channels at a time,
// each running whole pairs (connect both, offer, answer, a candidate each
// way, "connectivity" to both, leave) on fresh paths. Prints pairs completed
// per second and the relay latency (a peer's send to the other peer's
// receipt) p50/p99, for the program's delivery on the main thread and for
// delivery on the connection threads.
//
//   signalserver_bench [channels] [seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"

#include "../tests/Protocols/signalserver_raw_peer.h"
#include "../tests/Protocols/signalserver_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  long pairs = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<double> latencyUs;
  std::map<std::string, long> why;  // failures by what went wrong
};

Result Run(TwsNotifyEvent aMode, int aChannels, double aSeconds) {
  sigtest::RelayServer relay(aMode);
  const int port = relay.Start();

  std::atomic<bool> stop{false};
  std::atomic<long> pairs{0}, failures{0};
  std::atomic<int> running{aChannels};
  std::mutex lock;
  std::vector<double> latency;
  std::map<std::string, long> why;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int ch = 0; ch < aChannels; ++ch)
    threads.emplace_back([&, ch] {
      std::vector<double> mine;
      for (long n = 0; !stop.load(); ++n) {
        std::string failure;
        if (sigtest::RunPair(port, "/bench/" + std::to_string(ch) + "/" + std::to_string(n), mine, &failure)) {
          ++pairs;
          continue;
        }
        ++failures;
        std::lock_guard g(lock);
        ++why[failure];
      }
      {
        std::lock_guard g(lock);
        latency.insert(latency.end(), mine.begin(), mine.end());
      }
      --running;
    });
  // The main thread runs the program's loop, which delivers the relay's steps in program mode.
  auto& app = jxo::plat::Application::Instance();
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(aSeconds));
    app.Terminate();
  });
  app.Run();
  timer.join();
  app.ResetTerminated();
  stop = true;
  const long done = pairs.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  app.WaitPumping([&] { return running.load() == 0; }, -1);
  for (auto& t : threads) t.join();
  return {done, failures.load(), seconds, std::move(latency), std::move(why)};
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  std::printf("signalserver_bench: %d concurrent channels, %.0f s per mode, loopback\n", channels, seconds);
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    Result r = Run(mode, channels, seconds);
    std::printf("%-32s pairs/s %9.0f  (pairs %ld, failed %ld)  relay latency p50 %8.1f us  p99 %8.1f us\n",
                mode == neAsynchronous ? "main thread (program mode)" : "connection threads (neNoSync)",
                double(r.pairs) / r.seconds, r.pairs, r.failures, Percentile(r.latencyUs, 0.50),
                Percentile(r.latencyUs, 0.99));
    for (auto& [what, n] : r.why) std::printf("    failed %ld: %s\n", n, what.c_str());
    std::fflush(stdout);
  }
  return 0;
}
