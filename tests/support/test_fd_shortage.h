// A process out of file descriptors with one client waiting in a server's
// accept queue: the limit is set just above what is open and every number left
// is taken, so the server's next accept fails with "Too many open files".
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_Net.h"
#include "jxoPlatform_NetServer.h"

namespace jxo::test {

class DescriptorShortage {
 public:
  // Client() is -1 when the shortage could not be set up.
  explicit DescriptorShortage(int aPort) {
    if (::getrlimit(RLIMIT_NOFILE, &normal_) != 0) return;
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    // The client's socket and the fillers take every number left.
    rlimit low = normal_;
    low.rlim_cur = rlim_t(highest + 2);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    jxo::plat::NetAddress a;
    if (!jxo::plat::NetAddress::FromIP("127.0.0.1", aPort, a)) return;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return;
    fds_.push_back(client);
    for (int fd; (fd = ::dup(client)) >= 0;) fds_.push_back(fd);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a.storage), a.length) == 0) client_ = client;  // in the backlog
  }
  ~DescriptorShortage() {
    for (int fd : fds_) ::close(fd);
    Lift();
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  int Client() const { return client_; }
  // Gives the process its descriptors back; the fillers stay open until the end.
  void Lift() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &normal_);
    lowered_ = false;
  }

 private:
  rlimit normal_{};
  bool lowered_ = false;
  int client_ = -1;
  std::vector<int> fds_;
};

// What a server's listener reports (OnListenException), one line each.
class ListenReports {
 public:
  void Wire(jxo::plat::TcpServer& aServer) {
    aServer.OnListenException = [this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::lock_guard g(m_);
        lines_.push_back(x.what());
        cv_.notify_all();
      }
    };
  }
  // True once at least aCount reports came within aMs.
  bool WaitFor(size_t aCount, int aMs) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(aMs), [&] { return lines_.size() >= aCount; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A server out of descriptors reports the failing accepts once, waits rather
// than spins, and serves the waiting client (an echo) once descriptors are free.
inline void ExpectShortageWaitedOut(int aPort, ListenReports& aReports) {
  DescriptorShortage shortage(aPort);
  const int client = shortage.Client();
  ASSERT_GE(client, 0);
  ASSERT_TRUE(aReports.WaitFor(1, 10000));
  EXPECT_NE(aReports.Lines()[0].find("Too many open files"), std::string::npos) << aReports.Lines()[0];
  EXPECT_FALSE(aReports.WaitFor(2, 1000)) << "one report per run of failures";
  shortage.Lift();
  ASSERT_EQ(::send(client, "hi", 2, MSG_NOSIGNAL), 2);
  char back[2] = {0, 0};
  ASSERT_TRUE(jxo::plat::PollSocket(client, POLLIN, 10000));
  EXPECT_EQ(::recv(client, back, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(back, 2), "hi");
  EXPECT_EQ(aReports.Lines().size(), 1u);
}

}  // namespace jxo::test
