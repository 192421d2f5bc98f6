// The TCP component's event delivery and the TCP client against a loopback
// listener of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoTCP_Client.h"
#include "test_log.h"

namespace {

using jxo::test::EventLog;

// The characters alone, without a terminating zero, for calls that take bytes.
TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Events as text lines, from whatever thread they come.
void Wire(TjxoTCPComponent& c, EventLog& log) {
  c.OnConnect = [&log](TjxoTCPConnection*) { log.Add("connect"); };
  c.OnDisconnect = [&log](TjxoTCPConnection* conn) {
    // Freed() is read while the handler runs, so a connection freed too early shows up in the
    // logged text.
    log.Add(std::string("disconnect") + (conn->Freed() ? " freed" : ""));
  };
  c.OnMessage = [&log](TjxoTCPConnection*, const std::string& t) { log.Add("text " + t); };
  c.OnBinary = [&log](TjxoTCPConnection*, jxo::plat::MemoryStream& s) {
    log.Add("bin " + std::string(s.Bytes().begin(), s.Bytes().end()));
  };
  c.OnException = [&log](TjxoTCPConnection*, const std::exception& e) { log.Add(std::string("error ") + e.what()); };
}

// ---------------------------------------------------------------- event delivery

TEST(TCPComponent, NoSyncDisconnectFiresThenFreesOnTheSameThread) {
  // Declared before the component, so the log still exists while the component is destroyed; its
  // handlers refer to it.
  EventLog log;
  TjxoTCPComponent c;
  c.SetNotifyEvents(neNoSync);
  Wire(c, log);
  auto conn = std::make_shared<TjxoTCPConnection>();
  // With neNoSync the handler runs on the thread that raises the event, so joining that thread is
  // enough and the main thread need not pump.
  std::thread t([&] { c.DoEventDisconnect(conn); });
  t.join();
  // Not yet freed while the handler runs, freed right after.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"disconnect"});
  EXPECT_TRUE(conn->Freed());
}

TEST(TCPComponent, AsynchronousEventsArriveInOrderOnTheMainThread) {
  EventLog log;
  // Combined with and, so one delivery on a wrong thread leaves it false for good.
  bool onMain = true;
  TjxoTCPComponent c;
  c.SetNotifyEvents(neAsynchronous);
  Wire(c, log);
  // Replaces the handler that Wire set, to check the thread as well.
  c.OnMessage = [&](TjxoTCPConnection*, const std::string& t) {
    onMain = onMain && jxo::plat::Application::Instance().IsMainThread();
    log.Add("text " + t);
  };
  auto conn = std::make_shared<TjxoTCPConnection>();
  std::thread t([&] {
    conn->MsgReceived = "one";
    c.DoEventMessage(conn);
    // Overwrites the text before the main thread has delivered the first event. A queued event
    // must therefore carry its own copy, or the log would show "text two" twice.
    conn->MsgReceived = "two";
    c.DoEventMessage(conn);
    c.DoEventDisconnect(conn);
  });
  t.join();
  // The raising thread has ended, yet nothing is delivered until the main thread pumps.
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return log.Lines().size() >= 3; }, 5000));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"text one", "text two", "disconnect"}));
  EXPECT_TRUE(onMain);
  // There is no separate wait for this: the connection must be freed by the time the pumping for
  // its disconnect event returns.
  EXPECT_TRUE(conn->Freed());
}

TEST(TCPComponent, SynchronousEventRunsOnMainThreadWhileCallerWaits) {
  EventLog log;
  TjxoTCPComponent c;
  c.SetNotifyEvents(neSynchronous);
  Wire(c, log);
  auto conn = std::make_shared<TjxoTCPConnection>();
  conn->MsgBinaryReceived().Write("xyz", 3);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    // Blocks until the main thread has run the handler. The test must pump before it joins;
    // joining first would leave both threads waiting for each other.
    c.DoEventBinary(conn);
    returned = true;
  });
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return returned.load(); }, 5000));
  t.join();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"bin xyz"});
}

TEST(TCPComponent, HeldMessagesAreDeliveredTextsFirstWhenQueueingEnds) {
  EventLog log;
  TjxoTCPComponent c;
  c.SetNotifyEvents(neNoSync);
  Wire(c, log);
  c.SetQueueMessages(true);
  auto conn = std::make_shared<TjxoTCPConnection>();
  // Arrival order is bin a, text a1, bin b, text b1. One connection and its buffers are used again
  // in each pass, so a held message must be a copy.
  for (std::string s : {"a", "b"}) {
    conn->MsgBinaryReceived().Clear();
    conn->MsgBinaryReceived().Write(s.data(), s.size());
    c.DoEventBinary(conn);
    conn->MsgReceived = s + "1";
    c.DoEventMessage(conn);
  }
  EXPECT_TRUE(log.Lines().empty());
  // Delivers the held messages within this call, so the log is compared without a wait: the texts
  // in their order, then the binaries in theirs.
  c.SetQueueMessages(false);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"text a1", "text b1", "bin a", "bin b"}));

  c.SetQueueMessages(true);
  // The connection still holds "b1". QueueClear drops this held message, so the log stays at its
  // four lines.
  c.DoEventMessage(conn);
  c.QueueClear();
  c.SetQueueMessages(false);
  EXPECT_EQ(log.Lines().size(), 4u);
}

TEST(TCPComponent, ExceptionWithoutObjectCarriesTheText) {
  EventLog log;
  TjxoTCPComponent c;
  c.SetNotifyEvents(neNoSync);
  Wire(c, log);
  // Without an exception object, and here without a connection too, the handler gets an exception
  // made from the text.
  c.DoException(nullptr, "went wrong", nullptr);
  auto conn = std::make_shared<TjxoTCPConnection>();
  // With an exception object the handler gets that object's message, while the text is kept in the
  // connection's MsgException.
  c.DoException(conn, "ignored text", std::make_exception_ptr(std::runtime_error("real reason")));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"error went wrong", "error real reason"}));
  EXPECT_EQ(conn->MsgException, "ignored text");
}

// ---------------------------------------------------------------- client on a socket

// One accepted loopback connection at a time.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system chooses a free one and tests running side by side do not
    // collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    CloseClient();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  bool Accept(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  void Send(const std::string& s) { (void)::send(client_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Returns fewer than n bytes when the peer closes, a read fails or nothing comes for ms; the
  // caller's comparison then shows what was missing.
  std::string Receive(size_t n, int ms = 5000) {
    std::string out;
    while (out.size() < n) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) break;
      char buf[4096];
      // Never reads beyond n, so later bytes stay in the socket for the next call.
      ssize_t r = ::recv(client_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }
  void CloseClient() {
    if (client_ >= 0) ::close(client_);
    // Makes a second call harmless: the destructor also calls this after a test has closed the
    // client itself.
    client_ = -1;
  }

 private:
  int fd_ = -1, client_ = -1;
  uint16_t port_ = 0;
};

// Members are destroyed in reverse order, so the client goes first, while the log and the listener
// that it uses still exist. Events come with neNoSync, on the client's own threads, and tests
// therefore wait on the log before they compare it.
struct ClientFixture {
  Listener server;
  EventLog log;
  TjxoTCPCLient_Base client;
  ClientFixture() {
    client.SetNotifyEvents(neNoSync);
    Wire(client, log);
    client.Host = "127.0.0.1";
    client.Port = server.Port();
  }
  // Waits until the client has read n bytes in all: each send then arrives
  // as a read of its own.
  bool WaitRead(int64_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      // Taken once into a local, because the client may forget its connection between the null
      // check and the use. The byte count runs over the whole connection, so callers pass a
      // running total.
      auto c = client.Connection();
      if (c && c->RecBytes() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST(TCPClient, ConnectsWritesReadsAndSeesThePeerClose) {
  ClientFixture f;
  ASSERT_TRUE(f.client.Connect(10000));
  ASSERT_TRUE(f.server.Accept());
  EXPECT_TRUE(f.client.Active());
  f.client.WriteData(std::string("hello"));
  f.client.WriteData(B(" world"));
  // TCP keeps no borders between writes, so the 5 and 6 bytes are read as one text of 11.
  EXPECT_EQ(f.server.Receive(11), "hello world");
  f.server.Send("back");
  // "connect" and "bin back" must be logged before the close, so that the disconnect is certain to
  // be the third line.
  ASSERT_TRUE(f.log.WaitCount(2, 5000));
  f.server.CloseClient();
  ASSERT_TRUE(f.log.WaitCount(3, 5000));
  // A peer that closes is a disconnect, not an error.
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{"connect", "bin back", "disconnect"}));
  // Checked as soon as the event is logged: the client must already be inactive when it fires.
  EXPECT_FALSE(f.client.Active());
  // The connection is forgotten right after the disconnect event returns.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.client.Connection() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.client.Connection(), nullptr);
  // And it connects again.
  ASSERT_TRUE(f.client.Connect(10000));
  ASSERT_TRUE(f.server.Accept());
  EXPECT_TRUE(f.client.Disconnect(1000));
  EXPECT_EQ(f.log.Lines().back(), "disconnect");
}

TEST(TCPClient, ConnectAndDisconnectResults) {
  ClientFixture f;
  EXPECT_FALSE(f.client.Disconnect(0));  // nothing to switch off
  EXPECT_FALSE(f.client.Connect(0));     // connects, but reports False for a zero time-out
  EXPECT_TRUE(f.client.Active());
  // Also False for a zero time-out, although the client is switched off, as the next line shows.
  // The result tells whether the wait succeeded, not whether the action was taken.
  EXPECT_FALSE(f.client.Disconnect(0));
  EXPECT_FALSE(f.client.Active());

  uint16_t deadPort;
  {
    // Closed at the end of this block, which leaves a port number that nobody listens on, so the
    // connection is refused.
    Listener gone;
    deadPort = gone.Port();
  }
  f.client.Port = deadPort;
  EXPECT_FALSE(f.client.Connect(2000));
  auto lines = f.log.Lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests for a prefix: it gives 0 when the line starts with "error ".
  EXPECT_EQ(lines.back().rfind("error ", 0), 0u) << lines.back();
}

TEST(TCPClient, EndOfFrameModes) {
  struct Case {
    const char* name;
    TtcpEOFScanBuffer mode;
    std::vector<std::string> sends;
    std::vector<std::string> expected;
  };
  // The marker is CR LF and stays part of the message. Scanning all bytes cuts at a marker in the
  // middle: "A\r\nB" gives "A\r\n" at once and B waits for the next marker. The latest-bytes cases
  // end in a marker and come out whole. Without scanning, each read is delivered as it is.
  const Case cases[] = {
      {"all bytes", eofScanAllBytes, {"A\r\nB", "\r\n"}, {"bin A\r\n", "bin B\r\n"}},
      {"all bytes, marker split", eofScanAllBytes, {"xy\r", "\nz\r\n"}, {"bin xy\r\n", "bin z\r\n"}},
      {"latest bytes, message split", eofScanLatestBytes, {"ab", "c\r\n"}, {"bin abc\r\n"}},
      {"latest bytes, marker split", eofScanLatestBytes, {"ab\r", "\n"}, {"bin ab\r\n"}},
      {"none", eofScanNone, {"ab\r", "\n"}, {"bin ab\r", "bin \n"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientFixture f;
    // Sets the mode in the connect event, before the server has sent anything. It also replaces
    // Wire's handler, so the log has no "connect" line and holds messages only.
    f.client.OnConnect = [&k](TjxoTCPConnection* c) {
      c->SetTCPEndOfFrame({0x0D, 0x0A});
      c->SetTCPEndOfFrameScanBuffer(k.mode);
    };
    ASSERT_TRUE(f.client.Connect(10000));
    ASSERT_TRUE(f.server.Accept());
    int64_t sent = 0;
    for (const auto& s : k.sends) {
      f.server.Send(s);
      // A running total, as WaitRead needs it: "A\r\nB" makes 4 and "\r\n" then makes 6. Without
      // the wait TCP could join the two pieces and the split would go untested.
      sent += int64_t(s.size());
      ASSERT_TRUE(f.WaitRead(sent));
    }
    ASSERT_TRUE(f.log.WaitCount(k.expected.size(), 5000));
    EXPECT_EQ(f.log.Lines(), k.expected);
  }
}

TEST(TCPClient, ReadTimeoutForTls13) {
  struct Case {
    int readTimeout;
    TwsTLSVersions version;
    int expected;
  };
  // The default of -1 becomes 100 for TLS 1.3 only; with TLS 1.2 it stays -1, and a value that was
  // set, such as 250, is kept.
  for (const auto& k : {Case{-1, tls1_3, 100}, Case{-1, tls1_2, -1}, Case{250, tls1_3, 250}}) {
    TjxoTCPCLient_Base c;
    c.ReadTimeout = k.readTimeout;
    c.TLSOptions.Version = k.version;
    EXPECT_EQ(c.EffectiveReadTimeout(), k.expected);
  }
}

TEST(TCPClient, CommandsModeConnectsAtOnceAndWritesOnTheReadingThread) {
  ClientFixture f;
  f.client.SetTCPMode(tcpmCommands);
  f.client.AddCommand(tcmActive);
  EXPECT_TRUE(f.client.Active());  // no reading thread yet: connected at once
  ASSERT_TRUE(f.server.Accept());
  // Bytes and commands go through in the order in which they were added, and the tcmNone between
  // them neither reorders nor drops data.
  f.client.AddBytes(B("one,"));
  f.client.AddCommand(tcmNone);
  f.client.AddBytes(B("two"));
  EXPECT_EQ(f.server.Receive(7), "one,two");
  f.client.AddCommand(tcmNotActive);
  ASSERT_TRUE(f.log.WaitCount(2, 5000));
  EXPECT_EQ(f.log.Lines().back(), "disconnect");
  f.client.AddCommand(tcmActive);  // the thread stays for commands
  // This time the thread carries out the command later, so the test waits in Accept and on the log
  // instead of checking Active at once.
  ASSERT_TRUE(f.server.Accept());
  ASSERT_TRUE(f.log.WaitCount(3, 5000));
  EXPECT_EQ(f.log.Lines().back(), "connect");
}

TEST(TCPClient, FailedConnectStartsWatchDogThatStopsAfterItsAttempts) {
  TjxoTCPCLient_Base c;
  c.SetNotifyEvents(neNoSync);
  c.Host = "127.0.0.1";
  {
    // The port is dead for the first connection and for the watchdog's attempt alike, so the
    // watchdog can end only by using up its attempts.
    Listener gone;
    c.Port = gone.Port();
  }
  c.WatchDog.Enabled = true;
  c.WatchDog.Interval = 1;
  c.WatchDog.Attempts = 1;
  EXPECT_FALSE(c.Connect(1000));
  // Checked directly after the failure: Connect must have started the watchdog before it returned.
  EXPECT_TRUE(c.WatchDogRunning());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.WatchDogRunning() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(c.WatchDogRunning());
}

}  // namespace
