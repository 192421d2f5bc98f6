// The kept heads asked for by several threads at once after the upgrade: one
// list is made, and every reader sees the lines that went over the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_KeptHeads.h"
#include "server_test_util.h"

using namespace srvtest;

namespace {

using Lines = std::vector<std::string>;

// Cuts a head at each CRLF and stops at the first empty line, or at text with no CRLF after it, so
// the closing blank line and anything behind it are left out. "A: 1\r\n\r\nrest" gives {"A: 1"}.
Lines SplitHead(const std::string& aHead) {
  Lines lines;
  for (size_t pos = 0; pos < aHead.size();) {
    const size_t end = aHead.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    lines.push_back(aHead.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(KeptHeadsConcurrency, ThreadsAskingAtOnceShareOneList) {
  constexpr int kThreads = 8;
  TjxoWSKeptHeads heads;
  heads.Request().Add("GET / HTTP/1.1");
  heads.Response().Add("HTTP/1.1 101 Switching Protocols");
  // After the pack the next Request() or Response() call has to bring the list back, and that
  // first call is what the threads compete for.
  heads.Pack();
  std::atomic<bool> go{false};
  std::vector<const jxo::plat::StringList*> requests(kThreads), responses(kThreads);
  std::vector<std::thread> threads;
  // t is captured by value because the loop variable moves on. Each thread writes its own slot of
  // the two vectors, which therefore need no lock.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      requests[t] = &heads.Request();
      responses[t] = &heads.Response();
    });
  // Releases the threads together, after the last has been started. Without the flag the first
  // could be done before the others begin, and nothing would overlap.
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // Compares addresses, not contents: two equal lists made by two threads would fail here.
    EXPECT_EQ(requests[t], requests[0]);
    EXPECT_EQ(responses[t], responses[0]);
  }
  EXPECT_EQ(requests[0]->Items(), Lines{"GET / HTTP/1.1"});
  EXPECT_EQ(responses[0]->Items(), Lines{"HTTP/1.1 101 Switching Protocols"});
}

struct Seen {
  Lines request, response;
  std::string url;
};

// Threads that a handler starts, joined however the test ends.
struct Readers {
  std::mutex lock;
  std::vector<std::thread> threads;
  // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
  // would terminate the process.
  ~Readers() { JoinAll(); }
  void Start(std::function<void()> aBody) {
    std::lock_guard g(lock);
    threads.emplace_back(std::move(aBody));
  }
  void JoinAll() {
    std::vector<std::thread> all;
    {
      // The threads are moved out under the lock and joined without it, so a handler calling
      // Start() is not held up by a join. A second call finds the vector empty and does nothing.
      std::lock_guard g(lock);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
  }
};

class ServerHeads : public ::testing::TestWithParam<TwsNotifyEvent> {};

// The connect handler reads both heads and the target while another thread,
// started from it, reads them too; each must see the client's request and
// the reply the client got.
TEST_P(ServerHeads, ReadFromTheConnectHandlerAndAnotherThread) {
  constexpr int kClients = 8;
  std::mutex lock;
  std::vector<Seen> seen;
  auto read = [&](TjxoWSConnection_Base_Indy* aConnection) {
    // The heads are read before the lock is taken, so that reads from several threads can overlap;
    // only the push is serialised.
    Seen s{aConnection->HeadersRequest().Items(), aConnection->HeadersResponse().Items(), aConnection->GetURL()};
    std::lock_guard g(lock);
    seen.push_back(std::move(s));
  };
  // Declared after lock, seen and read, so it is destroyed, and its threads joined, before the
  // variables they use.
  Readers readers;
  Echo echo;
  TjxoWebSocketServer server;
  echo.OnConnect = [&](TjxoWSConnection* c) {
    auto* conn = dynamic_cast<TjxoWSConnection_Base_Indy*>(c);
    // This returns from the handler alone. The test runs on and then fails at the wait for all
    // records.
    ASSERT_NE(conn, nullptr);
    readers.Start([&read, conn, ref = jxoConnectionRef(c)] { read(conn); });
    read(conn);
  };
  server.RegisterProtocol(&echo);
  Listen(server);
  server.SetNotifyEvents(GetParam());
  echo.SetNotifyEvents(GetParam());

  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<Seen> sent(kClients);
  for (int i = 0; i < kClients; ++i) {
    // The probe number makes each request unique, so records can be matched to clients whatever
    // order the handlers run in.
    const std::string upgrade = Upgrade("/heads", "echo", "X-Probe: " + std::to_string(i) + "\r\n");
    sent[i].request = SplitHead(upgrade);
    clients.push_back(std::make_unique<RawClient>(server.BoundPort()));
    clients.back()->Send(upgrade);
  }
  auto& app = jxo::plat::Application::Instance();
  for (int i = 0; i < kClients; ++i) {
    RawClient& c = *clients[i];
    ASSERT_TRUE(app.WaitPumping([&] { return c.ReadUntil("\r\n\r\n", 5); }, 5000)) << "client " << i;
    sent[i].response = SplitHead(c.Data());
    ASSERT_FALSE(sent[i].response.empty());
  }
  ASSERT_TRUE(app.WaitPumping([&] {
    std::lock_guard g(lock);
    // Two records per client, one from the handler and one from its thread: 16 for 8 clients.
    return seen.size() == 2 * kClients;
  }, 5000));
  // With the reader threads ended, the loops below can go through seen without the lock.
  readers.JoinAll();
  std::vector<int> matched(kClients, 0);
  for (const auto& s : seen)
    for (int i = 0; i < kClients; ++i)
      if (s.request == sent[i].request) {
        EXPECT_EQ(s.response, sent[i].response) << "client " << i;
        EXPECT_EQ(s.url, "/heads");
        ++matched[i];
      }
  EXPECT_EQ(matched, std::vector<int>(kClients, 2));
}

std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  return info.param == neNoSync ? "NoSync" : "Asynchronous";
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerHeads, ::testing::Values(neNoSync, neAsynchronous), ModeName);

}  // namespace
