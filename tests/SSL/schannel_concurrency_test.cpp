// The SChannel-style handler shared by threads as the TCP clients share it:
// one reader while several writers send at once, and a disconnect from
// another thread while the reader waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "jxoPlatform_CertStore.h"
#include "jxoPlatform_NetClient.h"
#include "jxoSSL_SChannel_Indy.h"
#include "schannel_test_util.h"

namespace {

struct Connected {
  schanneltest::EchoServer echo;
  jxo::plat::TcpClient client;
  Connected() {
    jxo::plat::certstore::SetStoreSettings({jxo::test::GetTestClientCerts().storeRoot, ""});
    client.Host = "localhost";
    client.Port = echo.Port();
    client.Version = jxo::plat::IpVersion::V4;
    client.SetIoHandler(std::make_unique<TjxoIdSSLIOHandlerSocketSChannel>());
    client.Connect();
    client.Io().ReadTimeoutMs = 20000;
  }
  ~Connected() { jxo::plat::certstore::SetStoreSettings({}); }
};

}  // namespace

// Each writer's lines are whole records in order; the echo holds every line once.
TEST(SChannelConcurrency, WritersAndAReaderShareTheSession) {
  Connected c;
  constexpr int kWriters = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&c, w] {
      for (int i = 0; i < kLines; ++i)
        c.client.Io().Write("writer " + std::to_string(w) + " line " + std::to_string(i) +
                            std::string(size_t(i * 37 % 3000), '.') + "\n");
    });
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kLines; ++n) {
    const std::string line = c.client.Io().ReadLn(10000);
    const int w = line[7] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(line.substr(0, line.find('.')),
              "writer " + std::to_string(w) + " line " + std::to_string(next[size_t(w)]));
    ++next[size_t(w)];
  }
  for (auto& t : writers) t.join();
}

TEST(SChannelConcurrency, DisconnectWakesAWaitingReader) {
  Connected c;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    try {
      c.client.Io().ReadBytes(1000);  // more than will ever come
    } catch (const std::exception&) {
    }
    ended = true;
  });
  c.client.Io().Write(std::string_view("ping\n"));
  c.client.Disconnect();
  reader.join();
  EXPECT_TRUE(ended.load());
}
