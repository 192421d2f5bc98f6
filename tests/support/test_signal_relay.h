#pragma once
// The signalling server for in-process peer tests: the WebSocket server with
// the signalling relay on a free loopback port, in program mode (its steps run
// on the main thread, so a test pumps while it waits).
// Only named here: its unit includes the WebSocket side of the library.
#include <memory>

namespace jxo::test {

class SignalRelay {
 public:
  SignalRelay();
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace jxo::test
