// The engine on a loopback socket against real clients (python3-websockets and
// node-ws): messages both ways, and a client's close answered so that the
// client sees a clean close (1000), not an abnormal one (1006), whatever
// CleanDisconnect says. The opening handshake here is a minimal one of the
// test's own; the server's real handshake lives elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <cstdio>
#include <sstream>
#include <thread>

#include "jxoPlatform_Ticks.h"
#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_Handshake.h"
#include "test_process.h"

namespace {

const std::string kPeers = std::string(JXO_TEST_DATA_DIR) + "/ws_peers/";

// "exec" makes the peer itself the test's child.
std::vector<std::string> RunPeer(const std::string& cmd) {
  // The exit status is not looked at: a peer that fails shows by its lines, which then differ from
  // the expected ones.
  std::string all;
  jxo::test::RunProgram({"/bin/sh", "-c", "exec " + cmd}, &all);
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
    // Stored without a trailing carriage return, so lines compare equal whichever line ending the
    // peer prints.
    lines.push_back(l);
  }
  return lines;
}

// Serves one WebSocket connection on 127.0.0.1 and a port chosen now, echoing texts.
class EchoServer {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, and getsockname reads it
  // back. The socket is listening before the constructor returns, so a client may connect at once,
  // even before the thread reaches accept.
  explicit EchoServer(bool cleanDisconnect) : clean_(cleanDisconnect) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      try {
        Serve();
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole program, so it is kept as
        // text for the test to check after Join().
        error_ = e.what();
      }
    });
  }
  ~EchoServer() {
    // The flag ends the loops in Serve, and the thread is joined before the descriptor it polls is
    // closed.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  // Waits for Serve to finish. The empty thread put in its place keeps the join in the destructor
  // valid, since joining a std::thread that is not joinable throws.
  void Join() {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([] {});
  }
  // This and the two below are written by the server's thread without a lock, so read them only
  // after Join().
  std::vector<std::string> messages;
  // Stays -1 when Serve ends before its last line, for example when no client came.
  int closeCode = -1;
  std::string error_;

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    // One limit of 20 s covers both the wait for a client and the echo loop, so a stuck peer
    // cannot hang the test.
    const uint64_t deadline = jxo::plat::TickCount64() + 20000;
    // poll gives 0 on a timeout, so the loop turns every 100 ms to look at stop_ and the deadline,
    // and ends when a client is waiting.
    while (!stop_ && poll(&p, 1, 100) == 0)
      if (jxo::plat::TickCount64() > deadline) return;
    if (stop_) return;
    auto handler = std::make_shared<jxo::plat::IoHandler>();
    handler->ReadTimeoutMs = 10000;
    handler->AttachSocket(accept(fd_, nullptr, nullptr));
    std::string key;
    // An empty line ends the request's header. The name with its colon is 18 characters and the
    // value starts at 19, after one space; the size check makes sure there is a value to take.
    for (std::string line = handler->ReadLn(); !line.empty(); line = handler->ReadLn())
      if (line.size() > 19 && jxo::plat::SameText(line.substr(0, 18), "Sec-WebSocket-Key:")) key = line.substr(19);
    handler->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + TjxoWSHandshake::GetWSAcceptKey(key) + "\r\n\r\n");
    auto conn = std::make_shared<TjxoWSConnection_Indy>();
    // The handshake was done by hand on the handler, so the connection has to be told which
    // protocol it speaks before it gets the socket.
    conn->SetTransport(trpRFC6455);
    conn->CleanDisconnect = clean_;
    conn->RaiseDisconnectExceptions = false;
    conn->Enabled = true;
    conn->SetTCPConnection(handler);
    // Runs inside ReadData, on this same thread, so the echo is written before the next read.
    conn->SetOnMessage([this](TjxoWSConnection* c, const std::string& t) {
      messages.push_back(t);
      c->WriteData(t);
    });
    while (!stop_ && !conn->Disconnected() && handler->Connected() && jxo::plat::TickCount64() < deadline) {
      // The buffer is looked at first: bytes already taken from the socket would not make it
      // readable again, and a wait alone could leave them lying. The 100 ms wait lets the loop
      // test its conditions.
      if (conn->GetInputBufferSize() > 0 || conn->WaitForData(100)) conn->ReadData(true);
    }
    // The code the client sent in its close, read once the loop is over.
    closeCode = conn->CloseCode();
  }

  bool clean_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct LiveCase {
  std::string peer;
  bool clean;
};
// GoogleTest finds this by its name and uses it to print the parameter in its messages.
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.peer << (c.clean ? " clean" : " no CleanDisconnect"); }

class FramesLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(FramesLive, EchoAndCleanCloseWithARealClient) {
  const auto& c = GetParam();
  const std::string probe = c.peer == "python"
                                ? "/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null"
                                : "env NODE_PATH=/usr/share/nodejs node -e 'require(\"ws\"); console.log(1)' 2>/dev/null";
  // The probe prints a single "1" only if the module loads. Its error text is dropped, so a
  // missing interpreter or module gives another result and skips the test.
  if (RunPeer(probe) != std::vector<std::string>{"1"}) GTEST_SKIP() << c.peer << " client missing";

  EchoServer server(c.clean);
  const std::string cmd = c.peer == "python"
                              ? "/usr/bin/python3 " + kPeers + "echo_client.py " + server.Url() + " 1001 2>&1"
                              : "env NODE_PATH=/usr/share/nodejs node " + kPeers + "echo_client.js " + server.Url() +
                                    " 1001 2>&1";
  const auto out = RunPeer(cmd);
  // The client has ended, but the server's thread may still be finishing; its results are read
  // after this.
  server.Join();
  EXPECT_EQ(out, (std::vector<std::string>{"echo:hi", "close:1000"}));
  EXPECT_EQ(server.messages, (std::vector<std::string>{"hi"}));
  // The client closes with 1001, the code on its command line, and the server records that one,
  // while the client reports 1000.
  EXPECT_EQ(server.closeCode, 1001);
  EXPECT_EQ(server.error_, "");
}

INSTANTIATE_TEST_SUITE_P(Clients, FramesLive,
                         ::testing::Values(LiveCase{"python", true}, LiveCase{"python", false},
                                           LiveCase{"node", true}, LiveCase{"node", false}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, as in "python_Clean", so the text from PrintTo would not do.
                           return info.param.peer + (info.param.clean ? "_Clean" : "_NoCleanDisconnect");
                         });

}  // namespace
