// UDP server over loopback sockets: bindings added and removed while it
// runs, replies through the receiving binding, prompt stops with traffic
// flowing, switches from inside its own events, the watchdog and the
// monitor probe, and DTLS with our own UDP client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dtls_udp_peer.h"
#include "jxoBase_Helpers.h"
#include "jxoP2P_DTLS.h"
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

bool WaitUntil(const std::function<bool()>& aDone, int aMs) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aMs);
}

// A peer socket on loopback that sends to the server and reads its answers.
struct Peer {
  jxo::plat::UdpSocket s;
  Peer() { s.Open("127.0.0.1", 0); }
  uint16_t Port() const { return s.LocalPort(); }
  void Send(uint16_t aPort, const std::string& aText) { s.SendTo("127.0.0.1", aPort, ToBytes(aText)); }
  // The next answer as "text@port", or empty after aMs.
  std::string Answer(int aMs = 5000) {
    TBytes d;
    std::string from;
    uint16_t port = 0;
    if (!s.ReceiveFrom(d, from, port, aMs)) return {};
    return ToText(d) + "@" + std::to_string(port);
  }
};

// A server on 127.0.0.1 at a port the system picks.
struct Server : TjxoUDPServer_Base {
  Inbox reads, errors, startups, shutdowns;
  std::atomic<int> probes{0};

  Server() {
    Host = "127.0.0.1";
    Port = 0;
    OnUDPRead = [this](void*, TjxoUDPSocket* s, const TBytes& b) {
      reads.Add(ToText(b) + "@" + std::to_string(s->GetLocalPort()));
    };
    OnUDPException = [this](void*, TjxoUDPSocket* s, const std::exception& e) {
      errors.Add(std::string(s ? "socket: " : "none: ") + e.what());
    };
    OnStartup = [this](void*) { startups.Add("up"); };
    OnShutdown = [this](void*) { shutdowns.Add("down"); };
  }
  ~Server() override { ShutdownServer(); }
  uint16_t PortOf(size_t i) { return Bindings().at(i)->BoundPort(); }
  bool DoWatchDogMonitorCheck(const TBytes& aBytes) override {
    bool probe = TjxoUDPServer_Base::DoWatchDogMonitorCheck(aBytes);
    if (probe) ++probes;
    return probe;
  }
  using TjxoUDPServer_Base::MonitorSecret;
};

TjxoUDPDTLS_Options CertOptions(const std::string& aCert, const std::string& aKey) {
  TjxoUDPDTLS_Options o;
  o.CertFile = aCert;
  o.KeyFile = aKey;
  return o;
}

}  // namespace

TEST(UDPServer, EachDatagramGetsItsOwnSocketAndRepliesLeaveThroughItsBinding) {
  std::atomic<int> seen{0};  // outlives the server's threads
  Server server;
  server.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) {
    // A mark on the first socket must not show on the second: a new object each time.
    const bool fresh = s->UDPEndOfFrame().empty();
    s->AddUDPEndOfFrame(1);
    server.reads.Add(ToText(b) + (fresh ? " fresh " : " reused ") + s->GetGuid());
    ++seen;
    s->WriteData("echo " + ToText(b));
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t first = server.PortOf(0);
  // Added while running: bound and listening when the call returns.
  auto added = server.AddBinding("127.0.0.1", 0, "second");
  ASSERT_TRUE(added->Listening());
  const uint16_t second = added->BoundPort();

  Peer peer;
  const std::string guid = jxoEncodeBase64("127.0.0.1:" + std::to_string(peer.Port()), false);
  peer.Send(first, "a");
  EXPECT_EQ(peer.Answer(), "echo a@" + std::to_string(first));
  peer.Send(first, "b");
  EXPECT_EQ(peer.Answer(), "echo b@" + std::to_string(first));
  peer.Send(second, "c");
  EXPECT_EQ(peer.Answer(), "echo c@" + std::to_string(second));
  ASSERT_TRUE(server.reads.WaitCount(3));
  EXPECT_EQ(server.reads.Items(),
            (std::vector<std::string>{"a fresh " + guid, "b fresh " + guid, "c fresh " + guid}));
}

TEST(UDPServer, BindingsAreFoundAddedOnceAndRemovedWhileRunning) {
  Server server;
  server.SetActive(true);
  auto b = server.AddBinding("127.0.0.1", 0);
  const uint16_t port = b->BoundPort();
  EXPECT_EQ(server.AddBinding("127.0.0.1", port), b);  // no second socket or thread
  EXPECT_EQ(server.Bindings().size(), 2u);
  EXPECT_EQ(server.GetBinding("127.0.0.1", port), b);
  EXPECT_EQ(server.GetBinding("127.0.0.2", port), nullptr);

  ASSERT_TRUE(server.RemoveBinding("127.0.0.1", port));
  EXPECT_FALSE(b->Listening());
  EXPECT_FALSE(server.RemoveBinding("127.0.0.1", port));
  Peer peer;
  peer.Send(port, "lost");
  peer.Send(server.PortOf(0), "kept");  // arrives after anything the removed port could still take
  ASSERT_TRUE(server.reads.WaitCount(1));
  EXPECT_EQ(server.reads.Items(), (std::vector<std::string>{"kept@" + std::to_string(server.PortOf(0))}));
}

// In every notify mode: in the queued ones the listening threads post to (or
// wait for) the main thread, which the test's waits keep running.
TEST(UDPServer, StopsPromptlyWhileDatagramsFlow) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(int(mode));
    std::atomic<int> count{0};  // outlives the server's threads
    Server server;
    server.SetNotifyEvents(mode);
    server.OnUDPRead = [&](void*, TjxoUDPSocket*, const TBytes&) { ++count; };
    server.SetActive(true);
    server.AddBinding("127.0.0.1", 0);
    std::vector<uint16_t> ports = {server.PortOf(0), server.PortOf(1)};
    std::atomic<bool> flood{true};
    std::thread sender([&] {
      Peer peer;
      for (size_t i = 0; flood; ++i) {
        peer.Send(ports[i % 2], "x");
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady stream, not a pile
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return count.load() >= 100; }, 5000));
    auto start = std::chrono::steady_clock::now();
    server.SetActive(false);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(server.Active());
    EXPECT_LT(ms, 1000 * jxo::test::kSlowFactor);
    // The helper-thread switches, both ways, with traffic still coming.
    server.Start();
    ASSERT_TRUE(WaitUntil([&] { return server.startups.Items().size() == 2; }, 5000));
    server.Stop();
    EXPECT_TRUE(WaitUntil([&] { return server.shutdowns.Items().size() == 2; }, 1000 * jxo::test::kSlowFactor));
    EXPECT_FALSE(server.Active());
    flood = false;
    sender.join();
    EXPECT_TRUE(server.errors.Items().empty());
  }
}

TEST(UDPServer, EventsMaySwitchTheServerAndRemoveTheirOwnBinding) {
  Server server;
  server.OnUDPRead = [&](void* sender, TjxoUDPSocket* s, const TBytes& b) {
    auto* self = static_cast<Server*>(sender);
    if (ToText(b) == "remove") self->RemoveBinding(s->GetLocalIP(), s->GetLocalPort());
    if (ToText(b) == "stop") self->SetActive(false);
    self->reads.Add(ToText(b));
  };
  server.SetActive(true);
  server.AddBinding("127.0.0.1", 0);
  const uint16_t second = server.PortOf(1);
  Peer peer;
  peer.Send(second, "remove");
  ASSERT_TRUE(server.reads.WaitCount(1));
  EXPECT_TRUE(WaitUntil([&] { return server.Bindings().size() == 1; }, 2000));
  peer.Send(server.PortOf(0), "stop");
  ASSERT_TRUE(server.reads.WaitCount(2));
  EXPECT_TRUE(WaitUntil([&] { return !server.Active(); }, 2000 * jxo::test::kSlowFactor));
}

TEST(UDPServer, FailedStartsAreReportedAndTheWatchDogGivesUpAfterItsAttempts) {
  jxo::plat::UdpSocket taken;
  taken.Open("127.0.0.1", 0);
  Server server;
  server.Port = taken.LocalPort();
  server.WatchDog().Enabled = true;
  server.WatchDog().Interval = 1;
  server.WatchDog().Attempts = 3;
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  ASSERT_TRUE(server.errors.WaitCount(1));
  EXPECT_EQ(server.errors.Items()[0].rfind("none: ", 0), 0u) << server.errors.Items()[0];
  EXPECT_TRUE(server.WatchDogRunning());
  // One start of our own, then one per tick.
  ASSERT_TRUE(server.errors.WaitCount(4, 8000 * jxo::test::kSlowFactor));
  EXPECT_TRUE(WaitUntil([&] { return !server.WatchDogRunning(); }, 2000));
  EXPECT_FALSE(server.Active());

  taken.Close();
  server.Start();
  EXPECT_TRUE(WaitUntil([&] { return server.Active(); }, 5000));
  EXPECT_EQ(server.errors.Items().size(), 4u);
}

// A server whose listening stops delivering while `deaf` is set, as a stuck
// or dead binding would; a restart brings it back.
struct DeafServer : Server {
  std::atomic<bool> deaf{false};
  ~DeafServer() override { ShutdownServer(); }
  void DoUDPRead(const TjxoIdUDPBindingPtr& aBinding, const TBytes& aData, const std::string& aPeerIP,
                 uint16_t aPeerPort) override {
    if (!deaf) Server::DoUDPRead(aBinding, aData, aPeerIP, aPeerPort);
  }
};

TEST(UDPServer, MonitorSwallowsItsProbeAndRestartsABindingThatStoppedDelivering) {
  DeafServer server;
  server.WatchDog().Enabled = true;
  server.WatchDog().Interval = 1;
  server.WatchDog().Monitor.Enabled = true;
  server.WatchDog().Monitor.TimeOut = 1;
  server.OnShutdown = [&](void*) {
    server.deaf = false;
    server.shutdowns.Add("down");
  };
  server.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return server.probes.load() >= 1; }, 5000 * jxo::test::kSlowFactor));
  EXPECT_TRUE(server.reads.Items().empty());
  // The secret as an outsider's datagram is swallowed too; other text is not.
  Peer peer;
  peer.Send(server.PortOf(0), server.MonitorSecret());
  peer.Send(server.PortOf(0), "ordinary");
  ASSERT_TRUE(server.reads.WaitCount(1));
  EXPECT_EQ(server.reads.Items()[0].rfind("ordinary@", 0), 0u);

  server.deaf = true;
  ASSERT_TRUE(server.startups.WaitCount(2, 8000 * jxo::test::kSlowFactor));
  EXPECT_EQ(server.shutdowns.Items().size(), 1u);
  EXPECT_TRUE(server.Active());
  const int before = server.probes.load();
  EXPECT_TRUE(WaitUntil([&] { return server.probes.load() > before; }, 5000 * jxo::test::kSlowFactor));
}

// ---------------------------------------------------------------------------
// DTLS: our UDP client and server.

TEST(UDPServerDTLS, OurClientAndServerExchangeTextAndPlainDatagramsStayOut) {
  auto& certs = jxo::test::GetTestCerts();
  Server server;
  server.DTLS = true;
  server.SetDTLSOptions(CertOptions(certs.serverCert, certs.serverKey));
  server.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) {
    server.reads.Add(ToText(b));
    s->WriteData("echo " + ToText(b));
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  Inbox got, clientErrors;
  TjxoUDPCLient_Base client;
  client.SetNotifyEvents(neNoSync);
  client.OnUDPRead = [&](void*, TjxoUDPSocket*, const TBytes& b) { got.Add(ToText(b)); };
  client.OnUDPException = [&](void*, TjxoUDPSocket*, const std::exception& e) { clientErrors.Add(e.what()); };
  jxo::test::UseVerifyingDTLS(client, 5000 * jxo::test::kSlowFactor);
  client.SetHost("localhost");  // resolved: the session is keyed by the address answers come from
  client.SetPort(server.PortOf(0));

  // Plain datagrams from anyone never reach the application in DTLS mode.
  Peer outsider;
  outsider.Send(server.PortOf(0), "plain to the server");
  client.WriteData(std::string("hello"));
  ASSERT_TRUE(server.reads.WaitCount(1));
  ASSERT_TRUE(got.WaitCount(1));
  EXPECT_EQ(server.reads.Items(), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(got.Items(), (std::vector<std::string>{"echo hello"}));
  outsider.s.SendTo("127.0.0.1", client.GetSocket()->GetLocalPort(), ToBytes("plain to the client"));
  // With an address: to that peer's session, not to Host:Port.
  client.SetPort(outsider.Port());
  client.WriteData("127.0.0.1", server.PortOf(0), ToBytes("second"));
  ASSERT_TRUE(got.WaitCount(2));
  EXPECT_EQ(got.Items()[1], "echo second");
  EXPECT_EQ(server.GetDTLSHandler()->ConnectionCount(), 1);
  EXPECT_TRUE(clientErrors.Items().empty());
  EXPECT_TRUE(server.errors.Items().empty());
}

TEST(UDPServerDTLS, ClientWritesFailWithTheHandshakeAndAreRaised) {
  auto& certs = jxo::test::GetTestCerts();
  Server server;
  server.DTLS = true;
  server.SetDTLSOptions(CertOptions(certs.selfSignedCert, certs.selfSignedKey));
  server.SetActive(true);
  struct Case {
    const char* name;
    uint16_t port;
    uint32_t timeout;
    const char* text;
  };
  jxo::plat::UdpSocket silent;
  silent.Open("127.0.0.1", 0);
  const Case cases[] = {
      {"silent peer", silent.LocalPort(), 300, "DTLS_error: Connection timeout."},
      {"certificate not trusted", server.PortOf(0), 5000u * jxo::test::kSlowFactor, "certificate verify failed"},
  };
  for (const auto& tc : cases) {
    Inbox errors;
    TjxoUDPCLient_Base client;
    client.SetNotifyEvents(neNoSync);
    client.OnUDPException = [&](void*, TjxoUDPSocket*, const std::exception& e) { errors.Add(e.what()); };
    jxo::test::UseVerifyingDTLS(client, tc.timeout);
    try {
      client.WriteData("127.0.0.1", tc.port, std::string("anyone?"));
      ADD_FAILURE() << tc.name << ": nothing raised";
    } catch (const TjxoDTLSException& e) {
      EXPECT_NE(std::string(e.what()).find(tc.text), std::string::npos) << tc.name << ": " << e.what();
    }
  }
}
