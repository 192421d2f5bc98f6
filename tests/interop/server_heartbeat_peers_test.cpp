// The server's heartbeat against a python3-websockets client: its pings are
// frames the client answers, and the pongs keep the connection past several
// time-outs' worth of time.
#include <gtest/gtest.h>

#include <regex>

#include "../WebSocket/server_test_util.h"
#include "jxoWebSocket_Server.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// Counts the pings it answers for a while, then checks the connection still echoes.
const char* kListener = R"(
import asyncio, sys, websockets
async def run():
    async with websockets.connect(sys.argv[1], compression=None, ping_interval=None) as ws:
        pings = 0
        answer = ws.pong
        async def counting(data=b""):
            nonlocal pings
            pings += 1
            await answer(data)
        ws.pong = counting
        await asyncio.sleep(float(sys.argv[2]))
        await ws.send("after")
        print("ECHO", await asyncio.wait_for(ws.recv(), 5), "PINGS", pings, flush=True)
        await ws.close(1000)
asyncio.run(run())
)";

TEST(HeartBeatPeers, PythonClientAnswersThePingsAndStays) {
  if (jxo::test::RunProgram({"/usr/bin/python3", "-c", "import websockets"}) != 0)
    GTEST_SKIP() << "python3-websockets missing";
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.TimerUnitMs = 100;  // heartbeat "seconds" of 100 ms
  server.HeartBeat().Enabled = true;
  server.HeartBeat().Interval = 1;
  server.HeartBeat().Timeout = 5;
  server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.OnException = [&](TjxoWSConnection*, const std::exception& e) { log.Add(e.what()); };
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  srvtest::UseTestEngine(server);
  server.SetActive(true);

  std::string out;
  // Three time-outs long: without the pongs counted as answers the server would have closed.
  ASSERT_EQ(jxo::test::RunProgram({"/usr/bin/python3", "-c", kListener,
                                   "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/", "1.6"},
                                  &out, 20000),
            0)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("ECHO after PINGS (\\d+)"))) << out;
  EXPECT_GE(std::stoi(m[1]), 3) << out;
  server.SetActive(false);
  EXPECT_EQ(log.Count("HeartBeat Timeout exceeded."), 0u) << log.All();
}

}  // namespace
