// The signalling server of the in-process peer-session tests (no tests here:
// the file joins the interop suite so that it links with the server): the
// library's WebSocket server with the signalling relay, in program mode (its
// steps run on the main thread, so a test pumps while it waits).
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"
#include "test_signal_relay.h"

namespace jxo::test {

struct SignalRelay::Impl {
  TjxoWebSocketServer server;
  TjxoWSPServer_RTCPeerConnection relay;

  Impl() {
    server.SetNotifyEvents(neAsynchronous);  // as in the signalling server program
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    server.RegisterProtocol(&relay);
    server.SetActive(true);
  }
  ~Impl() {
    server.SetActive(false);
    server.UnRegisterProtocol(&relay);
  }
};

SignalRelay::SignalRelay() : FImpl(std::make_unique<Impl>()) {}
SignalRelay::~SignalRelay() = default;
int SignalRelay::Port() const { return FImpl->server.BoundPort(); }

}  // namespace jxo::test
