// The signalling relay against python3-websockets peers over loopback: a small
// test-only endpoint (accept, upgrade with the request path as channel, read
// loop) in front of the real connection engine, the server component's
// routing in program mode (main-thread delivery) and the relay itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../WebSocket/components_test_util.h"
#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "test_process.h"

namespace {

class RelayEndpoint {
 public:
  explicit RelayEndpoint(TjxoWSComponent_Server& aServer) : FServer(aServer) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 16) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    FPort = ntohs(a.sin_port);
    FAcceptor = std::thread([this] {
      while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(FListen, nullptr, nullptr);
        if (fd >= 0) FThreads.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~RelayEndpoint() {
    FStop = true;
    FAcceptor.join();
    for (auto& t : FThreads) t.join();
    close(FListen);
  }
  int Port() const { return FPort; }

 private:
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
      const std::string chosen = offered.find("rtcpeerconnection.talvoro") != std::string::npos
                                     ? "rtcpeerconnection.talvoro" : "";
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
      TjxoWSComponent_Server* server = &FServer;
      ws->OnMessage = [server](TjxoWSConnection* c, const std::string& t) {
        c->MsgReceived = t;
        server->DoEventMessage(jxoConnectionRef(c));
      };
      const TjxoWSConnectionPtr conn = ws;
      FServer.DoEventConnect(conn);
      try {
        while (!FStop && !ws->Disconnected() && ws->Active()) {
          if (ws->GetInputBufferSize() > 0 || ws->WaitForData(50)) ws->ReadData(true);
        }
      } catch (...) {
      }
      FServer.DoEventDisconnect(conn);
    } catch (...) {
      io->Disconnect(false);
    }
  }

  TjxoWSComponent_Server& FServer;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::vector<std::thread> FThreads;
};

bool HavePythonWebsockets() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

// The "RECV ..." lines a peer printed, in order.
std::vector<std::string> Received(jxo::test::ChildProcess& aPeer) {
  std::vector<std::string> out;
  std::istringstream in(aPeer.Output());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RECV ", 0) == 0) out.push_back(line.substr(5));
  return out;
}

struct Peers {
  std::string url;
  std::vector<std::unique_ptr<jxo::test::ChildProcess>> all;
  jxo::test::ChildProcess& Open(const std::string& aPath) {
    all.push_back(std::make_unique<jxo::test::ChildProcess>());
    all.back()->Start(
        {"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/signalling_peer.py", url + aPath});
    return *all.back();
  }
  ~Peers() {
    for (auto& p : all) p->CloseStdin();
    for (auto& p : all) p->Stop();
  }
};

TEST(SignallingRelayInterop, PythonPeersFollowTheMessageSequence) {
  if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  comptest::TestServer server;
  server.SetNotifyEvents(neAsynchronous);  // as in the signalling server program
  server.Optimizations().ConnectionsFree.Enabled = false;
  TjxoWSPServer_RTCPeerConnection relay;
  server.RegisterProtocol(&relay);
  RelayEndpoint endpoint(server);
  Peers peers;
  peers.url = "ws://127.0.0.1:" + std::to_string(endpoint.Port());
  auto has = [](jxo::test::ChildProcess& p, const std::string& text) {
    return [&p, text] { return p.Output().find(text) != std::string::npos; };
  };
  auto pump = [](const std::function<bool()>& done) { return comptest::Pump(done, 20000); };
  // Steps run on the main thread (inside the pump), so the state can be read here.
  auto callerState = [&relay](size_t pending) {
    return [&relay, pending] {
      auto ch = relay.Channels().GetChannel("/room");
      return ch && ch->Caller() && !ch->Caller()->SDP.empty() && ch->Caller()->CandidatesPending().size() == pending;
    };
  };

  auto& c = peers.Open("/room");
  ASSERT_TRUE(pump(has(c, "RECV sdp-offer"))) << c.Output();
  EXPECT_NE(c.Output().find("OPEN rtcpeerconnection.talvoro"), std::string::npos);
  c.WriteStdin("SEND offer v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\nSEND candidate x\nSEND candidate y\n"
               "SEND candidate z \xC3\xA9\n");
  ASSERT_TRUE(pump(callerState(3))) << c.Output();

  auto& e = peers.Open("/room");
  ASSERT_TRUE(pump(has(e, "RECV sdp-answer"))) << e.Output();
  EXPECT_EQ(Received(e), (std::vector<std::string>{"remote-offer v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n",
                                                   "remote-candidate z \xC3\xA9", "remote-candidate y",
                                                   "remote-candidate x", "sdp-answer"}));

  // A third peer is closed with 1000 and hears nothing.
  auto& x = peers.Open("/room");
  ASSERT_TRUE(pump(has(x, "CLOSED 1000"))) << x.Output();
  EXPECT_TRUE(Received(x).empty());

  // Paths that differ in case or query are channels of their own.
  auto& upper = peers.Open("/Room");
  auto& query = peers.Open("/room?x=1");
  ASSERT_TRUE(pump(has(upper, "RECV sdp-offer")));
  ASSERT_TRUE(pump(has(query, "RECV sdp-offer")));

  e.WriteStdin("SEND answer answer-sdp\n");
  ASSERT_TRUE(pump(has(c, "RECV remote-answer answer-sdp"))) << c.Output();
  e.WriteStdin("SEND candidate e1\n");
  ASSERT_TRUE(pump([&] { return has(c, "RECV connectivity")() && has(e, "RECV connectivity")(); }));
  EXPECT_EQ(Received(c), (std::vector<std::string>{"sdp-offer", "remote-answer answer-sdp", "remote-candidate e1",
                                                   "connectivity"}));

  // The caller leaves: the callee hears "bye".
  c.WriteStdin("QUIT\n");
  ASSERT_TRUE(pump(has(e, "RECV bye"))) << e.Output();
  EXPECT_EQ(Received(e).back(), "bye");
  EXPECT_EQ(e.Output().find("BAD"), std::string::npos);
  e.WriteStdin("QUIT\n");
  ASSERT_TRUE(pump([&] { return relay.Channels().GetChannel("/room") == nullptr; }));
  server.UnRegisterProtocol(&relay);
}

}  // namespace
