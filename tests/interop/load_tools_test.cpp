// The benchmark's load tools as programs: the echo server on the library
// answers the load tool in each notify mode and over TLS, and the load tool
// notices an echo that differs from what it sent (checked against a
// python3-websockets server that corrupts long messages, and that also
// agrees to the load tool's permessage-deflate).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_certs.h"
#include "test_process.h"

namespace {

const std::string kLoad = std::string(JXO_BINARY_DIR) + "/bench/ws_load";
const std::string kServer = std::string(JXO_BINARY_DIR) + "/bench/ws_echo_server";

bool ToolsBuilt() { return access(kLoad.c_str(), X_OK) == 0 && access(kServer.c_str(), X_OK) == 0; }

// Runs the load tool to its end; its exit code (-1: no end within a minute).
int RunLoad(std::vector<std::string> aArgs, std::string& aOutput) {
  aArgs.insert(aArgs.begin(), kLoad);
  jxo::test::ChildProcess load;
  load.Start(aArgs);
  const int code = load.Wait(60000);
  aOutput = load.Output();
  return code;
}

// The echo server's bound port and pid from its "listening on" line.
struct Listening {
  int port = 0;
  int pid = 0;
};
Listening StartServer(jxo::test::ChildProcess& aServer, const std::vector<std::string>& aArgs) {
  std::vector<std::string> args = {kServer, "--address", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  aServer.Start(args);
  Listening l;
  if (!aServer.WaitForOutput("listening on", 10000)) return l;
  std::smatch m;
  const std::string out = aServer.Output();
  if (std::regex_search(out, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+) .*pid=(\d+))"))) {
    l.port = std::stoi(m[1]);
    l.pid = std::stoi(m[2]);
  }
  return l;
}

TEST(LoadTools, EchoServerAnswersTheLoadToolInEveryModeAndOverTLS) {
  if (!ToolsBuilt()) GTEST_SKIP() << "ws_load and ws_echo_server are not built (JXO_BUILD_BENCH off)";
  const auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs, loadArgs;
  };
  const Case cases[] = {
      {"nosync, text", {"--mode", "nosync"}, {"--connections", "20", "--size", "1000", "--messages", "2000"}},
      // 70,000 bytes needs the 64-bit frame length.
      {"async, binary", {"--mode", "async"}, {"--connections", "4", "--size", "70000", "--binary", "--messages", "200"}},
      {"sync, text", {"--mode", "sync"}, {"--connections", "4", "--size", "16", "--messages", "400"}},
      {"TLS, the server's certificate checked",
       {"--tls", "--cert", certs.serverCert, "--key", certs.serverKey},
       {"--tls", "--ca", certs.caCert, "--connections", "4", "--size", "5000", "--messages", "400"}},
      {"permessage-deflate asked for and agreed",
       {"--deflate"},
       {"--deflate", "--connections", "8", "--size", "1024", "--messages", "800"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jxo::test::ChildProcess server;
    const Listening l = StartServer(server, c.serverArgs);
    ASSERT_GT(l.port, 0) << server.Output();
    std::vector<std::string> args = {"--port", std::to_string(l.port)};
    args.insert(args.end(), c.loadArgs.begin(), c.loadArgs.end());
    std::string out;
    EXPECT_EQ(RunLoad(args, out), 0) << out;
    EXPECT_NE(out.find(" errors=0"), std::string::npos) << out;
    if (c.serverArgs == std::vector<std::string>{"--deflate"}) {
      EXPECT_NE(out.find(" deflate=8/8 "), std::string::npos) << out;
    }
    // SIGTERM ends the server cleanly.
    ASSERT_EQ(kill(l.pid, SIGTERM), 0);
    EXPECT_EQ(server.Wait(10000), 0) << server.Output();
  }
}

// With --http2 --html any HTTP/2 client gets the test page (ALPN "h2" over
// TLS, prior knowledge in cleartext) while WebSocket echo goes on.
TEST(LoadTools, EchoServerServesTheTestPageOverHTTP2) {
  if (!ToolsBuilt()) GTEST_SKIP() << "ws_load and ws_echo_server are not built (JXO_BUILD_BENCH off)";
  if (jxo::test::RunProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "curl missing";
  const auto& certs = jxo::test::GetTestCerts();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "cleartext");
    std::vector<std::string> serverArgs = {"--html", "--http2"};
    std::vector<std::string> loadArgs = {"--connections", "2", "--size", "100", "--messages", "100"};
    if (tls) {
      serverArgs.insert(serverArgs.end(), {"--tls", "--cert", certs.serverCert, "--key", certs.serverKey});
      loadArgs.insert(loadArgs.end(), {"--tls", "--ca", certs.caCert});
    }
    jxo::test::ChildProcess server;
    const Listening l = StartServer(server, serverArgs);
    ASSERT_GT(l.port, 0) << server.Output();
    const std::string port = std::to_string(l.port);
    std::vector<std::string> curl = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                     "%{http_version} %{response_code} %{content_type}"};
    if (tls) {
      curl.insert(curl.end(), {"--http2", "--cacert", certs.caCert, "https://localhost:" + port + "/jxoWebSockets.html"});
    } else {
      curl.insert(curl.end(), {"--http2-prior-knowledge", "http://127.0.0.1:" + port + "/jxoWebSockets.html"});
    }
    std::string out;
    EXPECT_EQ(jxo::test::RunProgram(curl, &out), 0) << out;
    EXPECT_EQ(out, "2 200 text/html");
    loadArgs.insert(loadArgs.begin(), {"--port", port});
    EXPECT_EQ(RunLoad(loadArgs, out), 0) << out;
    ASSERT_EQ(kill(l.pid, SIGTERM), 0);
    EXPECT_EQ(server.Wait(10000), 0) << server.Output();
  }
}

TEST(LoadTools, LoadToolReportsAWrongEcho) {
  if (!ToolsBuilt()) GTEST_SKIP() << "ws_load is not built (JXO_BUILD_BENCH off)";
  // Echoes short messages as they are and long ones reversed.
  const char* script = R"(
import asyncio, websockets
async def echo(ws, path):
    async for m in ws:
        await ws.send(m if len(m) < 100 else m[::-1])
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0) as s:
        print("listening-port", s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)";
  jxo::test::ChildProcess peer;
  peer.Start({"/usr/bin/python3", "-c", script});
  // A token no traceback holds ("port " would match "import "), and the whole
  // line: the digits may come in a later read.
  std::smatch m;
  std::string pout;
  const std::regex line(R"(listening-port (\d+)\n)");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::regex_search(pout, m, line) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pout = peer.Output();
  }
  ASSERT_TRUE(std::regex_search(pout, m, line)) << pout;
  const std::string port = m[1];

  std::string out;
  EXPECT_EQ(RunLoad({"--port", port, "--connections", "2", "--size", "50", "--messages", "100"}, out), 0) << out;
  // The python server compresses when asked: the load tool's own deflate agrees with it.
  EXPECT_EQ(RunLoad({"--port", port, "--connections", "2", "--size", "90", "--messages", "100", "--deflate"}, out), 0)
      << out;
  EXPECT_NE(out.find(" deflate=2/2 "), std::string::npos) << out;
  EXPECT_EQ(RunLoad({"--port", port, "--connections", "2", "--size", "500", "--messages", "10"}, out), 1) << out;
  EXPECT_NE(out.find("echo differs from the message sent"), std::string::npos) << out;
  EXPECT_NE(out.find(" errors=10"), std::string::npos) << out;
}

}  // namespace
