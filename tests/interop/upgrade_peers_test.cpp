// The upgrade handshake and the served files against clients that no one here
// wrote: python3-websockets and node-ws open WebSockets (sub-protocol choice,
// text and binary echo), curl fetches the built-in files. A small accept loop
// on loopback stands in for the server: it reads one request head, answers
// upgrades with the server connection's handshake and echoes frames, and
// serves built-in files otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Ticks.h"
#include "jxoWebSocket_Connection_Server.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Protocol_Base_Server.h"
#include "jxoWebSocket_Resources.h"
#include "test_certs.h"
#include "test_process.h"

namespace {

class EchoServer {
 public:
  explicit EchoServer(bool aIPv6 = false) {
    jxoRegisterBasicServedFiles();
    listen_ = jxo::test::ListenLoopback(aIPv6, 8, port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  std::string Protocols = "echo,other";
  std::atomic<int> Handshakes{0};
  std::atomic<int> Errors{0};

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      try {
        Serve(fd);
      } catch (const std::exception&) {
        ++Errors;
      }
    }
  }

  // One connection, start to end, on this thread.
  void Serve(int aFd) {
    auto handler = std::make_shared<jxo::plat::IoHandler>();
    handler->AttachSocket(aFd);
    auto conn = std::make_shared<TjxoWSConnectionServer>();
    conn->SetTCPConnection(handler);
    conn->ReadTimeOut = 50;
    conn->Protocol = Protocols;
    TjxoWSConnectionServer* c = conn.get();
    conn->OnMessage = [c](TjxoWSConnection*, const std::string& t) { c->WriteData(t); };
    conn->OnBinary = [c](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      jxo::plat::MemoryStream copy;
      copy.Write(s.ToBytes());
      copy.SetPosition(0);
      c->WriteData(copy);
    };

    // The head ends at its blank line.
    size_t headLength = 0;
    const uint64_t deadline = jxo::plat::TickCount64() + 5000;
    for (;;) {
      const auto buffered = handler->PeekInput();
      const std::string data(buffered.begin(), buffered.end());
      jxo::plat::StringList headers;
      const auto r = jxoParseRequestHead(data, 65536, headers, headLength);
      if (r == rhComplete) {
        conn->HeadersRequest().SetText(data.substr(0, headLength));
        conn->FRequestRemainder = data.substr(headLength);
        break;
      }
      if (r != rhIncomplete || jxo::plat::TickCount64() > deadline) return;
      handler->CheckForDataOnSource(50);
    }
    conn->ClearInputBuffer();
    if (jxoIsWebSocketUpgrade(conn->HeadersRequest())) {
      conn->ReadData(true);  // the handshake
      ++Handshakes;
      while (!stop_ && !conn->Disconnected() && conn->GetActive()) {
        if (conn->GetInputBufferSize() == 0 && !conn->WaitForData(100)) continue;
        conn->ReadData(true);
      }
      return;
    }
    const std::string line = conn->HeadersRequest()[0];
    if (!jxoDoServeBuiltInFile(*conn, line, 0, true, {})) conn->DisconnectPeer(false);
    conn->DisconnectPeer(false);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char* kPythonClient = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=["nope", "echo"],
                                  origin="http://127.0.0.1") as ws:
        print("protocol", ws.subprotocol, flush=True)
        await ws.send("h\u00e9llo")
        print("text", await ws.recv() == "h\u00e9llo", flush=True)
        await ws.send(bytes(range(256)) * 300)
        print("binary", await ws.recv() == bytes(range(256)) * 300, flush=True)
    print("done", flush=True)
asyncio.run(asyncio.wait_for(main(), 10))
)";

const char* kNodeClient = R"(
const WebSocket = require("ws");
const ws = new WebSocket(process.argv[1], ["nope", "echo"]);
const big = Buffer.alloc(70000, 7);
ws.on("open", () => { console.log("protocol " + ws.protocol); ws.send("hi there"); });
let n = 0;
ws.on("message", (data, isBinary) => {
  if (n++ === 0) { console.log("text " + (!isBinary && data.toString() === "hi there")); ws.send(big); }
  else { console.log("binary " + (isBinary && Buffer.compare(data, big) === 0)); ws.close(1000); }
});
const timer = setTimeout(() => process.exit(2), 10000);
ws.on("close", () => { console.log("done"); clearTimeout(timer); });
ws.on("error", (e) => console.log("error " + e.message));
)";

bool Runs(const std::vector<std::string>& aArgs) { return jxo::test::RunProgram(aArgs) == 0; }

}  // namespace

TEST(UpgradePeers, PythonWebsocketsChoosesEchoAndRoundTrips) {
  if (!Runs({"/usr/bin/python3", "-c", "import websockets"})) GTEST_SKIP() << "python3-websockets missing";
  EchoServer server;
  jxo::test::ChildProcess client;
  client.Start({"/usr/bin/python3", "-c", kPythonClient, "ws://127.0.0.1:" + std::to_string(server.Port()) + "/chat"});
  EXPECT_EQ(client.Wait(15000), 0) << client.Output();
  EXPECT_EQ(client.Output(), "protocol echo\ntext True\nbinary True\ndone\n");
  EXPECT_EQ(server.Handshakes.load(), 1);
}

TEST(UpgradePeers, NodeWsChoosesEchoAndRoundTrips) {
  if (!Runs({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", "require('ws')"}))
    GTEST_SKIP() << "node-ws missing";
  EchoServer server;
  jxo::test::ChildProcess client;
  client.Start({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", kNodeClient,
                "ws://127.0.0.1:" + std::to_string(server.Port()) + "/room"});
  EXPECT_EQ(client.Wait(15000), 0) << client.Output();
  EXPECT_EQ(client.Output(), "protocol echo\ntext true\nbinary true\ndone\n");
}

// curl sees the content types, the placeholders filled with the address it
// used (IPv4 and [::1]), 404 for an unknown script and an empty reply for a favicon.
TEST(UpgradePeers, CurlFetchesServedFiles) {
  if (!Runs({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::unique_ptr<EchoServer> server;
    try {
      server = std::make_unique<EchoServer>(v6);
    } catch (const std::exception&) {
      GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::string host = v6 ? "[::1]" : "127.0.0.1";
    const std::string base = "http://" + host + ":" + std::to_string(server->Port());
    std::string out;
    ASSERT_EQ(jxo::test::RunProgram({"curl", "-sS", "-g", "--max-time", "10", "-w", "\n%{http_code} %{content_type}",
                                     base + "/js/jxoWebSockets.js"},
                                    &out),
              0)
        << out;
    EXPECT_NE(out.find("host: \"" + host + "\", port: \"" + std::to_string(server->Port()) + "\", ssl: \"\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n200 text/javascript; charset=utf-8"), std::string::npos) << out;

    ASSERT_EQ(jxo::test::RunProgram({"curl", "-sS", "-g", "--max-time", "10", "-w", "\n%{http_code} %{content_type}",
                                     base + "/x/JXOWEBSOCKETS.HTML"},
                                    &out),
              0);
    EXPECT_NE(out.find("ws://" + host + ":" + std::to_string(server->Port()) + "/"), std::string::npos);
    EXPECT_NE(out.find("\n200 text/html"), std::string::npos);

    ASSERT_EQ(jxo::test::RunProgram(
                  {"curl", "-sS", "-g", "--max-time", "10", "-w", "%{http_code}", base + "/js/unknown.js"}, &out),
              0);
    EXPECT_EQ(out, "404");
    // A favicon request: the connection closes without a reply (curl error 52).
    EXPECT_EQ(jxo::test::RunProgram({"curl", "-sS", "-g", "--max-time", "10", base + "/favicon.ico"}, &out), 52)
        << out;
  }
}

// The served scripts and the page's script parse as JavaScript.
TEST(UpgradePeers, ServedScriptsAreValidJavaScript) {
  if (!Runs({"node", "--version"})) GTEST_SKIP() << "node missing";
  const std::string page = jxoGetResourceString("jxoWebSockets.html");
  const size_t from = page.find("<script>"), to = page.find("</script>");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  const std::string scripts[] = {jxoGetResourceString("jxoWebSockets.js"),
                                 jxoGetResourceString("jxoWebSocketsFlash.js"),
                                 jxoGetResourceString("jxoWebSocketsEventSource.js"),
                                 page.substr(from + 8, to - from - 8)};
  for (const auto& s : scripts) {
    const std::string filled = jxoFillServedFilePlaceholders(s, "127.0.0.1", 5555, false, false);
    std::string out;
    // new Function parses without running.
    EXPECT_EQ(jxo::test::RunProgram({"node", "-e", "new Function(process.argv[1])", filled}, &out), 0) << out;
  }
}
