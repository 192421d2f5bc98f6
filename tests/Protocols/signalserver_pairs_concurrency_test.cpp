// 200 pairs of peers arriving at once on a real WebSocket server in neNoSync,
// where every step of the relay runs on the connection's own thread: each
// path still gets one caller and one callee, and relayed offers arrive whole
// (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "signalserver_raw_peer.h"
#include "signalserver_relay.h"

namespace {

using sigtest::RawPeer;

TEST(SignalServerPairsConcurrency, SimultaneousPairsOnTheRealServer) {
  constexpr int kPairs = 200;
  sigtest::RelayServer r(neNoSync);
  TjxoWSPServer_RTCPeerConnection& relay = r.relay;
  ASSERT_EQ(relay.NotifyEvents(), neNoSync);
  const int port = r.Start();

  std::mutex lock;
  std::map<int, std::vector<std::string>> firsts;  // pair -> first message of each peer
  std::vector<std::string> failures;
  std::atomic<int> relayed{0};
  std::barrier start(kPairs);
  std::barrier finish(kPairs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i)
    threads.emplace_back([&, i] {
      const std::string path = "/pair/" + std::to_string(i);
      RawPeer a, b;
      auto fail = [&](const std::string& what) {
        std::lock_guard g(lock);
        failures.push_back(path + ": " + what);
      };
      const bool connected = a.Connect(port) && b.Connect(port);
      start.arrive_and_wait();
      // Both upgrades leave at once, so the two connection threads race for the caller's place.
      if (!connected || !a.SendUpgrade(path) || !b.SendUpgrade(path) || !a.ReadUpgradeReply() ||
          !b.ReadUpgradeReply()) {
        fail("upgrade");
      } else {
        const std::string fa = a.ReadSignal(), fb = b.ReadSignal();
        {
          std::lock_guard g(lock);
          firsts[i] = {fa, fb};
        }
        RawPeer& caller = fa == "sdp-offer" ? a : b;
        RawPeer& callee = fa == "sdp-offer" ? b : a;
        if (caller.SendSignal("offer", "sdp-" + std::to_string(i)) &&
            callee.ReadSignal() == "remote-offer:sdp-" + std::to_string(i))
          ++relayed;
        else
          fail("offer not relayed");
      }
      finish.arrive_and_wait();
    });
  for (auto& t : threads) t.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(firsts.size(), size_t(kPairs));
  for (auto& [i, f] : firsts) {
    const bool oneOfEach = (f[0] == "sdp-offer" && f[1] == "sdp-answer") || (f[0] == "sdp-answer" && f[1] == "sdp-offer");
    EXPECT_TRUE(oneOfEach) << "pair " << i << ": " << f[0] << ", " << f[1];
  }
  EXPECT_EQ(relayed.load(), kPairs);
  // Every peer has gone: every channel goes with it.
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return relay.Channels().Count() == 0; }, 20000))
      << relay.Channels().Count() << " channels left";
}

}  // namespace
