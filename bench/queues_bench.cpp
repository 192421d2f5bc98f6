// Keyed-list costs on a server's hot paths: finding a connection by Guid and
// dropping a connection from every channel on disconnect.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "jxoBase_Connections.h"
#include "jxoWebSocket_Classes_Queues.h"

static void BM_ConnectionLookupByGuid(benchmark::State& state) {
  const int n = int(state.range(0));
  TjxoCacheQueueListConnections list;
  list.SetGroupLevel(1);
  list.SetCacheSize(100);
  std::vector<std::string> guids;
  // The Guids are kept in insertion order, so the lookups below all hit.
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<TjxoTCPConnection>();
    guids.push_back(c->Guid());
    list.AddItem(std::make_shared<TjxoQueueItemConnection>(c));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.GetConnection(guids[i]));
    // The step 7919 is prime and shares no factor with 100, 1000 or 10000, so every Guid is looked
    // up once before any repeats. With 100 items the indexes run 0, 19, 38, which avoids
    // neighbouring lookups.
    i = (i + 7919) % guids.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionLookupByGuid)->Arg(100)->Arg(1000)->Arg(10000);

static void BM_DisconnectFromAllChannels(benchmark::State& state) {
  const int channelsCount = int(state.range(0));
  TjxoQueueListChannels channels;
  // One other connection holds all the standing entries, which don't match the leaving Guid and so
  // remain between rounds.
  auto others = std::make_shared<TjxoTCPConnection>();
  for (int i = 0; i < channelsCount; ++i)
    channels.AddItem(std::make_shared<TjxoQueueItemChannel>("channel" + std::to_string(i), others));
  auto leaving = std::make_shared<TjxoTCPConnection>();
  for (auto _ : state) {
    // Adding the leaving connection again isn't timed. It restores the same list size for each
    // deletion.
    state.PauseTiming();
    channels.AddItem(std::make_shared<TjxoQueueItemChannel>("channel0", leaving));
    state.ResumeTiming();
    channels.DeleteItem(leaving->Guid());
  }
}
BENCHMARK(BM_DisconnectFromAllChannels)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
