#pragma once
// Proxies as peers, each on a free loopback port with a configuration of its
// own in a temporary folder (removed again): tinyproxy for HTTP CONNECT
// (Basic authentication when a user is given) and danted for SOCKS 4 and 5.
// With a user, danted asks SOCKS5 clients for that user name and password;
// the account lives in a passwd/shadow pair that only danted sees (a mount
// namespace of its own), so the machine's accounts are never touched.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_process.h"

namespace jxo::test {

class TinyProxy {
 public:
  explicit TinyProxy(const std::string& aUser = {}, const std::string& aPassword = {});
  ~TinyProxy();
  bool Ready() const { return FReady; }
  uint16_t Port() const { return FPort; }
  std::string Output() { return FProc.Output(); }

 private:
  std::filesystem::path FDir;
  uint16_t FPort = 0;
  bool FReady = false;
  ChildProcess FProc;
};

class Danted {
 public:
  explicit Danted(const std::string& aUser = {}, const std::string& aPassword = {});
  ~Danted();
  // Empty when it runs; else why not (then the test skips).
  const std::string& Unavailable() const { return FUnavailable; }
  uint16_t Port() const { return FPort; }
  std::string Output() { return FProc.Output(); }

 private:
  std::filesystem::path FDir;
  uint16_t FPort = 0;
  std::string FUnavailable;
  ChildProcess FProc;
};

// A new folder under the system's temporary folder.
std::filesystem::path MakeTempDir(const std::string& aPrefix);

}  // namespace jxo::test
