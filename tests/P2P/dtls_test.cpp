// DTLS component: two components wired back to back in memory (handshake,
// records, verification, option errors, the silent-peer time-out) and over
// real UDP sockets on loopback (text both ways, a lost first flight).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_DTLS.h"
#include "jxoPlatform_Application.h"
#include "dtls_udp_peer.h"
#include "test_certs.h"

namespace {

constexpr uint16_t kPortA = 40001, kPortB = 40002;

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

TjxoUDPDTLS_Options Opts(const std::string& cert, const std::string& key) {
  TjxoUDPDTLS_Options o;
  o.CertFile = cert;
  o.KeyFile = key;
  return o;
}
TjxoUDPDTLS_Options ServerOpts() {
  auto& c = jxo::test::GetTestCerts();
  return Opts(c.serverCert, c.serverKey);
}

// Whether a datagram holds a record of that content type.
bool HasRecord(const TBytes& d, uint8_t type) {
  for (size_t pos = 0; pos + 13 <= d.size(); pos += 13 + ((size_t(d[pos + 11]) << 8) | d[pos + 12]))
    if (d[pos] == type) return true;
  return false;
}

using jxo::test::Inbox;

// A and B back to back: what one writes, the other reads at once on the same
// thread (or on the retransmission timer's thread).
struct MemoryPair {
  // Before the components: their timers may still report while they go.
  Inbox readA, readB, connects, errorsA, errorsB;
  std::mutex m;
  std::vector<TBytes> wireA;  // every datagram A handed out
  std::atomic<bool> capture{false};  // keep A's datagrams instead of delivering them
  std::atomic<int> sentB{0};
  std::atomic<int> dropCipherChangeOfB{0};  // B's datagrams with a ChangeCipherSpec still to lose
  // Each side's OnWrite reads into the other, so whichever goes second could
  // still write into the first: the link is cut before either goes.
  std::atomic<bool> linked{true};
  std::atomic<int> crossing{0};
  TjxoDTLS_Component a, b;

  MemoryPair(const TjxoUDPDTLS_Options& oa, const TjxoUDPDTLS_Options& ob) {
    a.SetDTLSOptions(oa);
    b.SetDTLSOptions(ob);
    a.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      {
        std::lock_guard g(m);
        wireA.push_back(d);
      }
      if (!capture) Cross([&] { b.Read("127.0.0.1", kPortA, d); });
    };
    b.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      ++sentB;
      if (HasRecord(d, 20) && dropCipherChangeOfB.load() > 0 && dropCipherChangeOfB.fetch_sub(1) > 0) return;
      Cross([&] { a.Read("127.0.0.1", kPortB, d); });
    };
    a.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { readA.Add(S(d)); };
    b.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { readB.Add(S(d)); };
    a.OnConnect = [this](TjxoDTLS_Component*, TjxoDTLS_Connection*) { connects.Add("a"); };
    b.OnConnect = [this](TjxoDTLS_Component*, TjxoDTLS_Connection*) { connects.Add("b"); };
    a.OnError = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const std::string& e) { errorsA.Add(e); };
    b.OnError = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const std::string& e) { errorsB.Add(e); };
  }
  ~MemoryPair() {
    linked = false;
    while (crossing.load() > 0) std::this_thread::yield();
  }
  template <class F>
  void Cross(F aDeliver) {
    ++crossing;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{crossing};  // a Read that raises leaves too
    if (linked) aDeliver();
  }
  void Handshake() {
    a.Connect("127.0.0.1", kPortB);
    ASSERT_TRUE(connects.WaitCount(2));
  }
  std::vector<TBytes> TakeWireA() {
    std::lock_guard g(m);
    return std::move(wireA);
  }
};

}  // namespace

TEST(DTLS, HandshakeThenTextBothWaysInDatagramsThatFit) {
  MemoryPair p(ServerOpts(), ServerOpts());
  p.Handshake();
  for (auto& d : p.TakeWireA()) EXPECT_LE(d.size(), size_t(TjxoDTLS_Connection::kLinkMTU));
  ASSERT_TRUE(p.a.FindConnection("127.0.0.1", kPortB)->Connected());
  EXPECT_EQ(p.a.FindConnection("127.0.0.1", kPortB)->Mode(), dtlsmClient);
  EXPECT_EQ(p.b.FindConnection("127.0.0.1", kPortA)->Mode(), dtlsmServer);

  p.a.Write("127.0.0.1", kPortB, B("hello from a"));
  p.b.Write("127.0.0.1", kPortA, B("hello from b"));
  // Larger than a datagram's MTU, still one record and one message.
  std::string big(5000, 'x');
  p.a.Write("127.0.0.1", kPortB, B(big));
  ASSERT_TRUE(p.readB.WaitCount(2));
  ASSERT_TRUE(p.readA.WaitCount(1));
  EXPECT_EQ(p.readB.Items(), (std::vector<std::string>{"hello from a", big}));
  EXPECT_EQ(p.readA.Items(), (std::vector<std::string>{"hello from b"}));
}

TEST(DTLS, TwoRecordsInOneDatagramGiveTwoReadsInOrder) {
  MemoryPair p(ServerOpts(), ServerOpts());
  p.Handshake();
  p.TakeWireA();
  p.capture = true;
  p.a.Write("127.0.0.1", kPortB, B("first"));
  p.a.Write("127.0.0.1", kPortB, B("second"));
  auto wire = p.TakeWireA();
  ASSERT_EQ(wire.size(), 2u);
  TBytes joined = wire[0];
  joined.insert(joined.end(), wire[1].begin(), wire[1].end());
  p.b.Read("127.0.0.1", kPortA, joined);
  ASSERT_TRUE(p.readB.WaitCount(2));
  EXPECT_EQ(p.readB.Items(), (std::vector<std::string>{"first", "second"}));
}

TEST(DTLS, HandshakeRecordsArrivingAfterTheHandshakeAreAnsweredNotRead) {
  MemoryPair p(ServerOpts(), ServerOpts());
  p.dropCipherChangeOfB = 1;  // the server's finishing flight is lost
  p.a.Connect("127.0.0.1", kPortB);
  ASSERT_TRUE(p.connects.WaitCount(1));
  EXPECT_EQ(p.connects.Items()[0], "b");
  int before = p.sentB.load();
  // The client sends its flight again; the finished server answers it
  // through OnWrite, and none of it comes out as data.
  ASSERT_TRUE(p.connects.WaitCount(2, 6000));
  EXPECT_GT(p.sentB.load(), before);
  EXPECT_TRUE(p.readB.Items().empty());
  EXPECT_TRUE(p.errorsB.Items().empty());
  p.a.Write("127.0.0.1", kPortB, B("still fine"));
  ASSERT_TRUE(p.readB.WaitCount(1));
  EXPECT_EQ(p.readB.Items()[0], "still fine");
}

TEST(DTLS, ConnectionsAreKeyedByTrimmedAddressAndPort) {
  std::atomic<int> hellos{0};  // outlives the retransmission timer
  TjxoDTLS_Component c;
  c.SetDTLSOptions(ServerOpts());
  c.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes&) { ++hellos; };
  c.Connect("127.0.0.1", 1000);
  c.Connect(" 127.0.0.1 ", 1000);
  c.Connect("127.0.0.1", 1001);
  EXPECT_EQ(c.ConnectionCount(), 2);
  EXPECT_EQ(hellos.load(), 2);  // one first flight per peer, not per call
  ASSERT_NE(c.FindConnection("127.0.0.1", 1001), nullptr);
  c.DeleteConnection("127.0.0.1", 1000);
  EXPECT_EQ(c.ConnectionCount(), 1);
  EXPECT_EQ(c.FindConnection("127.0.0.1", 1000), nullptr);
}

TEST(DTLS, WriteToSilentPeerSendsHelloThenTimesOut) {
  auto o = ServerOpts();
  o.Mode = dtlsmClient;
  std::mutex m;  // these outlive the retransmission timer
  std::vector<TBytes> sent;
  TjxoDTLS_Component c;
  c.SetDTLSOptions(o);
  c.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
    std::lock_guard g(m);
    sent.push_back(d);
  };
  auto start = std::chrono::steady_clock::now();
  try {
    c.Write("127.0.0.1", 9, B("anyone?"));
    FAIL() << "no time-out";
  } catch (const TjxoDTLSException& e) {
    EXPECT_STREQ(e.what(), "DTLS_error: Connection timeout.");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 3000);
  std::lock_guard g(m);
  ASSERT_FALSE(sent.empty());
  // A handshake record carrying a ClientHello.
  ASSERT_GT(sent[0].size(), 13u);
  EXPECT_EQ(sent[0][0], 22);
  EXPECT_EQ(sent[0][13], 1);
}

TEST(DTLS, DatagramsFromUnknownPeersThatStartNoHandshakeAreIgnored) {
  TjxoDTLS_Component c;
  c.SetDTLSOptions(ServerOpts());
  c.Read("127.0.0.1", 5000, B("not a record at all, just noise"));
  c.Read("127.0.0.1", 5000, TBytes{23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 9, 9});
  EXPECT_EQ(c.ConnectionCount(), 0);
}

TEST(DTLS, OptionErrorsAreRaisedWithTheirTexts) {
  auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* name;
    TjxoUDPDTLS_Options o;
    const char* text;
  };
  auto api10 = ServerOpts();
  api10.OpenSSL_Options.APIVersion = oslAPI_1_0;
  auto noRoot = ServerOpts();
  noRoot.RootCertFile = certs.dir + "/missing-root.pem";
  std::vector<Case> cases = {
      {"api 1.0", api10, "DTLS_error: DTLS not supported, select a new OpenSSL API Version."},
      {"no certificate", Opts("", certs.serverKey), "DTLS_error: Certificate not found!"},
      {"missing certificate", Opts(certs.dir + "/missing.pem", certs.serverKey), "DTLS_error: Certificate not found!"},
      {"missing key", Opts(certs.serverCert, certs.dir + "/missing.key"), "DTLS_error: Private Key not found!"},
      {"key of another certificate", Opts(certs.serverCert, certs.selfSignedKey), "DTLS_error: Invalid Private Key!"},
      {"missing root file", noRoot, "DTLS_error: Root Certificate not found!"},
  };
  for (auto& tc : cases) {
    TjxoDTLS_Component c;
    c.SetDTLSOptions(tc.o);
    try {
      c.Connect("127.0.0.1", 1000);
      ADD_FAILURE() << tc.name << ": nothing raised";
    } catch (const TjxoDTLSException& e) {
      EXPECT_STREQ(e.what(), tc.text) << tc.name;
    }
    EXPECT_FALSE(c.Initialized()) << tc.name;
  }
}

// A (client) and B (server): who verifies, against what, and whether the
// handshake must succeed.
TEST(DTLS, CertificateVerification) {
  auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* name;
    std::string serverCert, serverKey;
    bool clientVerifies, serverVerifies;
    std::string root;
    int depth;
    int handler;  // -1 none, 0 says no, 1 says yes, 2 raises
    bool ok;
  };
  std::vector<Case> cases = {
      {"unverified by default", certs.serverCert, certs.serverKey, false, false, "", 0, -1, true},
      {"no trusted root", certs.serverCert, certs.serverKey, true, false, "", 1, -1, false},
      {"trusted CA", certs.serverCert, certs.serverKey, true, false, certs.caCert, 1, -1, true},
      {"CA beyond depth 0", certs.serverCert, certs.serverKey, true, false, certs.caCert, 0, -1, false},
      {"certificate for another host", certs.wrongHostCert, certs.wrongHostKey, true, false, certs.caCert, 1, -1,
       false},
      {"pinned self-signed at depth 0", certs.selfSignedCert, certs.selfSignedKey, true, false, certs.selfSignedCert,
       0, -1, true},
      {"handler accepts what fails", certs.serverCert, certs.serverKey, true, false, "", 1, 1, true},
      {"handler refuses what passes", certs.serverCert, certs.serverKey, true, false, certs.caCert, 1, 0, false},
      {"handler that raises refuses", certs.serverCert, certs.serverKey, true, false, certs.caCert, 1, 2, false},
      {"server verifies the client", certs.serverCert, certs.serverKey, false, true, certs.caCert, 1, -1, true},
      {"server without root refuses the client", certs.serverCert, certs.serverKey, false, true, "", 1, -1, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto oa = Opts(certs.serverCert, certs.serverKey);
    oa.Mode = dtlsmClient;
    auto ob = Opts(tc.serverCert, tc.serverKey);
    if (tc.clientVerifies || tc.serverVerifies) {
      auto& verifier = tc.clientVerifies ? oa : ob;
      verifier.VerifyCertificate = true;
      verifier.RootCertFile = tc.root;
      verifier.VerifyDepth = tc.depth;
    }
    std::atomic<int> asked{0};  // outlives the pair whose handler counts it
    MemoryPair p(oa, ob);
    if (tc.handler >= 0) {
      auto& comp = tc.clientVerifies ? p.a : p.b;
      comp.OnVerifyPeer = [&, mode = tc.handler](void* cert, bool, int depth, int) {
        ++asked;
        if (mode == 2) throw std::runtime_error("handler failed");
        if (depth == 0) {
          EXPECT_EQ(jxoDTLS_CertificateFingerprint(cert).size(), 95u);
        }
        return mode == 1;
      };
    }
    auto start = std::chrono::steady_clock::now();
    std::string raised;
    try {
      p.a.Write("127.0.0.1", kPortB, B("checked"));
    } catch (const TjxoDTLSException& e) {
      raised = e.what();
    }
    if (tc.handler >= 0) {
      EXPECT_GT(asked.load(), 0);
    }
    if (tc.ok) {
      EXPECT_EQ(raised, "");
      EXPECT_TRUE(p.readB.WaitCount(1));
      continue;
    }
    // The failure ends the handshake at once: no waiting for the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(raised.rfind("DTLS_error: Handshake failed: ", 0), 0u) << raised;
    auto& errors = tc.clientVerifies ? p.errorsA : p.errorsB;
    ASSERT_TRUE(errors.WaitCount(1));
    EXPECT_EQ(errors.Items()[0].rfind("DTLS_error: Handshake failed: ", 0), 0u);
    EXPECT_EQ(p.connects.Items().size(), 0u);
    // The failed session is gone; the next attempt starts afresh.
    EXPECT_EQ(p.a.FindConnection("127.0.0.1", kPortB), nullptr);
  }
}

TEST(DTLS, FingerprintOfNoCertificateIsEmpty) { EXPECT_EQ(jxoDTLS_CertificateFingerprint(nullptr), ""); }

namespace {

// A handshake record of that message type (1 ClientHello, 3 HelloVerifyRequest).
bool IsHandshake(const TBytes& d, uint8_t type) { return d.size() > 13 && d[0] == 22 && d[13] == type; }

// A server and clients that reach it from their own ports. The server's
// cookie requests go back to the client; the rest of its flights are lost,
// so a client that answered the cookie stays half-open.
struct HalfOpenRig {
  std::mutex m;
  std::vector<TBytes> answers;  // what the server sent, in order
  std::vector<std::unique_ptr<std::atomic<bool>>> linked;
  TjxoDTLS_Component server;
  std::vector<std::unique_ptr<TjxoDTLS_Component>> clients;

  explicit HalfOpenRig(size_t n) {
    server.SetDTLSOptions(ServerOpts());
    server.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t port, const TBytes& d) {
      {
        std::lock_guard g(m);
        answers.push_back(d);
      }
      // linked first: it turns false before the clients go.
      size_t i = port - 5000;
      if (i < linked.size() && linked[i]->load() && IsHandshake(d, 3)) clients[i]->Read("127.0.0.1", 4433, d);
    };
    for (size_t i = 0; i < n; ++i) {
      linked.push_back(std::make_unique<std::atomic<bool>>(true));
      auto c = std::make_unique<TjxoDTLS_Component>();
      auto o = ServerOpts();
      o.Mode = dtlsmClient;
      c->SetDTLSOptions(o);
      c->OnWrite = [this, i](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
        if (linked[i]->load()) server.Read("127.0.0.1", uint16_t(5000 + i), d);
      };
      clients.push_back(std::move(c));
    }
  }
  ~HalfOpenRig() {
    for (auto& l : linked) l->store(false);
    clients.clear();  // their timers stop before the server goes
  }
  // Client i says hello, answers the cookie request, and goes silent once
  // the server keeps a session for it (a flight can finish on a timer thread).
  bool Open(size_t i) {
    clients[i]->Connect("127.0.0.1", 4433);
    bool listed = jxo::plat::Application::Instance().WaitPumping(
        [&] { return server.FindConnection("127.0.0.1", uint16_t(5000 + i)) != nullptr; }, 5000);
    linked[i]->store(false);
    return listed;
  }
};

}  // namespace

TEST(DTLS, AHelloWithoutOurCookieIsAnsweredWithACookieRequestAndLeavesNothing) {
  std::mutex hm;  // outlives the client's retransmission timer
  std::vector<TBytes> hellos;
  HalfOpenRig rig(1);
  rig.linked[0]->store(false);  // keep the client's hello to replay it
  rig.clients[0]->OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
    std::lock_guard g(hm);
    hellos.push_back(d);
  };
  rig.clients[0]->Connect("127.0.0.1", 4433);
  std::vector<TBytes> hello;
  {
    std::lock_guard g(hm);
    hello = hellos;
  }
  ASSERT_FALSE(hello.empty());
  ASSERT_TRUE(IsHandshake(hello[0], 1));
  // The same hello from many spoofed source ports.
  for (uint16_t port = 6000; port < 6200; ++port) rig.server.Read("127.0.0.1", port, hello[0]);
  EXPECT_EQ(rig.server.ConnectionCount(), 0);
  std::lock_guard g(rig.m);
  ASSERT_EQ(rig.answers.size(), 200u);
  for (auto& d : rig.answers) EXPECT_TRUE(IsHandshake(d, 3));
  // Smaller than the hello: the server cannot be used to amplify traffic.
  EXPECT_LT(rig.answers[0].size(), hello[0].size());
}

TEST(DTLS, HalfOpenPeersAreBoundedOldestFirst) {
  HalfOpenRig rig(4);
  rig.server.SetMaxHalfOpen(2);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(rig.Open(i)) << i;
  EXPECT_EQ(rig.server.ConnectionCount(), 2);
  EXPECT_EQ(rig.server.FindConnection("127.0.0.1", 5000), nullptr);
  EXPECT_EQ(rig.server.FindConnection("127.0.0.1", 5001), nullptr);
  ASSERT_NE(rig.server.FindConnection("127.0.0.1", 5002), nullptr);
  ASSERT_NE(rig.server.FindConnection("127.0.0.1", 5003), nullptr);
  EXPECT_FALSE(rig.server.FindConnection("127.0.0.1", 5003)->Connected());
}

// The server writes to a peer whose first hello it has just answered with a
// cookie request: the session that the write opens takes the hello with the
// cookie and the handshake goes on (a fresh session would wait for a first
// hello that never comes again).
TEST(DTLS, ASessionThatAServerWriteOpenedTakesTheHelloWithTheCookie) {
  std::mutex m;  // these outlive the components' timers
  std::vector<TBytes> held;
  std::atomic<bool> deliver{false};
  Inbox readA;
  TjxoDTLS_Component a, b;
  auto client = ServerOpts();
  client.Mode = dtlsmClient;
  a.SetDTLSOptions(client);
  b.SetDTLSOptions(ServerOpts());
  b.SetConnectTimeout(10000);
  a.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
    if (deliver) return b.Read("127.0.0.1", kPortA, d);
    std::lock_guard g(m);
    held.push_back(d);
  };
  b.OnWrite = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
    a.Read("127.0.0.1", kPortB, d);
  };
  a.OnRead = [&](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { readA.Add(S(d)); };
  auto take = [&] {
    std::lock_guard g(m);
    return std::exchange(held, {});
  };
  a.Connect("127.0.0.1", kPortB);
  for (auto& d : take()) b.Read("127.0.0.1", kPortA, d);  // answered with a cookie request
  EXPECT_EQ(b.ConnectionCount(), 0);
  std::thread writer([&] { EXPECT_NO_THROW(b.Write("127.0.0.1", kPortA, B("from b"))); });
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] { return b.FindConnection("127.0.0.1", kPortA) != nullptr; }, 5000));
  deliver = true;
  for (auto& d : take()) b.Read("127.0.0.1", kPortA, d);  // the hello with the cookie
  writer.join();
  ASSERT_TRUE(readA.WaitCount(1));
  EXPECT_EQ(readA.Items()[0], "from b");
}

// ---------------------------------------------------------------------------
// Over real UDP sockets on loopback.

using jxo::test::DtlsUdpPeer;

TEST(DTLSOverUdp, TwoComponentsExchangeTextBothWays) {
  auto client = ServerOpts();
  client.Mode = dtlsmClient;
  DtlsUdpPeer a(client), b(ServerOpts());
  // The write waits for the handshake that a's receiving thread drives.
  a.dtls.Write("127.0.0.1", b.Port(), B("ping"));
  ASSERT_TRUE(b.read.WaitCount(1));
  EXPECT_EQ(b.read.Items()[0], "ping");
  b.dtls.Write("127.0.0.1", a.Port(), B("pong"));
  ASSERT_TRUE(a.read.WaitCount(1));
  EXPECT_EQ(a.read.Items()[0], "pong");
}

TEST(DTLSOverUdp, LostFirstFlightIsSentAgain) {
  DtlsUdpPeer a(ServerOpts()), b(ServerOpts());
  a.toDrop = 1;  // the ClientHello never arrives
  a.dtls.Connect("127.0.0.1", b.Port());
  EXPECT_EQ(a.sent.load(), 1);
  ASSERT_TRUE(a.connects.WaitCount(1, 6000));
  ASSERT_TRUE(b.connects.WaitCount(1, 6000));
  EXPECT_GE(a.sent.load(), 3);  // hello, hello again, then the finishing flight
  b.dtls.Write("127.0.0.1", a.Port(), B("after the loss"));
  ASSERT_TRUE(a.read.WaitCount(1));
  EXPECT_EQ(a.read.Items()[0], "after the loss");
}
