// The client's heartbeat and watchdog against a raw server that upgrades and
// then ignores everything, pings included: the time-out reports and closes,
// the watchdog reconnects within its interval from a worker thread (in every
// notify mode) and gives up after its attempts; the hooks that take a step
// over skip it. Timer "seconds" are shortened to 100 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "client_test_util.h"
#include "jxoWebSocket_Client.h"
#include "test_process.h"
#include "test_timing.h"

using namespace clienttest;

namespace {

constexpr int kUnitMs = 100;

struct Seen {
  std::mutex lock;
  std::vector<std::string> errors;
  std::atomic<int> connects{0}, disconnects{0}, attempts{0};
  void Attach(TjxoWSClient& c) {
    c.OnConnect = [this](TjxoWSConnection*) { ++connects; };
    c.OnDisconnect = [this](TjxoWSConnection*, int) { ++disconnects; };
    c.OnBeforeConnect = [this](TjxoWSClient*) { ++attempts; };
    c.OnException = [this](TjxoWSConnection*, const std::exception& e) {
      std::lock_guard g(lock);
      errors.push_back(e.what());
    };
  }
  bool Saw(const std::string& aText) {
    std::lock_guard g(lock);
    return std::find(errors.begin(), errors.end(), aText) != errors.end();
  }
};

// Ping frames the client sent (masked, so the second byte has its top bit set).
size_t Pings(ScriptedServer& aServer) {
  const std::string raw = aServer.Raw();
  return size_t(std::count(raw.begin(), raw.end(), char(0x89)));
}

class ClientHeartBeat : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(ClientHeartBeat, UnansweredPingsCloseAndTheWatchDogReconnects) {
  ScriptedServer server([](const std::string& r) { return Accept101(r); });
  Seen seen;  // outlives the client's handlers
  TjxoWSClient client;
  client.SetNotifyEvents(GetParam());
  seen.Attach(client);
  client.TimerUnitMs = kUnitMs;
  client.HeartBeat().Enabled = true;
  client.HeartBeat().Interval = 2;
  client.HeartBeat().Timeout = 3;
  client.WatchDog().Enabled = true;
  client.WatchDog().Interval = 3;
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000));

  const int slow = jxo::test::kSlowFactor;
  EXPECT_TRUE(WaitFor([&] { return seen.Saw("HeartBeat Timeout exceeded."); }, 5000 * slow));
  EXPECT_GE(Pings(server), 1u);
  // Closed by the time-out, then reconnected by the watchdog.
  EXPECT_TRUE(WaitFor([&] { return seen.disconnects.load() >= 1 && server.Accepted() >= 2; }, 5000 * slow));
  EXPECT_TRUE(WaitFor([&] { return seen.connects.load() >= 2; }, 5000 * slow));
  client.SetActive(false);
  EXPECT_FALSE(client.WatchDogRunning());
  EXPECT_FALSE(client.HeartBeatRunning());
}

TEST_P(ClientHeartBeat, WatchDogGivesUpAfterItsAttempts) {
  const uint16_t closed = jxo::test::FreeTcpPort();  // nothing listens there
  Seen seen;
  TjxoWSClient client;
  client.SetNotifyEvents(GetParam());
  seen.Attach(client);
  client.TimerUnitMs = kUnitMs;
  client.ConnectTimeout = 1000;
  client.WatchDog().Enabled = true;
  client.WatchDog().Interval = 1;
  client.WatchDog().Attempts = 3;
  client.SetURL("ws://127.0.0.1:" + std::to_string(closed) + "/");
  client.SetActive(true);
  // The first connection and three reconnections.
  EXPECT_TRUE(WaitFor([&] { return seen.attempts.load() == 4; }, 5000 * jxo::test::kSlowFactor));
  EXPECT_TRUE(WaitFor([&] { return !client.WatchDogRunning(); }, 2000));
  EXPECT_FALSE(WaitFor([&] { return seen.attempts.load() > 4; }, 10 * kUnitMs));
  EXPECT_EQ(client.WatchDogAttempts(), 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientHeartBeat, ::testing::Values(neNoSync, neAsynchronous),
                         [](const auto& i) { return i.param == neNoSync ? "NoSync" : "Asynchronous"; });

// A sub-protocol that keeps its connection alive itself.
class SelfKeeping : public TjxoWSProtocol {
 public:
  SelfKeeping() { Protocol = "keep"; }
  ~SelfKeeping() override { BeginDestroy(); }
  bool DoHeartBeat() override { return true; }
};

TEST(ClientHeartBeatHooks, TakenOverStepsAreSkipped) {
  struct Case {
    const char* name;
    bool handleHeartBeat, keepAlive, handleWatchDog;
  } cases[] = {
      {"OnBeforeHeartBeat takes the ping", true, false, false},
      {"the sub-protocol keeps alive", false, true, false},
      {"OnBeforeWatchDog takes the reconnect", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        [&](const std::string& r) { return Accept101(r, c.keepAlive ? "Sec-WebSocket-Protocol: keep\r\n" : ""); });
    Seen seen;
    std::atomic<int> beforeHeartBeat{0}, beforeWatchDog{0};
    SelfKeeping keep;
    TjxoWSClient client;
    client.SetNotifyEvents(neNoSync);
    seen.Attach(client);
    if (c.keepAlive) client.RegisterProtocol(&keep);
    client.TimerUnitMs = kUnitMs;
    client.HeartBeat().Enabled = true;
    client.HeartBeat().Interval = 1;
    client.HeartBeat().Timeout = 2;
    client.WatchDog().Enabled = true;
    client.WatchDog().Interval = 1;
    client.OnBeforeHeartBeat = [&](TjxoWSClient*, TjxoWSConnection*, bool& handled) {
      ++beforeHeartBeat;
      handled = c.handleHeartBeat;
    };
    client.OnBeforeWatchDog = [&](TjxoWSClient*, bool& handled) {
      ++beforeWatchDog;
      handled = c.handleWatchDog;
    };
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(client.Connect(5000));
    if (c.handleWatchDog) {
      // Unanswered pings close the connection; the hook keeps the watchdog from reconnecting.
      ASSERT_TRUE(WaitFor([&] { return beforeWatchDog.load() >= 3; }, 10000));
      EXPECT_EQ(server.Accepted(), 1);
      EXPECT_EQ(seen.attempts.load(), 1);
    } else {
      ASSERT_TRUE(WaitFor([&] { return beforeHeartBeat.load() >= 5; }, 10000));
      EXPECT_EQ(Pings(server), 0u);
      EXPECT_EQ(seen.disconnects.load(), 0);
      EXPECT_TRUE(client.Active());
    }
    client.SetActive(false);
  }
}

// A raw TCP connection gets the ping text as bytes; with no pong possible, the
// time-out never closes it.
TEST(ClientHeartBeatRaw, PingsExpectNoPong) {
  ScriptedServer server([](const std::string&) { return std::string(); });
  Seen seen;  // outlives the client's handlers
  std::atomic<int> beats{0};
  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  seen.Attach(client);
  client.TimerUnitMs = kUnitMs;
  client.HeartBeat().Enabled = true;
  client.HeartBeat().Interval = 1;
  client.HeartBeat().Timeout = 2;
  client.OnBeforeHeartBeat = [&](TjxoWSClient*, TjxoWSConnection*, bool&) { ++beats; };
  client.SetURL("tcp://127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(client.Connect(5000));
  // Past two time-outs after the first ping.
  ASSERT_TRUE(WaitFor([&] { return beats.load() >= 6; }, 10000));
  EXPECT_FALSE(seen.Saw("HeartBeat Timeout exceeded."));
  EXPECT_EQ(seen.disconnects.load(), 0);
  EXPECT_TRUE(client.Connected());
  client.SetActive(false);
}

}  // namespace
