// The signalling server of the in-process peer-session tests (no tests here:
// the file joins the interop suite so that it links with the server): the
// library's WebSocket server with the signalling relay, in program mode (its
// steps run on the main thread, so a test pumps while it waits).
#include "../Protocols/signalserver_relay.h"
#include "test_signal_relay.h"

namespace jxo::test {

struct SignalRelay::Impl {
  sigtest::RelayServer r;  // in program mode, as in the signalling server program
  int port = r.Start();
};

SignalRelay::SignalRelay() : FImpl(std::make_unique<Impl>()) {}
SignalRelay::~SignalRelay() = default;
int SignalRelay::Port() const { return FImpl->port; }

}  // namespace jxo::test
