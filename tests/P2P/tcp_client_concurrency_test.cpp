// Lifetime and races of the TCP client: freed from its own event, written
// from several threads, switched off while its reading thread delivers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Sync.h"
#include "jxoTCP_Client.h"

namespace {

// A loopback listener that accepts one client.
struct Server {
  // -1 means that there is no socket; the destructor skips a client that was never accepted.
  int fd = -1, client = -1;
  uint16_t port = 0;
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and bind lets the system choose a free one, which getsockname
    // then reads back into port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Server() {
    if (client >= 0) ::close(client);
    ::close(fd);
  }
  bool Accept() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return client >= 0;
  }
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
  // the test process. The tests do send after the client is gone.
  void Send(const std::string& s) { (void)::send(client, s.data(), s.size(), MSG_NOSIGNAL); }
  // Returns how many bytes came before the peer closed, a read failed or 5 s passed in silence.
  // The limit is tested between reads, so surplus bytes can push the result above want and show up
  // in the comparison.
  size_t Drain(size_t want) {
    size_t got = 0;
    char buf[65536];
    while (got < want) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    return got;
  }
};

TEST(TCPClientConcurrency, FreedFromItsOwnBinaryEvent) {
  Server s;
  auto* c = new TjxoTCPCLient_Base();
  c->SetNotifyEvents(neNoSync);
  c->Host = "127.0.0.1";
  c->Port = s.port;
  // Outlives both the test body and the handler, which may still be inside Set.
  auto freed = std::make_shared<jxo::plat::Event>();
  c->OnBinary = [c, freed](TjxoTCPConnection*, jxo::plat::MemoryStream&) {
    // The handler's own captures go with the client: take what is needed first.
    auto done = freed;
    // Runs inside the client's own event call, so from here on neither c nor a capture may be
    // used; only the local done is still valid.
    delete c;
    done->Set();
  };
  ASSERT_TRUE(c->Connect(5000));
  // The listener's backlog completes the connection, which is why Connect can succeed before
  // Accept is called.
  ASSERT_TRUE(s.Accept());
  s.Send("bye");
  ASSERT_TRUE(freed->WaitFor(5000));
  s.Send("more");  // nobody left to read it
}

TEST(TCPClientConcurrency, WritersOnManyThreadsWhileReading) {
  Server s;
  std::atomic<size_t> received{0};  // outlives the client's handler
  TjxoTCPCLient_Base c;
  c.SetNotifyEvents(neNoSync);
  c.Host = "127.0.0.1";
  c.Port = s.port;
  // TCP may deliver the 5000 bytes in several reads, so sizes are summed and events are not
  // counted.
  c.OnBinary = [&](TjxoTCPConnection*, jxo::plat::MemoryStream& d) { received += size_t(d.Size()); };
  ASSERT_TRUE(c.Connect(5000));
  ASSERT_TRUE(s.Accept());
  // 4 threads x 200 writes x 100 bytes make the 80000 bytes that Drain must count.
  constexpr int kThreads = 4, kWrites = 200;
  const TBytes chunk(100, 'x');
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i)
    writers.emplace_back([&] {
      for (int j = 0; j < kWrites; ++j) c.WriteData(chunk);
    });
  std::thread echo([&] { s.Send(std::string(5000, 'y')); });
  // Drained before the joins: a writer blocked on a full socket buffer could not finish otherwise.
  EXPECT_EQ(s.Drain(kThreads * kWrites * chunk.size()), kThreads * kWrites * chunk.size());
  for (auto& w : writers) w.join();
  echo.join();
  // Joining echo proves only that the bytes were sent; the client may still be delivering them,
  // hence the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.load() < 5000 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(received.load(), 5000u);
}

TEST(TCPClientConcurrency, SwitchedOffWhileTheReadingThreadDelivers) {
  // The race falls differently from run to run, so it is tried five times with a new server and
  // client.
  for (int round = 0; round < 5; ++round) {
    Server s;
    std::atomic<int> disconnects{0};  // outlive the client's handlers
    jxo::plat::Event reading;
    TjxoTCPCLient_Base c;
    c.SetNotifyEvents(neNoSync);
    c.Host = "127.0.0.1";
    c.Port = s.port;
    c.OnBinary = [&](TjxoTCPConnection*, jxo::plat::MemoryStream&) { reading.Set(); };
    c.OnDisconnect = [&](TjxoTCPConnection*) { ++disconnects; };
    ASSERT_TRUE(c.Connect(5000));
    ASSERT_TRUE(s.Accept());
    std::atomic<bool> stop{false};
    // Keeps data arriving, so that Disconnect meets a reading thread that is busy delivering.
    std::thread feeder([&] {
      while (!stop) {
        s.Send("data");
        std::this_thread::yield();
      }
    });
    // At least one delivery has begun before the client is switched off.
    ASSERT_TRUE(reading.WaitFor(5000));
    EXPECT_TRUE(c.Disconnect(5000));
    stop = true;
    feeder.join();
    // Checked without a further wait: the one disconnect event must have fired by the time
    // Disconnect returned.
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_FALSE(c.Active());
  }
}

}  // namespace
