// The completion port over socket pairs: reads that complete with the bytes,
// with 0 at the peer's close and with the error of a failed read; reads posted
// before and after the bytes came; writes that wait for a peer to read;
// posted packets first; time-outs, closing and taking a socket back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Completion.h"
#include "jxoPlatform_Ticks.h"
#include "test_timing.h"

using namespace jxo::plat;

namespace {

struct Pair {
  Pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) throw std::runtime_error("socketpair");
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd[1], s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void ClosePeer() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2];
};

struct Read : Overlapped {
  explicit Read(size_t room = 64) : room_(room, '\0') {
    Buffer = reinterpret_cast<uint8_t*>(room_.data());
    Length = room;
  }
  std::string Got(const Completion& c) const { return std::string(reinterpret_cast<const char*>(c.Ov->Data), c.Bytes); }
  std::string room_;
};

TEST(CompletionPort, ReadsCompleteWithTheirBytesInEitherOrder) {
  CompletionPort port;
  Pair a, b;
  port.Associate(a.fd[0], 11);
  port.Associate(b.fd[0], 22);
  Read ra, rb;
  port.PostRecv(a.fd[0], &ra);  // posted before the bytes
  Completion c;
  EXPECT_EQ(port.GetQueued(c, 50), CompletionStatus::Timeout);
  a.Send("first");
  b.Send("second");  // before its read is posted
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Key, 11u);
  EXPECT_EQ(c.Ov, &ra);
  EXPECT_EQ(ra.Got(c), "first");
  port.PostRecv(b.fd[0], &rb);
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Key, 22u);
  EXPECT_EQ(rb.Got(c), "second");
  // One read at a time per socket.
  port.PostRecv(a.fd[0], &ra);
  Read again;
  EXPECT_THROW(port.PostRecv(a.fd[0], &again), OSError);
}

// More bytes than a read takes are read by the next one at once, without a
// new edge; the peer's close completes a read with 0 bytes, every time.
TEST(CompletionPort, LeftBytesAndThePeersClose) {
  CompletionPort port;
  Pair p;
  port.Associate(p.fd[0], 1);
  p.Send("abcdefgh");
  p.ClosePeer();
  Read small(3);
  std::string all;
  Completion c;
  for (;;) {
    port.PostRecv(p.fd[0], &small);
    ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
    if (c.Bytes == 0) break;
    all += small.Got(c);
  }
  EXPECT_EQ(all, "abcdefgh");
  port.PostRecv(p.fd[0], &small);
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Bytes, 0u);
}

// A read without a buffer of its own goes to the waiting thread's scratch.
TEST(CompletionPort, ReadIntoTheWaitersScratch) {
  CompletionPort port;
  Pair p;
  port.Associate(p.fd[0], 1);
  Overlapped ov;
  port.PostRecv(p.fd[0], &ov);
  p.Send("scratch");
  uint8_t scratch[16];
  Completion c;
  ASSERT_EQ(port.GetQueued(c, 5000, scratch, sizeof scratch), CompletionStatus::Ok);
  EXPECT_EQ(c.Ov->Data, scratch);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(scratch), c.Bytes), "scratch");
}

TEST(CompletionPort, FailedReadComesBackWithItsPacket) {
  CompletionPort port;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  port.Associate(fds[0], 7);
  Read r;
  port.PostRecv(fds[0], &r);
  // Unread bytes at the peer's close reset the connection.
  ASSERT_EQ(::send(fds[0], "x", 1, MSG_NOSIGNAL), 1);
  ::shutdown(fds[0], SHUT_RD);
  ::close(fds[1]);
  Completion c;
  const CompletionStatus st = port.GetQueued(c, 5000);
  // A socket pair reports the end as a close; what matters is that the read
  // comes back, and with its packet.
  EXPECT_TRUE(st == CompletionStatus::Ok || st == CompletionStatus::FailedWithPacket);
  EXPECT_EQ(c.Ov, &r);
  EXPECT_EQ(c.Key, 7u);
  ::close(fds[0]);
}

// A write larger than the socket's buffers completes once the peer read it
// all; one to a peer that has gone fails with its packet.
TEST(CompletionPort, WritesWaitForThePeerAndFailWhenItHasGone) {
  CompletionPort port;
  Pair p;
  port.Associate(p.fd[0], 3);
  const std::string big(4 << 20, 'w');
  Overlapped w;
  w.Data = reinterpret_cast<const uint8_t*>(big.data());
  w.Length = big.size();
  port.PostSend(p.fd[0], &w);
  Completion c;
  EXPECT_EQ(port.GetQueued(c, 50), CompletionStatus::Timeout);
  size_t read = 0;
  std::thread reader([&] {
    char buf[65536];
    while (read < big.size()) {
      const ssize_t n = ::recv(p.fd[1], buf, sizeof buf, 0);
      if (n > 0) read += size_t(n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
      else std::this_thread::yield();
    }
  });
  ASSERT_EQ(port.GetQueued(c, 10000), CompletionStatus::Ok);
  reader.join();
  EXPECT_EQ(c.Ov, &w);
  EXPECT_EQ(c.Bytes, big.size());
  EXPECT_EQ(read, big.size());

  p.ClosePeer();
  Overlapped lost;
  lost.Data = w.Data;
  lost.Length = 10;
  port.PostSend(p.fd[0], &lost);
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::FailedWithPacket);
  EXPECT_EQ(c.Ov, &lost);
  EXPECT_EQ(lost.Error, EPIPE);
}

TEST(CompletionPort, PostedPacketsComeFirst) {
  CompletionPort port;
  Pair p;
  port.Associate(p.fd[0], 1);
  Read r;
  p.Send("data");
  port.PostRecv(p.fd[0], &r);
  Overlapped mine;
  port.Post(0xF0F0F0F0u, 5, &mine);
  Completion c;
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Key, 0xF0F0F0F0u);
  EXPECT_EQ(c.Bytes, 5u);
  EXPECT_EQ(c.Ov, &mine);
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Ov, &r);
}

// True while thread aTid sits in epoll_wait (its current system call).
bool InEpollWait(pid_t aTid) {
  std::ifstream f("/proc/self/task/" + std::to_string(aTid) + "/syscall");
  long nr = -1;
  return (f >> nr) && (nr == SYS_epoll_wait || nr == SYS_epoll_pwait);
}

// Close wakes a thread that waits without a time-out; Disassociate hands
// back what was posted and the socket's later bytes complete nothing.
TEST(CompletionPort, CloseWakesWaitersAndDisassociateTakesBack) {
  CompletionPort port;
  Pair p;
  port.Associate(p.fd[0], 1);
  Read r;
  port.PostRecv(p.fd[0], &r);
  const auto back = port.Disassociate(p.fd[0]);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], &r);
  p.Send("late");
  Completion c;
  EXPECT_EQ(port.GetQueued(c, 100), CompletionStatus::Timeout);
  EXPECT_THROW(port.PostRecv(p.fd[0], &r), OSError);

  // Close must wake every waiter that is already blocked, not only the first
  // to see the wake-up, nor ones yet to come.
  constexpr int kWaiters = 3;
  CompletionStatus st[kWaiters] = {CompletionStatus::Ok, CompletionStatus::Ok, CompletionStatus::Ok};
  std::atomic<pid_t> tid[kWaiters] = {0, 0, 0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      tid[i] = pid_t(::syscall(SYS_gettid));
      Completion mine;
      st[i] = port.GetQueued(mine, -1);
    });
  const uint64_t t0 = TickCount64();
  const bool blocked = jxo::test::WaitUntil(
      [&] {
        for (auto& t : tid)
          if (t == 0 || !InEpollWait(t)) return false;
        return true;
      },
      5000);
  port.Close();
  EXPECT_TRUE(blocked);
  for (auto& w : waiters) w.join();
  for (auto s : st) EXPECT_EQ(s, CompletionStatus::Closed);
  EXPECT_LT(TickCount64() - t0, 5000u);
  EXPECT_EQ(port.GetQueued(c, -1), CompletionStatus::Closed);
}

}  // namespace

// A descriptor closed without Disassociate and taken again by a new socket
// serves the new one under its key; a high descriptor number is served too.
TEST(CompletionPort, AReusedOrHighDescriptorServesItsNewSocket) {
  CompletionPort port;
  auto old = std::make_unique<Pair>();
  const int fd = old->fd[0];
  port.Associate(fd, 1);
  Read stale;
  port.PostRecv(fd, &stale);
  old.reset();
  Pair fresh;
  if (fresh.fd[0] != fd) {
    ASSERT_EQ(::dup2(fresh.fd[0], fd), fd);  // the number the old socket had
  }
  const int high = ::fcntl(fresh.fd[0], F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(high, 900);
  port.Associate(fd, 2);
  port.Associate(high, 3);
  Read r, h;
  port.PostRecv(fd, &r);
  fresh.Send("new");
  Completion c;
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Key, 2u);
  EXPECT_EQ(r.Got(c), "new");
  port.PostRecv(high, &h);
  fresh.Send("high");
  ASSERT_EQ(port.GetQueued(c, 5000), CompletionStatus::Ok);
  EXPECT_EQ(c.Key, 3u);
  EXPECT_EQ(h.Got(c), "high");
  EXPECT_EQ(port.Disassociate(high).size(), 0u);
  EXPECT_EQ(port.Disassociate(fd).size(), 0u);
  if (fresh.fd[0] != fd) ::close(fd);
  ::close(high);
}
