#pragma once
// The SignalServer program as a child process on a free loopback port, and the
// python3-websockets driver of signalling peers that talks to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

namespace sigtest {

inline std::string Binary() { return std::string(JXO_BINARY_DIR) + "/SignalServer"; }
inline bool HaveBinary() { return access(Binary().c_str(), X_OK) == 0; }

inline bool HavePythonWebsockets() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

struct Server {
  jxo::test::ChildProcess proc;
  int port = 0;
  // Starts the program with --port and aExtra, in aDir when given; True once it printed "#started".
  bool Start(const std::vector<std::string>& aExtra = {}, const std::string& aDir = {}) {
    port = jxo::test::FreeTcpPort();
    std::vector<std::string> args;
    if (!aDir.empty()) args = {"/usr/bin/env", "-C", aDir};
    args.push_back(Binary());
    args.push_back("--port");
    args.push_back(std::to_string(port));
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    proc.Start(args);
    return proc.WaitForOutput("#started\n", 15000);
  }
  // Sends aSignal to the program (our own child, found by its unique port); False when not found.
  bool Signal(int aSignal) {
    const std::string mark = "--port" + std::string(1, '\0') + std::to_string(port) + std::string(1, '\0');
    for (const auto& e : std::filesystem::directory_iterator("/proc")) try {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      std::ifstream cmd(e.path() / "cmdline");
      const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      if (args.find(Binary()) == std::string::npos || args.find(mark) == std::string::npos) continue;
      if (ppid == getpid()) return ::kill(std::stol(name), aSignal) == 0;  // only our own child
    } catch (const std::exception&) {
      // a process that ended while we read it
    }
    return false;
  }
  std::string Url(const char* aScheme = "ws") const { return std::string(aScheme) + "://127.0.0.1:" + std::to_string(port); }
};

// Named peers in one python process (tests/data/protocols/signalling_driver.py).
class Driver {
 public:
  void Start(const std::string& aBaseUrl, const std::string& aCAFile = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/signalling_driver.py",
                                      aBaseUrl};
    if (!aCAFile.empty()) args.push_back(aCAFile);
    FProc.Start(args);
  }
  ~Driver() {
    FProc.CloseStdin();
    FProc.Wait(5000);
    FProc.Stop();
  }
  void Cmd(const std::string& aLine) { FProc.WriteStdin(aLine + "\n"); }
  // Waits until the server has handled everything sent so far and the peers printed what they got.
  bool Sync() {
    const std::string n = std::to_string(++FSyncs);
    Cmd("SYNC " + n);
    return FProc.WaitForOutput("SYNCED " + n + "\n", 20000);
  }
  bool WaitFor(const std::string& aText, int aTimeoutMs = 20000) { return FProc.WaitForOutput(aText, aTimeoutMs); }
  // True once the peer's history equals aWant; false at the deadline. The
  // server writes to each peer from a thread of its own, so a message can
  // reach its peer a little after a later one reached another peer.
  bool WaitReceived(const std::string& aName, const std::vector<std::string>& aWant, int aTimeoutMs = 10000) {
    for (int waited = 0;; waited += 20) {
      if (Received(aName) == aWant) return true;
      if (waited >= aTimeoutMs) return false;
      FProc.WaitForOutput("\x01", 20);  // wakes on the deadline only: a bounded pause between looks
    }
  }
  // What the peer received: "cmd[ data]" per message, "closed <code>" at its end, "BAD <text>" for a malformed one.
  std::vector<std::string> Received(const std::string& aName) {
    std::vector<std::string> out;
    std::istringstream in(FProc.Output());
    std::string line;
    const std::string recv = "RECV " + aName + " ", closed = "CLOSED " + aName + " ", bad = "BAD " + aName + " ";
    while (std::getline(in, line)) {
      if (line.rfind(recv, 0) == 0) out.push_back(line.substr(recv.size()));
      if (line.rfind(closed, 0) == 0) out.push_back("closed " + line.substr(closed.size()));
      if (line.rfind(bad, 0) == 0) out.push_back("BAD " + line.substr(bad.size()));
    }
    return out;
  }
  std::string Output() { return FProc.Output(); }

 private:
  jxo::test::ChildProcess FProc;
  int FSyncs = 0;
};

}  // namespace sigtest
