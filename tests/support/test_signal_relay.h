#pragma once
// A stand-in signalling server for in-process peer tests: a small loopback
// endpoint (accept, upgrade with the request path as channel, read loop) in
// front of the real connection engine and the signalling relay, in program
// mode (its steps run on the main thread, so a test pumps while it waits).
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
