#pragma once
// A loopback coturn for interop tests: listening port and relay ports chosen
// at run time, long-term credentials, loopback peers allowed. Start waits for
// its answer to a Binding request; the destructor stops it and removes its files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_process.h"

namespace jxo::test {

class Coturn {
 public:
  Coturn() = default;
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // False when it gave no answer within timeoutMs. aExtra goes on its command line.
  bool Start(const std::string& aUser = "u", const std::string& aPassword = "p", int timeoutMs = 10000,
             const std::vector<std::string>& aExtra = {});
  uint16_t Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  ChildProcess process_;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeUdpPort();

}  // namespace jxo::test
