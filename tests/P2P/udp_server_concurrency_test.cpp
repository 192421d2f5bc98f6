// UDP server under concurrent use: peers talking while bindings come and go
// and the server restarts, and several DTLS clients handshaking and writing
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dtls_udp_peer.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_UDP.h"
#include "jxoUDP_Client.h"
#include "jxoUDP_Server.h"
#include "test_certs.h"
#include "test_timing.h"

using jxo::test::Inbox;
using jxo::test::ToBytes;
using jxo::test::ToText;

namespace {

struct EchoServer : TjxoUDPServer_Base {
  std::atomic<int> reads{0};
  EchoServer() {
    Host = "127.0.0.1";
    Port = 0;
    // Writes fail while the server restarts; that is expected here.
    OnUDPException = [](void*, TjxoUDPSocket*, const std::exception&) {};
    OnUDPRead = [this](void*, TjxoUDPSocket* s, const TBytes& b) {
      // Atomic, because the handler can run on a server thread while the test reads the count.
      ++reads;
      s->WriteData("echo " + ToText(b));
    };
  }
  // Shut down here, not in the base destructor: by then reads would already be destroyed while a
  // handler could still be counting.
  ~EchoServer() override { ShutdownServer(); }
};

}  // namespace

TEST(UDPServerConcurrency, PeersTalkWhileBindingsChangeAndTheServerRestarts) {
  EchoServer server;
  // The peers keep sending to one port number, so a restart on a system-chosen port would leave
  // them talking to nobody.
  server.Port = jxo::test::FreeUdpPort();  // the same port after each restart
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t port = uint16_t(server.Port);
  std::atomic<bool> run{true};
  std::atomic<int> answers{0};
  std::vector<std::thread> peers;
  for (int t = 0; t < 3; ++t)
    peers.emplace_back([&] {
      jxo::plat::UdpSocket s;
      s.Open("127.0.0.1", 0);
      TBytes d;
      std::string from;
      uint16_t fromPort = 0;
      while (run) {
        s.SendTo("127.0.0.1", port, ToBytes("ping"));
        // The 20 ms limit keeps the loop turning. A ping lost during a restart is soon followed by
        // another, and a cleared run flag is noticed quickly.
        if (s.ReceiveFrom(d, from, fromPort, 20)) ++answers;
      }
    });
  for (int round = 0; round < 20; ++round) {
    // Bound at once while running; kept for the next start while a restart runs.
    const uint16_t added = server.AddBinding("127.0.0.1", 0)->BoundPort();
    // Without a bound port there is nothing to write to, and the removal below could not name this
    // binding.
    if (added == 0) continue;
    try {
      server.WriteData("127.0.0.1", added, "to the new binding");
    } catch (const std::exception&) {
      // The server was between a stop and a start.
    }
    server.RemoveBinding("127.0.0.1", added);
    // Restarts fall on rounds 0, 5, 10 and 15, unless the round was skipped above.
    if (round % 5 == 0) server.ReStart();
  }
  // Once the last restart is done, the peers are answered again.
  const int before = answers.load();
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return answers.load() > before + 10; },
                                                               5000 * jxo::test::kSlowFactor));
  run = false;
  for (auto& p : peers) p.join();
  EXPECT_GT(server.reads.load(), 0);
}

TEST(UDPServerConcurrency, DTLSClientsHandshakeAndWriteAtOnce) {
  auto& certs = jxo::test::GetTestCerts();
  EchoServer server;
  server.DTLS = true;
  server.DTLSOptions().CertFile = certs.serverCert;
  server.DTLSOptions().KeyFile = certs.serverKey;
  server.SetActive(true);
  // The server was started with port 0, so the real port is known only after activation.
  const uint16_t port = server.Bindings().at(0)->BoundPort();
  constexpr int kClients = 4, kMessages = 5;
  // Declared before the clients, so the inboxes are destroyed after them. Each handler keeps a raw
  // pointer to its inbox, which stays valid even if the vector grows.
  std::vector<std::unique_ptr<Inbox>> got;
  for (int i = 0; i < kClients; ++i) got.push_back(std::make_unique<Inbox>());
  std::vector<std::unique_ptr<TjxoUDPCLient_Base>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<TjxoUDPCLient_Base>();
    c->SetNotifyEvents(neNoSync);
    Inbox* inbox = got[size_t(i)].get();
    c->OnUDPRead = [inbox](void*, TjxoUDPSocket*, const TBytes& b) { inbox->Add(ToText(b)); };
    jxo::test::UseVerifyingDTLS(*c, 10000u * jxo::test::kSlowFactor);
    c->SetPort(port);
    clients.push_back(std::move(c));
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i)
    writers.emplace_back([&, i] {
      for (int m = 0; m < kMessages; ++m) {
        try {
          clients[size_t(i)]->WriteData("client " + std::to_string(i) + " message " + std::to_string(m));
        } catch (const std::exception&) {
          // An exception leaving a thread function would end the whole process, so failures are
          // counted and checked after the join.
          ++failures;
        }
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(got[size_t(i)]->WaitCount(kMessages, 10000 * jxo::test::kSlowFactor)) << i;
    // The client number in the text shows that the echo came back to its own sender, and message 0
    // that the first write survived the handshake.
    EXPECT_EQ(got[size_t(i)]->Items()[0], "echo client " + std::to_string(i) + " message 0");
  }
  // Counted while the clients still exist, giving one connection per client and not one per
  // message.
  EXPECT_EQ(server.GetDTLSHandler()->ConnectionCount(), kClients);
  clients.clear();
}
