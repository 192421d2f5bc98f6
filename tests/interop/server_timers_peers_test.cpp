// The server's heartbeat and broadcasts against clients that no one here
// wrote: python3-websockets and node-ws answer the server's pings by
// themselves and stay connected, a python3-websockets client whose pongs are
// switched off is closed by the time-out; one binary broadcast reaches
// clients with and without permessage-deflate byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "test_log.h"
#include "test_process.h"

using namespace srvtest;

namespace {

bool Runs(const std::vector<std::string>& aArgs) { return jxo::test::RunProgram(aArgs) == 0; }

bool HavePeers() {
  return Runs({"/usr/bin/python3", "-c", "import websockets"}) &&
         Runs({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", "require('ws')"});
}

std::vector<std::string> Node(const char* aScript, const std::string& aArg1, const std::string& aArg2 = {}) {
  return {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", aScript, aArg1, aArg2};
}

std::vector<std::string> Python(const char* aScript, const std::string& aArg1, const std::string& aArg2 = {}) {
  return {"/usr/bin/python3", "-c", aScript, aArg1, aArg2};
}

// Prints each ping the server sends ("ping <payload>"), leaving the pong to
// the library; after four pings closes with 1000. argv: url, "silent" to
// switch the pongs off (the client then waits for the server to close it).
const char* kPythonPinged = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], ping_interval=None, compression=None) as ws:
        pings, answer = 0, ws.pong
        async def seen(data=b""):
            nonlocal pings
            pings += 1
            print("ping", bytes(data).decode(), flush=True)
            if sys.argv[2] != "silent":
                await answer(data)
        ws.pong = seen
        try:
            while sys.argv[2] == "silent" or pings < 4:
                await asyncio.sleep(0.02)
                if ws.closed:
                    break
            await ws.close(1000)
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        print("close", ws.close_code, flush=True)
asyncio.run(asyncio.wait_for(main(), 15))
)";

const char* kNodePinged = R"(
const WebSocket = require("ws");
const ws = new WebSocket(process.argv[1], { perMessageDeflate: false });
let pings = 0;
ws.on("ping", (data) => { console.log("ping " + data.toString()); if (++pings === 4) ws.close(1000); });
const timer = setTimeout(() => process.exit(2), 15000);
ws.on("close", (code) => { console.log("close " + code); clearTimeout(timer); });
ws.on("error", (e) => console.log("error " + e.message));
)";

// What a well-behaved peer printed: four 17-digit pings, then its own close.
void ExpectFourPingsAndClose(jxo::test::ChildProcess& aPeer, const std::string& aName) {
  SCOPED_TRACE(aName);
  EXPECT_EQ(aPeer.Wait(15000), 0) << aPeer.Output();
  EXPECT_TRUE(std::regex_match(aPeer.Output(), std::regex("(ping [0-9]{17}\n){4}close 1000\n"))) << aPeer.Output();
}

TEST(ServerHeartBeatPeers, PeersAnswerPingsAndASilentOneIsClosed) {
  if (!HavePeers()) GTEST_SKIP() << "python3-websockets or node-ws missing";
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.TimerUnitMs = 100;  // heartbeat "seconds" of 100 ms
  server.HeartBeat().Enabled = true;
  server.HeartBeat().Interval = 2;
  server.HeartBeat().Timeout = 10;
  server.OnException = [&](TjxoWSConnection* c, const std::exception& e) { log.Add(c->GetURL() + " " + e.what()); };
  server.OnDisconnect = [&](TjxoWSConnection* c, int) { log.Add("gone " + c->GetURL()); };
  Listen(server);
  const std::string base = "ws://127.0.0.1:" + std::to_string(server.BoundPort());

  jxo::test::ChildProcess python, node, silent;
  python.Start(Python(kPythonPinged, base + "/python", "answer"));
  node.Start(Node(kNodePinged, base + "/node"));
  silent.Start(Python(kPythonPinged, base + "/silent", "silent"));

  ExpectFourPingsAndClose(python, "python3-websockets");
  ExpectFourPingsAndClose(node, "node-ws");
  EXPECT_TRUE(log.WaitFor("/silent HeartBeat Timeout exceeded.")) << log.All();
  EXPECT_EQ(silent.Wait(15000), 0) << silent.Output();
  EXPECT_NE(silent.Output().find("ping "), std::string::npos) << silent.Output();
  EXPECT_TRUE(std::regex_search(silent.Output(), std::regex("\nclose [0-9]+\n$"))) << silent.Output();
  EXPECT_TRUE(log.WaitFor("gone /python") && log.WaitFor("gone /node")) << log.All();
  EXPECT_EQ(log.Count("/python "), 0u) << log.All();
  EXPECT_EQ(log.Count("/node "), 0u) << log.All();
  server.SetActive(false);
}

// Receives three messages (two copies of one binary broadcast and a text),
// checks each against the pattern both sides compute, prints the answered
// extensions and the verdicts. argv: url, "deflate" or "plain".
const char* kPythonReceiver = R"(
import asyncio, sys, websockets
async def main():
    comp = "deflate" if sys.argv[2] == "deflate" else None
    async with websockets.connect(sys.argv[1], compression=comp, max_size=None, ping_interval=None) as ws:
        print("ext", ws.response_headers.get("Sec-WebSocket-Extensions", "none"), flush=True)
        want = bytes((i * 7 + i // 251) % 256 for i in range(300000))
        for _ in range(2):
            got = await ws.recv()
            print("binary", got == want, flush=True)
        print("text", await ws.recv(), flush=True)
asyncio.run(asyncio.wait_for(main(), 15))
)";

const char* kNodeReceiver = R"(
const WebSocket = require("ws");
const ws = new WebSocket(process.argv[1], { perMessageDeflate: process.argv[2] === "deflate" });
const want = Buffer.alloc(300000);
for (let i = 0; i < want.length; ++i) want[i] = (i * 7 + Math.floor(i / 251)) % 256;
ws.on("open", () => console.log("ext " + (ws.extensions || "none")));
let n = 0;
ws.on("message", (data, isBinary) => {
  if (++n <= 2) console.log("binary " + (isBinary && Buffer.compare(data, want) === 0 ? "True" : "False"));
  else { console.log("text " + data.toString()); ws.close(1000); }
});
const timer = setTimeout(() => process.exit(2), 15000);
ws.on("close", () => clearTimeout(timer));
ws.on("error", (e) => console.log("error " + e.message));
)";

// The shared stream of a broadcast is compressed once per connection that
// agreed on deflate; a second broadcast of the same stream must still carry
// the original bytes, to the plain clients as to the compressing ones.
TEST(ServerBroadcastPeers, BinaryBroadcastReachesEveryPeerWhateverItsCompression) {
  if (!HavePeers()) GTEST_SKIP() << "python3-websockets or node-ws missing";
  jxo::test::EventLog log;
  TjxoWebSocketServer server;
  server.Extensions().PerMessage_Deflate().Enabled = true;
  server.OnConnect = [&](TjxoWSConnection*) { log.Add("connect"); };
  Listen(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";

  struct Peer {
    std::string name;
    std::vector<std::string> command;
    bool deflate;
  };
  const std::vector<Peer> peers = {
      {"python deflate", Python(kPythonReceiver, url, "deflate"), true},
      {"python plain", Python(kPythonReceiver, url, "plain"), false},
      {"node deflate", Node(kNodeReceiver, url, "deflate"), true},
      {"node plain", Node(kNodeReceiver, url, "plain"), false},
  };
  std::vector<std::unique_ptr<jxo::test::ChildProcess>> running;
  for (const Peer& p : peers) {
    running.push_back(std::make_unique<jxo::test::ChildProcess>());
    running.back()->Start(p.command);
  }
  ASSERT_TRUE(log.WaitFor("connect", peers.size())) << log.All();
  // A connection counts once its 101 is out; each peer prints its "ext" line
  // only after reading it, and the broadcast must not race that reply.
  for (auto& r : running) ASSERT_TRUE(r->WaitForOutput("ext ", 10000)) << r->Output();

  jxo::plat::MemoryStream data;
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + i / 251) % 256);
  data.WriteBuffer(bytes.data(), bytes.size());
  data.SetPosition(0);
  server.Broadcast(data);
  data.SetPosition(0);
  server.Broadcast(data);
  server.Broadcast("after");

  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(peers[i].name);
    EXPECT_EQ(running[i]->Wait(15000), 0) << running[i]->Output();
    const std::string out = running[i]->Output();
    EXPECT_EQ(out.find("ext permessage-deflate") == 0, peers[i].deflate) << out;
    EXPECT_NE(out.find("binary True\nbinary True\ntext after\n"), std::string::npos) << out;
  }
  server.SetActive(false);
}

}  // namespace
