// One memory-buffer session written by one thread while another pushes what
// the peer sent: the session's lock keeps OpenSSL's state and the record
// order intact.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "jxoSSL_MemoryTLS.h"
#include "test_certs.h"

using namespace jxo::plat;

// The handshake runs on this thread alone; then two writers send while this thread receives for
// both. The mutex guards just the two byte queues, so a Send and a Recv meeting on one session
// rely on that session's own lock.
TEST(TlsMemoryConcurrency, SendAndRecvOnTwoThreads) {
  auto& certs = jxo::test::GetTestCerts();
  TlsOptions so;
  so.CertFile = certs.serverCert;
  so.KeyFile = certs.serverKey;
  TlsOptions co;
  co.RootCertFile = certs.caCert;
  TjxoTLSMemorySession server(std::make_shared<TlsContext>(TlsRole::Server, so));
  TjxoTLSMemorySession client(std::make_shared<TlsContext>(TlsRole::Client, co));
  std::mutex m;
  TBytes toServer, toClient;
  client.OnSSLAsyncSend = [&](const TBytes& b) {
    std::lock_guard g(m);
    toServer.insert(toServer.end(), b.begin(), b.end());
  };
  server.OnSSLAsyncSend = [&](const TBytes& b) {
    std::lock_guard g(m);
    toClient.insert(toClient.end(), b.begin(), b.end());
  };
  // Empties the queue under the lock and hands the bytes back, so Recv runs with the mutex free. A
  // Recv that answers the peer enters the send callback, which takes the same non-recursive mutex.
  auto take = [&](TBytes& from) {
    std::lock_guard g(m);
    TBytes out;
    out.swap(from);
    return out;
  };
  server.StartMemoryHandshake();
  client.StartMemoryHandshake("localhost");
  // The bound turns a stalled handshake into a failed assertion instead of an endless loop.
  for (int i = 0; i < 6; ++i) {
    if (TBytes b = take(toServer); !b.empty()) server.Recv(b);
    if (TBytes b = take(toClient); !b.empty()) client.Recv(b);
  }
  ASSERT_TRUE(server.HandshakeDone() && client.HandshakeDone());

  constexpr int kMessages = 300;
  std::string expectAtServer, expectAtClient;
  for (int i = 0; i < kMessages; ++i) {
    // Numbered pieces, "c0;c1;c2;" and so on, make a lost, repeated or reordered message show up
    // in one string comparison.
    expectAtServer += "c" + std::to_string(i) + ";";
    expectAtClient += "s" + std::to_string(i) + ";";
  }
  std::thread clientWriter([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string s = "c" + std::to_string(i) + ";";
      client.Send(reinterpret_cast<const uint8_t*>(s.data()), 0, s.size());
    }
  });
  std::thread serverWriter([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string s = "s" + std::to_string(i) + ";";
      server.Send(reinterpret_cast<const uint8_t*>(s.data()), 0, s.size());
    }
  });
  // This thread reads for both while they write.
  std::string atServer, atClient;
  // Lost plaintext would keep a size short forever; the spin limit ends the loop and lets the
  // comparisons below report it.
  for (int spins = 0; (atServer.size() < expectAtServer.size() || atClient.size() < expectAtClient.size()) &&
                      spins < 2000000;
       ++spins) {
    if (TBytes b = take(toServer); !b.empty()) {
      int n = server.Recv(b);
      if (n > 0) atServer.append(b.begin(), b.begin() + n);
    }
    if (TBytes b = take(toClient); !b.empty()) {
      int n = client.Recv(b);
      if (n > 0) atClient.append(b.begin(), b.begin() + n);
    }
    if (spins % 64 == 0) std::this_thread::yield();
  }
  clientWriter.join();
  serverWriter.join();
  EXPECT_EQ(atServer, expectAtServer);
  EXPECT_EQ(atClient, expectAtClient);
}
