#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "jxoJSON.h"

namespace {

// The global document list is the one thing documents share: creating, freeing
// and dropping documents on several threads at once, and handing a document to
// another thread that drops the last reference, must keep it consistent.
TEST(JSONConcurrency, DocumentListAcrossThreads) {
  size_t base = jxoJSONListCount();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::shared_ptr<IjxoJSON>> handOver[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &handOver] {
      for (int i = 0; i < kPerThread; ++i) {
        auto doc = jxoCreateJSON();
        doc->Read(R"({"type":"candidate","n":1,"l":[1,{"a":"b"}]})");
        doc->AddPair("i", i);
        if (doc->GetText().empty()) ADD_FAILURE();
        if (i % 3 == 0)
          jxoFreeJSON(doc);
        else if (i % 3 == 1)
          handOver[t].push_back(doc);  // dropped by the main thread below
        if (i % 100 == 0) (void)jxoJSONListCount();
      }
    });
  for (auto& th : threads) th.join();
  size_t handed = 0;
  for (auto& v : handOver) handed += v.size();
  EXPECT_EQ(jxoJSONListCount(), base + handed);
  for (auto& v : handOver) v.clear();
  EXPECT_EQ(jxoJSONListCount(), base);
}

}  // namespace
