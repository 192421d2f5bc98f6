// The stand-in signalling server of the peer-session tests (no tests here:
// the file joins the interop suite so that it links with the relay).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../WebSocket/components_test_util.h"
#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "test_signal_relay.h"

namespace jxo::test {

struct SignalRelay::Impl {
  comptest::TestServer server;
  TjxoWSPServer_RTCPeerConnection relay;
  int listen = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex threadsLock;
  std::vector<std::thread> threads;

  Impl() {
    server.SetNotifyEvents(neAsynchronous);  // as in the signalling server program
    server.Optimizations().ConnectionsFree.Enabled = false;
    server.RegisterProtocol(&relay);
    listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen, 16) != 0 ||
        getsockname(listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      while (!stop) {
        pollfd p{listen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listen, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard g(threadsLock);
        threads.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }

  ~Impl() {
    stop = true;
    acceptor.join();
    for (auto& t : threads) t.join();
    close(listen);
    server.UnRegisterProtocol(&relay);
  }

  void Serve(int fd) {
    auto io = std::make_shared<jxo::plat::IoHandler>();
    io->AttachSocket(fd);
    io->ReadTimeoutMs = 5000;
    try {
      std::string path, key, offered;
      std::istringstream first(io->ReadLn());
      std::string method;
      first >> method >> path;
      for (;;) {
        const std::string line = io->ReadLn();
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        const std::string name = line.substr(0, colon);
        if (strcasecmp(name.c_str(), "Sec-WebSocket-Key") == 0) key = value;
        if (strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0) offered = value;
      }
      const std::string chosen =
          offered.find("rtcpeerconnection.talvoro") != std::string::npos ? "rtcpeerconnection.talvoro" : "";
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      reply += "Sec-WebSocket-Accept: " + TjxoWSHandshake::GetWSAcceptKey(key) + "\r\n";
      if (!chosen.empty()) reply += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
      io->Write(reply + "\r\n");

      auto ws = std::make_shared<TjxoWSConnection_Indy>();
      ws->SetTransport(trpRFC6455);
      ws->Enabled = true;
      ws->RaiseDisconnectExceptions = false;
      ws->Protocol = chosen;
      ws->URL = path;
      ws->SetTCPConnection(io);
      TjxoWSComponent_Server* s = &server;
      ws->OnMessage = [s](TjxoWSConnection* c, const std::string& t) {
        c->MsgReceived = t;
        s->DoEventMessage(jxoConnectionRef(c));
      };
      const TjxoWSConnectionPtr conn = ws;
      server.DoEventConnect(conn);
      try {
        while (!stop && !ws->Disconnected() && ws->Active()) {
          if (ws->GetInputBufferSize() > 0 || ws->WaitForData(50)) ws->ReadData(true);
        }
      } catch (...) {
      }
      server.DoEventDisconnect(conn);
    } catch (...) {
      io->Disconnect(false);
    }
  }
};

SignalRelay::SignalRelay() : FImpl(std::make_unique<Impl>()) {}
SignalRelay::~SignalRelay() = default;
int SignalRelay::Port() const { return FImpl->port; }

}  // namespace jxo::test
