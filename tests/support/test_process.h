#pragma once
// A third-party peer run as a child process for interop tests: argument
// vector (no shell), stdin pipe, stdout+stderr collected by a thread. The
// destructor ends and reaps it, also when a test fails.
//
// Children die with the test: each runs in its own process group (stopping
// it ends what it started too) and gets SIGKILL when the thread that started
// it ends, so a crashed test leaves no peer behind. Start a child from the
// test's own thread (or one that outlives the child).
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jxo::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Raises std::runtime_error when the program cannot be started.
  void Start(const std::vector<std::string>& args);
  // True once text appeared in the output within timeoutMs.
  bool WaitForOutput(const std::string& text, int64_t timeoutMs);
  std::string Output();
  void WriteStdin(std::string_view data);
  void CloseStdin();
  // Exit code, or -1 when it did not end within timeoutMs.
  int Wait(int64_t timeoutMs);
  // SIGTERM, then SIGKILL after a grace time; reaps. Start may follow again.
  void Stop();
  // The running child's process id; -1 when none was started.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  int status_ = -1;
  bool reaped_ = false;
};

// For a child that a test forks itself, between fork and exec (only
// async-signal-safe calls): what ChildProcess does for its children.
void BecomeTestChild(pid_t aParent);

// Runs a program (argument vector, no shell) to its end; its exit code, or -1
// when it could not start, died of a signal or was killed at the deadline.
// aOutput gets what it wrote to stdout and stderr.
int RunProgram(const std::vector<std::string>& args, std::string* aOutput = nullptr, int64_t aTimeoutMs = 60000);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort();

// A listening TCP socket on 127.0.0.1 (or ::1) on a port the system picks;
// returns the descriptor and sets aPort. Raises std::runtime_error on failure.
int ListenLoopback(bool aIPv6, int aBacklog, uint16_t& aPort);
// Connects a new socket to 127.0.0.1 (or ::1) at aPort; raises on failure.
int ConnectLoopback(bool aIPv6, uint16_t aPort);

}  // namespace jxo::test
