/*
 * Runs a child program over two pipes. Start forks it and leaves a thread appending its output to
 * output_; WaitForOutput, Output and Wait look at that text or at eof_ under m_, and each chunk
 * read or the end of the stream wakes the waiters through cv_. Stop ends the child, joins the
 * thread and resets the object for another Start. RunProgram wraps one such run from start to exit
 * code. The remaining functions hand out loopback ports and sockets for test peers.
 */
#include "test_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace jxo::test {

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::Start(const std::vector<std::string>& args) {
  // Close-on-exec keeps these pipe ends out of other programs the test starts; a stray copy of a
  // write end would hold back the end of file that the reader waits for. The dup2 copies in the
  // child do not carry the flag, so its descriptors 0, 1 and 2 survive the exec.
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Taken before the fork, because the child compares it with getppid() to notice that its parent
  // is already gone.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    BecomeTestChild(parent);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(outPipe[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so that Stop finds the group whichever runs first
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // The read blocks without holding m_, so waiters can inspect the output meanwhile; the lock
      // is taken only to store the result.
      ssize_t n = ::read(out_, buf, sizeof buf);
      std::lock_guard g(m_);
      // A read error counts as the end of the output too, so nobody keeps waiting for text that
      // cannot come.
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      output_.append(buf, size_t(n));
      cv_.notify_all();
    }
  });
}

bool ChildProcess::WaitForOutput(const std::string& text, int64_t timeoutMs) {
  std::unique_lock g(m_);
  // The end of the output also ends the wait, so a child that exits early gives false at once, not
  // at the deadline. The second search tells that case from a match.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return output_.find(text) != std::string::npos || eof_; }) &&
         output_.find(text) != std::string::npos;
}

std::string ChildProcess::Output() {
  std::lock_guard g(m_);
  return output_;
}

void ChildProcess::WriteStdin(std::string_view data) {
  if (in_ < 0) return;
  ::signal(SIGPIPE, SIG_IGN);
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n <= 0) return;
    // A pipe may take only part of the data, so the loop goes on with the rest; a failed write
    // drops what is left.
    data.remove_prefix(size_t(n));
  }
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// The result -1 has several meanings: nothing started, still running at the deadline, or ended by
// a signal. Only reaped_ tells the last one apart.
int ChildProcess::Wait(int64_t timeoutMs) {
  if (pid_ <= 0) return -1;
  // A child can be reaped only once, so later calls answer from the stored status.
  if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      ::kill(-pid_, SIGKILL);  // what it left running goes with it (the group's id is not reused before)
      // What the child wrote last may still sit in the pipe: let the reader take
      // it (bounded, as a descendant may hold the pipe open).
      std::unique_lock g(m_);
      cv_.wait_for(g, std::chrono::seconds(2), [&] { return eof_; });
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    // Child exit has no descriptor to wait on here; the output pipe closing is the
    // usual sign, so wait on that first.
    std::unique_lock g(m_);
    cv_.wait_for(g, std::chrono::milliseconds(10), [&] { return eof_; });
  }
}

void ChildProcess::Stop() {
  if (pid_ > 0) {
    // The whole group: what the child started goes with it.
    if (!reaped_) ::kill(-pid_, SIGTERM);
    // A child that SIGTERM ended also makes Wait return -1, so reaped_ is checked again: SIGKILL
    // and the blocking waitpid are only for one still running after two seconds.
    if (!reaped_ && Wait(2000) == -1 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
    }
  }
  CloseStdin();
  // The reader uses out_ until it sees the end of the output, so it is joined before that
  // descriptor is closed.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  // Ready for another Start.
  pid_ = -1;
  reaped_ = false;
  status_ = -1;
  std::lock_guard g(m_);
  output_.clear();
  eof_ = false;
}

void BecomeTestChild(pid_t aParent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above took effect.
  if (::getppid() != aParent) ::_exit(126);
}

int RunProgram(const std::vector<std::string>& args, std::string* aOutput, int64_t aTimeoutMs) {
  ChildProcess p;
  try {
    p.Start(args);
  } catch (const std::exception&) {
    return -1;
  }
  // A program that reads its stdin gets end of file instead of waiting for input.
  p.CloseStdin();
  const int code = p.Wait(aTimeoutMs);
  if (aOutput) *aOutput = p.Output();
  // When the deadline passed, the program is still running here; the destructor of p stops it.
  return code;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The port is
// free again once the socket closes, so another process can take it first; callers that start a
// server on it should be ready to retry.
uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {
// Fills ss for the chosen family and returns the length that bind and connect expect for it; port
// 0 leaves the choice to the system.
socklen_t LoopbackAddress(bool aIPv6, uint16_t aPort, sockaddr_storage& ss) {
  ss = {};
  if (aIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(aPort);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(aPort);
  return sizeof(sockaddr_in);
}
}  // namespace

int ListenLoopback(bool aIPv6, int aBacklog, uint16_t& aPort) {
  sockaddr_storage ss;
  socklen_t len = LoopbackAddress(aIPv6, 0, ss);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, aBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // The condition stops at the first failing call, so fd is valid here unless socket() itself
    // failed.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("listen");
  }
  aPort = aIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int ConnectLoopback(bool aIPv6, uint16_t aPort) {
  sockaddr_storage ss;
  const socklen_t len = LoopbackAddress(aIPv6, aPort, ss);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

}  // namespace jxo::test
