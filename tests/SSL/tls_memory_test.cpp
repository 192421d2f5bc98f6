// The memory-buffer TLS session: handshakes and records through the two
// buffers, the plaintext buffer's growth, split records, the peer's close
// arriving with its last data, and the socket-handshake-then-memory mode.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "jxoPlatform_NetClient.h"
#include "jxoSSL_MemoryTLS.h"
#include "test_certs.h"

using namespace jxo::plat;

namespace {

std::shared_ptr<TlsContext> ServerCtx(const std::string& cert, const std::string& key) {
  TlsOptions o;
  o.CertFile = cert;
  o.KeyFile = key;
  return std::make_shared<TlsContext>(TlsRole::Server, o);
}

// Trusting the test CA lets the handshake accept the test server's certificate; an empty list
// offers no ALPN.
std::shared_ptr<TlsContext> ClientCtx(std::vector<std::string> alpn = {}) {
  TlsOptions o;
  o.RootCertFile = jxo::test::GetTestCerts().caCert;
  o.ALPNProtocols = std::move(alpn);
  return std::make_shared<TlsContext>(TlsRole::Client, o);
}

// Two memory sessions whose ciphertext is carried by hand.
struct MemoryPair {
  TjxoTLSMemorySession server, client;
  TBytes toServer, toClient;

  MemoryPair(std::shared_ptr<TlsContext> s, std::shared_ptr<TlsContext> c) : server(std::move(s)), client(std::move(c)) {
    // Both callbacks keep this object's address, so a MemoryPair must stay where it was
    // constructed.
    client.OnSSLAsyncSend = [this](const TBytes& b) { toServer.insert(toServer.end(), b.begin(), b.end()); };
    server.OnSSLAsyncSend = [this](const TBytes& b) { toClient.insert(toClient.end(), b.begin(), b.end()); };
  }

  // Hands one side everything in flight to it; returns Recv's result.
  static int Deliver(TjxoTLSMemorySession& to, TBytes& inFlight, std::string* plain = nullptr) {
    // Swapping first leaves the in-flight buffer empty, so no byte is delivered twice, and gives
    // Recv a buffer it can overwrite with plaintext.
    TBytes buf;
    buf.swap(inFlight);
    int n = to.Recv(buf);
    if (plain && n > 0) plain->append(buf.begin(), buf.begin() + n);
    return n;
  }

  void Handshake(const std::string& host = "localhost") {
    server.StartMemoryHandshake();
    client.StartMemoryHandshake(host);
    // Being done on both sides isn't enough: the server may still have sent something after its
    // handshake, such as TLS 1.3 session tickets. Draining toClient keeps those bytes out of the
    // records a test sends later.
    for (int i = 0; i < 6 && !(server.HandshakeDone() && client.HandshakeDone() && toClient.empty()); ++i) {
      if (!toServer.empty()) Deliver(server, toServer);
      if (!toClient.empty()) Deliver(client, toClient);
    }
    ASSERT_TRUE(server.HandshakeDone() && client.HandshakeDone());
  }

  int SendText(TjxoTLSMemorySession& from, const std::string& text) {
    return from.Send(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size());
  }
};

MemoryPair NewPair(std::vector<std::string> alpn = {}) {
  auto& certs = jxo::test::GetTestCerts();
  // Returned as a temporary, the pair is built directly in the caller's variable, so the addresses
  // held by its callbacks stay valid.
  return MemoryPair(ServerCtx(certs.serverCert, certs.serverKey), ClientCtx(std::move(alpn)));
}

}  // namespace

TEST(TlsMemory, HandshakeThroughBuffersWithAlpnAndFailedVerification) {
  auto p = NewPair({"h2", "http/1.1"});
  p.server.OnALPNSelect = [](const std::vector<std::string>& offered, std::string& chosen) {
    ASSERT_EQ(offered, (std::vector<std::string>{"h2", "http/1.1"}));
    chosen = "http/1.1";
  };
  p.Handshake();
  EXPECT_EQ(p.server.GetALPNProtocol(), "http/1.1");
  EXPECT_EQ(p.client.GetALPNProtocol(), "http/1.1");

  std::string got;
  EXPECT_EQ(p.SendText(p.client, "ping"), 4);
  EXPECT_EQ(MemoryPair::Deliver(p.server, p.toServer, &got), 4);
  EXPECT_EQ(p.SendText(p.server, "pong"), 4);
  EXPECT_EQ(MemoryPair::Deliver(p.client, p.toClient, &got), 4);
  EXPECT_EQ(got, "pingpong");

  auto& certs = jxo::test::GetTestCerts();
  // The handshake is stepped by hand because Handshake() asserts success. The server answers the
  // client's first flight with its certificate, and the client's Recv throws on finding the wrong
  // host name.
  MemoryPair bad(ServerCtx(certs.wrongHostCert, certs.wrongHostKey), ClientCtx());
  bad.server.StartMemoryHandshake();
  bad.client.StartMemoryHandshake("localhost");
  MemoryPair::Deliver(bad.server, bad.toServer);
  try {
    MemoryPair::Deliver(bad.client, bad.toClient);
    FAIL() << "a certificate for another host was taken";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(bad.toServer.empty());  // the alert still goes out
}

TEST(TlsMemory, LastDataArrivingWithCloseNotifyIsDelivered) {
  auto p = NewPair();
  p.Handshake();
  p.SendText(p.client, "last words");
  p.client.Shutdown();  // close_notify lands in the same flight
  std::string got;
  EXPECT_EQ(MemoryPair::Deliver(p.server, p.toServer, &got), 10);
  EXPECT_EQ(got, "last words");
  EXPECT_TRUE(p.server.PeerClosed());
  // The filler has to be non-empty, since an empty push throws instead of returning -1, as checked
  // next.
  TBytes more{1, 2, 3};
  EXPECT_EQ(p.server.Recv(more), -1);  // the close, reported once the data is out

  TBytes empty;
  try {
    p.server.Recv(empty);
    FAIL() << "an empty push was taken";
  } catch (const TlsError& e) {
    EXPECT_STREQ(e.what(), "Connection closed");
  }
}

TEST(TlsMemory, RecordSplitAtEveryByteYieldsOnlyCompleteRecords) {
  auto p = NewPair();
  p.Handshake();
  p.SendText(p.client, "first record");
  // Sending has already appended the ciphertext, so this size marks where the first record ends
  // and the second begins.
  size_t firstEnd = p.toServer.size();
  p.SendText(p.client, "second");
  TBytes cipher;
  cipher.swap(p.toServer);
  std::string got;
  for (size_t i = 0; i < cipher.size(); ++i) {
    TBytes one{cipher[i]};
    // One octet goes in, yet the last one of a record brings out all its plaintext: Recv grows the
    // vector, here to 12 octets for "first record".
    int n = p.server.Recv(one);
    ASSERT_GE(n, 0);
    if (n > 0) got.append(one.begin(), one.begin() + n);
    if (i + 1 < firstEnd) {
      ASSERT_EQ(n, 0) << "plaintext before its record was complete, byte " << i;
    }
    if (i + 1 == firstEnd) {
      EXPECT_EQ(got, "first record");
    }
  }
  EXPECT_EQ(got, "first recordsecond");
}

TEST(TlsMemory, PlaintextOverOneBufferComesWholeInOneCall) {
  auto p = NewPair();
  p.Handshake();
  // A TLS record carries at most 16384 octets of plaintext, so this needs at least three. The
  // 26-letter pattern doesn't divide that size evenly: offset 16384 holds 'e', not 'a', so swapped
  // records would not compare equal.
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  EXPECT_EQ(p.SendText(p.client, big), 40000);
  TBytes buf;
  buf.swap(p.toServer);
  EXPECT_EQ(p.server.Recv(buf), 40000);
  // Comparing the whole vector also checks that Recv resized it to exactly the plaintext, with no
  // ciphertext left at the end.
  EXPECT_EQ(std::string(buf.begin(), buf.end()), big);
}

// Reading in place: a large read grows the thread's buffer, a smaller one
// after it gives only its own octets, and the close comes as -1.
TEST(TlsMemory, PlaintextReadInPlace) {
  auto p = NewPair();
  p.Handshake();
  // RecvAsync takes a pointer and length, so the ciphertext has to be cleared here. The plaintext
  // is copied out at once because the next read reuses its buffer; without data, the output string
  // keeps its old value.
  auto read = [&](std::string& out) {
    const uint8_t* plain = nullptr;
    const int n = p.server.RecvAsync(p.toServer.data(), p.toServer.size(), plain);
    p.toServer.clear();
    if (n > 0) out.assign(reinterpret_cast<const char*>(plain), size_t(n));
    return n;
  };
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  std::string got;
  p.SendText(p.client, big);
  EXPECT_EQ(read(got), 40000);
  EXPECT_EQ(got, big);
  p.SendText(p.client, "small");
  EXPECT_EQ(read(got), 5);
  EXPECT_EQ(got, "small");
  p.client.Shutdown();
  // The close arrives alone here, so -1 comes at once; with data ahead of it, Recv would return
  // the data first.
  EXPECT_EQ(read(got), -1);
  EXPECT_TRUE(p.server.PeerClosed());
}

TEST(TlsMemory, SocketHandshakeThenMemoryBuffers) {
  auto& certs = jxo::test::GetTestCerts();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  TjxoTLSMemorySession server(ServerCtx(certs.serverCert, certs.serverKey));
  server.Asynchronous = true;
  server.OnSSLAsyncSend = [&](const TBytes& b) { ASSERT_EQ(::send(sv[0], b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); };

  TlsIoHandler client(ClientCtx());
  // Both ends block during the socket handshake and wait for each other, so the client needs its
  // own thread.
  std::thread ct([&] {
    client.AttachSocket(sv[1]);
    client.AfterConnect("localhost");
    client.Write(std::string_view("abc"));
    client.ReadTimeoutMs = 5000;
    // Waiting for "xyz" before writing "def" makes the server send in the middle of its receiving.
    Bytes back = client.ReadBytes(3);
    EXPECT_EQ(std::string(back.begin(), back.end()), "xyz");
    client.Write(std::string_view("def"));
    client.Disconnect();  // close_notify, then the socket's end
  });
  // Accept does the handshake on the socket itself; from here on the test reads the ciphertext and
  // pushes it in through Recv.
  server.Accept(sv[0], 5000);
  std::string got;
  bool replied = false;
  for (;;) {
    ASSERT_TRUE(PollSocket(sv[0], POLLIN, 5000));
    TBytes buf(4096);
    ssize_t r = ::recv(sv[0], buf.data(), buf.size(), 0);
    if (r <= 0) break;
    buf.resize(size_t(r));
    int n = server.Recv(buf);
    if (n > 0) got.append(buf.begin(), buf.begin() + n);
    // One read may hold part of a record or several, so the reply waits for three octets in total,
    // and the flag stops a second reply once "def" makes it six.
    if (!replied && got.size() >= 3) {
      EXPECT_EQ(server.Send(reinterpret_cast<const uint8_t*>("xyz"), 0, 3), 3);
      replied = true;
    }
    // The close can come alone, as -1, or together with the last data, when n is positive and
    // PeerClosed() tells. Text is therefore appended before this check.
    if (n < 0 || server.PeerClosed()) break;
  }
  ct.join();
  EXPECT_EQ(got, "abcdef");
  EXPECT_TRUE(server.PeerClosed());
  ::close(sv[0]);
}
