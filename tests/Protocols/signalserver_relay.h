#pragma once
// The library's WebSocket server with the signalling relay on a free loopback
// port, for the tests and benchmarks that drive the relay over real sockets.
// In the program's mode (neAsynchronous) the relay's steps run on the main
// thread, so whoever waits for them runs the main queue meanwhile.
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"

namespace sigtest {

struct RelayServer {
  explicit RelayServer(TwsNotifyEvent aMode = neAsynchronous) {
    server.SetNotifyEvents(aMode);
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    server.RegisterProtocol(&relay);
  }
  ~RelayServer() {
    if (server.Active()) server.SetActive(false);
    server.UnRegisterProtocol(&relay);
  }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  // Listens (set the relay's bounds before); returns the port.
  int Start() {
    server.SetActive(true);
    return server.BoundPort();
  }

  TjxoWSPServer_RTCPeerConnection relay;  // outlives the server that routes to it
  TjxoWebSocketServer server;
};

}  // namespace sigtest
