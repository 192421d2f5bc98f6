// The completion port with several waiting threads: every socket's bytes
// arrive once and in order while reads are posted again from the waiters and
// packets are posted from other threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Completion.h"

using namespace jxo::plat;

TEST(CompletionPortConcurrency, SeveralWaitersShareTheSockets) {
  constexpr int kSockets = 16, kMessages = 200, kWaiters = 4, kPosted = 500;
  CompletionPort port(kWaiters);
  struct Sock : Overlapped {
    int fd[2];
    std::string got;  // only the thread that got the read's completion touches it
    uint8_t room[7];
  };
  std::vector<Sock> socks(kSockets);
  for (size_t i = 0; i < socks.size(); ++i) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, socks[i].fd), 0);
    socks[i].Buffer = socks[i].room;
    socks[i].Length = sizeof socks[i].room;
    port.Associate(socks[i].fd[0], i);
    port.PostRecv(socks[i].fd[0], &socks[i]);
  }
  std::atomic<int> closed{0}, posted{0};
  // Once every socket closed and every packet came.
  auto done = [&] {
    if (closed.load() == kSockets && posted.load() == kPosted) port.Close();
  };
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w)
    waiters.emplace_back([&] {
      for (;;) {
        Completion c;
        const CompletionStatus st = port.GetQueued(c, 20000);
        if (st != CompletionStatus::Ok) return;
        if (c.Key == UINTPTR_MAX) {
          ++posted;
          done();
          continue;
        }
        Sock& s = socks[c.Key];
        if (c.Bytes == 0) {
          ++closed;
          done();
          continue;
        }
        s.got.append(reinterpret_cast<const char*>(c.Ov->Data), c.Bytes);
        port.PostRecv(s.fd[0], &s);  // the next read of this socket can only start now
      }
    });
  Overlapped none;  // the port reads it as each packet comes back, so it outlives the waiters
  std::thread poster([&] {
    for (int i = 0; i < kPosted; ++i) port.Post(UINTPTR_MAX, 0, &none);
  });
  std::vector<std::string> sent(kSockets);
  for (int m = 0; m < kMessages; ++m)
    for (int i = 0; i < kSockets; ++i) {
      const std::string msg = "<" + std::to_string(i) + ":" + std::to_string(m) + ">";
      sent[size_t(i)] += msg;
      ASSERT_EQ(::send(socks[size_t(i)].fd[1], msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
    }
  for (auto& s : socks) ::shutdown(s.fd[1], SHUT_WR);
  poster.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed.load(), kSockets);
  EXPECT_EQ(posted.load(), kPosted);
  for (int i = 0; i < kSockets; ++i) EXPECT_EQ(socks[size_t(i)].got, sent[size_t(i)]) << i;
  for (auto& s : socks)
    for (int f : s.fd) ::close(f);
}
