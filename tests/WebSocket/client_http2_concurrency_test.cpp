// Several threads write on one WebSocket that runs in an HTTP/2 stream of a
// python3-h2 server: they share the stream's and the connection's windows,
// which close and reopen many times, while the reading thread feeds the
// echoes back and pings go both ways (run under TSan in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "test_certs.h"
#include "test_pyscript.h"
#include "test_timing.h"

namespace {

TEST(ClientHTTP2Writers, ShareTheStreamAndItsWindows) {
  if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  const auto& certs = jxo::test::GetTestCerts();
  jxo::test::PyScript server("client/h2_ws_server.py",
                             {"--mode", "echo", "--cert", certs.serverCert, "--key", certs.serverKey});
  std::mutex lock;
  std::vector<std::string> texts, errors;
  constexpr int kWriters = 4, kMessages = 30;
  TjxoWSClient client;
  std::shared_ptr<jxo::plat::IoHandler> socket;
  client.SetNotifyEvents(neNoSync);
  client.OnMessage = [&](TjxoWSConnection*, const std::string& t) {
    std::shared_ptr<jxo::plat::IoHandler> last;
    {
      std::lock_guard g(lock);
      texts.push_back(t);
      if (texts.size() == size_t(kWriters * kMessages)) last = socket;
    }
    // The reader stays in the last event until the disconnect below has shut
    // the socket: what it still writes for this read then fails, which is
    // of the owner's making and no error to report.
    if (last) jxo::test::WaitUntil([&] { return !last->Opened(); }, 5000);
  };
  client.OnException = [&](TjxoWSConnection*, const std::exception& e) {
    std::lock_guard g(lock);
    errors.push_back(e.what());
  };
  client.Specifications().RFC8441 = true;
  client.TLSOptions().RootCertFile = certs.caCert;
  client.SetURL("wss://localhost:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(client.Connect(10000)) << server.Output();
  ASSERT_EQ(client.Connection()->Transport(), trpRFC8441);
  {
    std::lock_guard g(lock);
    socket = client.Connection()->TCPConnection();
  }

  // Each message names its writer and number, and its length varies so that
  // the windows run dry in the middle of frames.
  auto message = [](int w, int i) {
    const std::string head = std::to_string(w) + ":" + std::to_string(i) + ":";
    return head + std::string(size_t((i * 7919 + w * 104729) % 50000), char('a' + w));
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMessages; ++i) {
        client.WriteData(message(w, i), i % 3 == 0 ? 4096 : 0);  // every third one fragmented
        if (i % 10 == 0) client.Ping("w" + std::to_string(w));
      }
    });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] {
        std::lock_guard g(lock);
        return texts.size() == size_t(kWriters * kMessages) || !errors.empty();
      },
      30000));
  // The lock is not held while disconnecting: that waits for the reading
  // thread, whose events take the same lock.
  std::vector<std::string> got, failed;
  {
    std::lock_guard g(lock);
    got = texts;
    failed = errors;
  }
  ASSERT_TRUE(failed.empty()) << failed[0];
  // Whole, and in each writer's own order.
  std::map<int, int> next;
  for (const std::string& t : got) {
    const int w = std::stoi(t);
    const int i = std::stoi(t.substr(t.find(':') + 1));
    EXPECT_EQ(i, next[w]++) << "writer " << w;
    EXPECT_EQ(t, message(w, i));
  }
  EXPECT_TRUE(client.Disconnect(5000));
  std::lock_guard g(lock);
  EXPECT_TRUE(errors.empty()) << "after a clean disconnect: " << errors[0];
}

}  // namespace
