// Events delivered per second in each notify mode: network threads report
// text messages of many connections to one component, whose handler counts
// them; the benchmark's thread is the main thread and pumps the queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Connection_Memory.h"

namespace {

class BenchComponent : public TjxoWSComponent_Base {
 public:
  ~BenchComponent() override { BeginDestroy(); }
};

void BM_EventsDelivered(benchmark::State& state) {
  auto& app = jxo::plat::Application::Instance();
  app.BindMainThread();
  const auto mode = TwsNotifyEvent(state.range(0));
  const int connections = int(state.range(1));
  constexpr int kThreads = 4;
  constexpr int kMessages = 20000;  // per iteration, all threads together

  std::atomic<int64_t> delivered{0};
  BenchComponent comp;
  comp.SetNotifyEvents(mode);
  comp.OnMessage = [&](TjxoWSConnection*, const std::string&) { delivered.fetch_add(1, std::memory_order_relaxed); };

  std::vector<std::shared_ptr<TjxoWSConnection_Memory>> conns;
  for (int i = 0; i < connections; ++i) conns.push_back(std::make_shared<TjxoWSConnection_Memory>());
  const std::string payload(64, 'x');

  int64_t total = 0;
  for (auto _ : state) {
    const int64_t target = delivered.load() + kMessages;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread reads its own share of the connections.
        for (int i = 0; i < kMessages / kThreads; ++i) {
          const size_t c = size_t(t + kThreads * (i % std::max(1, connections / kThreads))) % conns.size();
          auto& conn = conns[c];
          if (connections >= kThreads) {
            conn->MsgReceived = payload;
            comp.DoEventMessage(conn);
          } else {
            // Fewer connections than threads: the threads share them, so the
            // read-side field must not be written concurrently.
            static std::mutex shared;
            std::lock_guard g(shared);
            conn->MsgReceived = payload;
            comp.DoEventMessage(conn);
          }
        }
      });
    app.WaitPumping([&] { return delivered.load() >= target; }, 60000);
    for (auto& th : threads) th.join();
    total += kMessages;
  }
  state.SetItemsProcessed(total);
  state.counters["events_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}

const char* const kModeNames[] = {"neNoSync", "neAsynchronous", "neSynchronous"};

void Register() {
  for (int mode = 0; mode < 3; ++mode)
    for (int conns : {1, 100})
      benchmark::RegisterBenchmark(
          (std::string("EventsDelivered/") + kModeNames[mode] + "/connections:" + std::to_string(conns)).c_str(),
          BM_EventsDelivered)
          ->Args({mode, conns})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  jxo::plat::Application::Instance().BindMainThread();
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
