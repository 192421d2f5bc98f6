// The connection I/O handler over real loopback sockets, the TCP client and
// name resolution.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Net.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_Ticks.h"

using namespace jxo::plat;

namespace {

// Two connected loopback sockets: {ours, peer}.
std::pair<int, int> TcpPair(const char* ip = "127.0.0.1") {
  NetAddress a;
  // Port 0 lets the kernel pick a free port, so no test depends on a fixed one.
  EXPECT_TRUE(NetAddress::FromIP(ip, 0, a));
  int l = ::socket(a.storage.ss_family, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a.storage), a.length), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  // getsockname reads the length as room available and writes back the true size, so it gets the
  // full storage first. The call then replaces port 0 with the assigned port, which the connect
  // below needs.
  a.length = sizeof a.storage;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  // One thread can play both ends: the kernel completes the handshake for a listening socket and
  // queues the connection, so this returns before accept is called.
  int c = TcpClient::ConnectSocket(a, 2000);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  // The caller owns both descriptors. Most tests hand the first to an IoHandler and close the
  // second themselves.
  return {c, s};
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the whole
// test process. A failed ASSERT leaves only this helper, not the test that called it.
void PeerWrite(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Gives back fewer than n bytes after 5 s of silence, a close or an error, so a shortfall shows up
// in the caller's comparison.
std::string PeerRead(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    if (!PollSocket(fd, POLLIN, 5000)) break;
    char buf[4096];
    // The cap keeps bytes beyond n in the socket for the next call.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(NetIo, CheckForDataReportsTimeoutDataAndGracefulClose) {
  auto [ours, peer] = TcpPair();
  IoHandler io;
  io.AttachSocket(ours);
  EXPECT_FALSE(io.CheckForDataOnSource(20));  // nothing yet: a time-out, not a close
  EXPECT_FALSE(io.ClosedGracefully());
  EXPECT_TRUE(io.Connected());
  EXPECT_EQ(io.ReadAvailable(10).size(), 0u);  // never blocks

  PeerWrite(peer, "hello");
  ::close(peer);
  // The five bytes are reported first even though the peer has already closed; the end of the
  // stream only shows on the next call.
  ASSERT_TRUE(io.CheckForDataOnSource(2000));
  EXPECT_FALSE(io.CheckForDataOnSource(2000));  // the close
  EXPECT_TRUE(io.ClosedGracefully());
  EXPECT_TRUE(io.Connected());  // buffered bytes keep it readable
  // The limit of 3 leaves "lo" buffered. Once that is taken too, nothing is left to read and
  // Connected turns false.
  EXPECT_EQ(Str(io.ReadAvailable(3)), "hel");
  EXPECT_EQ(Str(io.ReadAvailable()), "lo");
  EXPECT_FALSE(io.Connected());
}

TEST(NetIo, ReadLnAndReadBytesAcrossSplitArrivals) {
  auto [ours, peer] = TcpPair();
  IoHandler io;
  io.AttachSocket(ours);
  io.ReadTimeoutMs = 2000;
  // The first line's CR and LF travel in separate sends, so ReadLn may have to join a terminator
  // across arrivals. The second line ends in a bare LF, which must count as a line end too. The
  // init-capture copies the descriptor, because a structured binding cannot be captured by plain
  // name before C++20.
  std::thread t([peer = peer] {
    PeerWrite(peer, "GET / HTTP/1.1\r");
    PeerWrite(peer, "\nHost: x\n");
    PeerWrite(peer, "ab");
    PeerWrite(peer, "cd");
  });
  EXPECT_EQ(io.ReadLn(), "GET / HTTP/1.1");
  EXPECT_EQ(io.ReadLn(), "Host: x");
  // Bytes that arrived together with the second line must have stayed buffered for this read.
  EXPECT_EQ(Str(io.ReadBytes(4)), "abcd");
  t.join();

  io.ReadTimeoutMs = 30;
  // A time-out leaves the connection usable: the same handler goes on to detect the peer's close,
  // which has its own exception type.
  EXPECT_THROW(io.ReadBytes(1), ReadTimeoutError);
  ::close(peer);
  io.ReadTimeoutMs = 2000;
  EXPECT_THROW(io.ReadBytes(1), ConnectionClosedGracefully);
}

TEST(NetIo, OverlongLineIsRefused) {
  auto [ours, peer] = TcpPair();
  IoHandler io;
  io.AttachSocket(ours);
  io.ReadTimeoutMs = 2000;
  // 100 bytes with no line end against a limit of 50: ReadLn has to give up on length, as no
  // terminator will come.
  PeerWrite(peer, std::string(100, 'x'));
  EXPECT_THROW(io.ReadLn(50), SocketError);
  ::close(peer);
}

TEST(NetIo, WriteBufferHoldsTheSendLockUntilClosed) {
  auto [ours, peer] = TcpPair();
  IoHandler io;
  io.AttachSocket(ours);
  io.WriteBufferOpen();
  io.Write(std::string_view("A1"));
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    io.Write(std::string_view("B"));  // must wait for the buffer's owner
    otherDone = true;
  });
  // The owning thread can go on writing while it holds the buffer; only other threads are kept
  // out.
  io.WriteLn("A2");
  EXPECT_FALSE(otherDone.load());
  io.WriteBufferClose();
  other.join();
  // Seven bytes: A1, A2 with its CR LF, then B. Had the other thread got in early, B would stand
  // between A1 and A2.
  EXPECT_EQ(PeerRead(peer, 7), "A1A2\r\nB");

  io.WriteBufferOpen();
  io.Write(std::string_view("dropped"));
  io.WriteBufferCancel();
  EXPECT_FALSE(io.WriteBufferingActive());
  io.Write(std::string_view("kept"));
  // The stream shows what the cancel did: if the cancelled bytes had been sent, these four would
  // read "drop".
  EXPECT_EQ(PeerRead(peer, 4), "kept");
  ::close(peer);
}

TEST(NetIo, AddressesStayCachedAndDisconnectNotifiesOnce) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    NetAddress probe;
    NetAddress::FromIP(ip, 0, probe);
    int s = ::socket(probe.storage.ss_family, SOCK_STREAM, 0);
    // The bind serves as the probe for the address family. If the socket call itself failed, s is
    // -1 and the bind fails as well, so both cases skip this address.
    bool haveFamily = ::bind(s, reinterpret_cast<sockaddr*>(&probe.storage), probe.length) == 0;
    ::close(s);
    if (!haveFamily) continue;  // no IPv6 loopback here
    auto [ours, peer] = TcpPair(ip);
    IoHandler io;
    int notified = 0;
    io.OnDisconnected = [&] { ++notified; };
    io.AttachSocket(ours);
    NetAddress peerAddr;
    // The peer's own view of its address is the reference for what our side must report as PeerIP
    // and PeerPort.
    peerAddr.length = sizeof peerAddr.storage;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddr.storage), &peerAddr.length);
    io.Disconnect();
    io.Disconnect();
    EXPECT_EQ(notified, 1);
    // The test asks for the addresses only now, when the socket is gone and getpeername could no
    // longer answer, so they must come from what the handler kept.
    EXPECT_EQ(io.PeerIP(), ip);
    EXPECT_EQ(io.PeerPort(), peerAddr.Port());
    EXPECT_EQ(io.LocalIP(), ip);
    EXPECT_NE(io.LocalPort(), 0);
    EXPECT_EQ(io.Version(), std::string(ip) == "::1" ? IpVersion::V6 : IpVersion::V4);
    EXPECT_FALSE(io.Connected());
    EXPECT_THROW(io.Write(std::string_view("x")), SocketError);
    ::close(peer);
  }
  // A socket of another family has no IP address to show.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  IoHandler local;
  local.AttachSocket(pair[0]);
  EXPECT_EQ(local.PeerIP(), "");
  EXPECT_EQ(local.LocalIP(), "");
  EXPECT_EQ(local.Version(), IpVersion::V4);
  ::close(pair[1]);
}

TEST(NetIo, TrafficLogSeesBothDirectionsWithSecretsRedacted) {
  // The cases cover a header name in lower case, a value with no line end, and line ends that must
  // survive. The X- case contains a secret header's name without starting with it, so it must pass
  // unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Authorization: Basic dXNlcjpwYXNz\r\nHost: a\r\n", "Authorization: ***\r\nHost: a\r\n"},
      {"cookie: sid=1\n", "cookie: ***\n"},
      {"Set-Cookie: a=b", "Set-Cookie: ***"},
      {"Proxy-Authorization: x\r\n", "Proxy-Authorization: ***\r\n"},
      {"X-Authorization-Note: fine\r\n", "X-Authorization-Note: fine\r\n"},
  };
  for (auto& c : cases) EXPECT_EQ(TrafficLogIntercept::Redact(c.in), c.out) << c.in;

  auto [ours, peer] = TcpPair();
  std::vector<std::string> lines;
  std::mutex m;
  auto log = std::make_shared<TrafficLogIntercept>([&](const std::string& l) {
    std::lock_guard g(m);
    lines.push_back(l);
  });
  IoHandler io;
  io.SetIntercept(log);
  io.AttachSocket(ours);
  io.Write(std::string_view("Cookie: secret\r\n"));
  PeerWrite(peer, "pong");
  ASSERT_TRUE(io.CheckForDataOnSource(2000));
  EXPECT_EQ(PeerRead(peer, 16), "Cookie: secret\r\n");  // only the log is redacted
  std::lock_guard g(m);
  ASSERT_GE(lines.size(), 3u);
  // 16 counts the bytes really sent (8 for "Cookie: ", 6 for the value, 2 for CR LF), not the
  // shorter redacted text. Line ends appear as visible escapes. Entry 0 comes before both
  // transfers and its text is not checked.
  EXPECT_EQ(lines[1], "Sent 16: Cookie: ***\\r\\n");
  EXPECT_EQ(lines[2], "Recv 4: pong");
  ::close(peer);
}

TEST(NetClient, ResolutionAndLocalAddresses) {
  EXPECT_FALSE(ResolveHost("localhost", 80).empty());
  auto lit = ResolveHost("127.0.0.1", 81);
  ASSERT_EQ(lit.size(), 1u);
  EXPECT_EQ(lit[0].ToString(), "127.0.0.1:81");
  IpVersion v6 = IpVersion::V6;
  // A literal of the wrong family is an error, not an empty list.
  EXPECT_THROW(ResolveHost("127.0.0.1", 81, &v6), SocketError);
  EXPECT_THROW(ResolveHost("", 80), SocketError);
  bool loop = false;
  for (auto& a : LocalAddresses()) loop |= a.IP == "127.0.0.1";
  EXPECT_TRUE(loop);
}

TEST(NetClient, RefusedAndTimedOutConnectsFailClearly) {
  // A port that was free a moment ago: nothing listens there.
  auto [a, b] = TcpPair();
  NetAddress addr;
  // An accepted socket shares its listener's port, so b's local address gives the port TcpPair
  // listened on. That listener is already closed, and closing both ends leaves nothing there to
  // accept.
  addr.length = sizeof addr.storage;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&addr.storage), &addr.length);
  ::close(a);
  ::close(b);
  TcpClient c;
  c.Host = "127.0.0.1";
  c.Port = addr.Port();
  c.ConnectTimeoutMs = 2000;
  try {
    c.Connect();
    FAIL() << "connected to a closed port";
  } catch (const SocketError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }

  // A listener whose queue is full drops further handshakes: the connect times out.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  NetAddress la;
  NetAddress::FromIP("127.0.0.1", 0, la);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&la.storage), la.length), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  la.length = sizeof la.storage;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&la.storage), &la.length);
  std::vector<int> fillers;
  bool timedOut = false;
  // Nobody accepts, so the first connects only fill the queue. How many fit is up to the kernel,
  // hence up to eight tries of 300 ms each, ending at the first time-out.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    try {
      fillers.push_back(TcpClient::ConnectSocket(la, 300));
    } catch (const SocketError& e) {
      EXPECT_STREQ(e.what(), "Connect timed out.");
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
  for (int f : fillers) ::close(f);
  ::close(l);
}

TEST(NetClient, ProxyConnectorRunsBeforeTheHandlerStarts) {
  TcpServer server;
  server.AddBinding("127.0.0.1", 0);
  server.OnExecute = [](const TcpServerConnectionPtr& c) {
    if (c->Io().CheckForDataOnSource(200)) c->Io().Write(c->Io().ReadAvailable());
  };
  server.Start();

  // Stands in for a tunnel: asks for the target and expects it echoed back.
  struct EchoTunnel : ProxyConnector {
    std::string seen;
    // Runs inside c.Connect() on a handler already connected to the proxy. It must consume its
    // whole reply, since anything left over would reach the client as tunnel data.
    void Connect(IoHandler& io, const std::string& host, uint16_t port) override {
      io.ReadTimeoutMs = 2000;
      io.WriteLn("CONNECT " + host + ":" + std::to_string(port));
      seen = io.ReadLn();
    }
  };
  auto tunnel = std::make_shared<EchoTunnel>();
  tunnel->Host = "127.0.0.1";
  // BoundPort holds the real port only once the server has started, because the binding asked for
  // port 0.
  tunnel->Port = server.Bindings[0].BoundPort;
  TcpClient c;
  c.Host = "target.invalid";  // never resolved: the proxy is
  c.Port = 443;
  c.Proxy = tunnel;
  c.Connect();
  EXPECT_EQ(tunnel->seen, "CONNECT target.invalid:443");
  c.Io().Write(std::string_view("after"));
  c.Io().ReadTimeoutMs = 2000;
  // Also shows that the connector left nothing unread: leftover bytes of its reply would come
  // before "after".
  EXPECT_EQ(Str(c.Io().ReadBytes(5)), "after");
  c.Disconnect();
  server.Stop();
}

TEST(NetIo, ThrottleHoldsTransfersBackAndDisconnectCutsTheWaitShort) {
  auto [ours, peer] = TcpPair();
  IoHandler io;
  io.SetIntercept(std::make_shared<ThrottleIntercept>(80000));  // 10 000 bytes per second
  io.AttachSocket(ours);
  uint64_t t0 = TickCount64();
  io.Write(std::string(1000, 'a'));
  // The rate is in bits: 80000 / 8 = 10 000 bytes per second, so 1000 bytes take 100 ms. Only the
  // lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(TickCount64() - t0, 100u);
  EXPECT_EQ(PeerRead(peer, 1000).size(), 1000u);

  // 10 s for the next write; Send runs right before the hold-back starts.
  struct Seen : ThrottleIntercept {
    std::atomic<bool> sending{false};
    // 800 bits are 100 bytes per second, which makes 1000 bytes last 10 s.
    Seen() : ThrottleIntercept(800) {}
    void Send(Bytes&) override { sending = true; }
  };
  auto slow = std::make_shared<Seen>();
  io.SetIntercept(slow);
  std::atomic<bool> done{false};
  std::string error;
  std::thread writer([&] {
    try {
      io.Write(std::string(1000, 'b'));
    } catch (const SocketError& e) {
      error = e.what();
    }
    done = true;
  });
  // Disconnecting before the writer has reached Send would test a plain write on a closed handler,
  // not an interrupted wait.
  ASSERT_TRUE(Application::Instance().WaitPumping([&] { return slow->sending.load(); }, 5000));
  io.Disconnect();
  // The 5 s limit is half of the 10 s hold-back, so the writer can only finish in time if
  // Disconnect woke it.
  EXPECT_TRUE(Application::Instance().WaitPumping([&] { return done.load(); }, 5000));
  writer.join();
  EXPECT_EQ(error, "Not Connected");
  ::close(peer);
}

// A burst taken in one piece leaves no buffer of its size behind; a peek
// from an offset sees only what lies beyond it.
TEST(NetIo, InputBufferShrinksOnceTaken) {
  auto [ours, peer] = TcpPair();
  IoHandler io;
  io.AttachSocket(ours);
  io.ReadTimeoutMs = 10000;
  const std::string burst(1 << 20, 'b');
  // The burst needs its own thread: send blocks once the socket buffers are full, and a single
  // thread would never get to the read that drains them.
  std::thread writer([peer = peer, &burst] { PeerWrite(peer, burst); });
  EXPECT_EQ(io.ReadBytes(burst.size()).size(), burst.size());
  writer.join();
  EXPECT_LE(io.InputBufferCapacity(), 4 * io.RecvChunkSize);

  PeerWrite(peer, "abcdef");
  // One check may bring in only part of the six bytes, so this repeats until all are buffered or 5
  // s have passed.
  for (uint64_t until = TickCount64() + 5000; io.InputBufferSize() < 6 && TickCount64() < until;)
    io.CheckForDataOnSource(100);
  EXPECT_EQ(Str(io.PeekInput(2)), "cdef");
  // An offset past the six buffered bytes gives an empty result, not an error. Peeking consumes
  // nothing, so the read below still gets all six.
  EXPECT_EQ(Str(io.PeekInput(9)), "");
  EXPECT_EQ(Str(io.ReadBytes(6)), "abcdef");
  ::close(peer);
}
