// In the program's mode the relay's steps run on the main thread: a peer that
// stops reading, or one that floods, must not hold up the main thread, and so
// every other channel.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "signalserver_raw_peer.h"
#include "signalserver_relay.h"
#include "test_timing.h"

namespace {

using sigtest::RawPeer;

// The relay on a real server in the program's notify mode.
class SignalServerLoad : public ::testing::Test {
 protected:
  void Start() { port = r.Start(); }
  // Runs the main queue until aDone; the relay moves megabytes here, so a
  // sanitizer on a busy machine gets time.
  static bool Pump(const std::function<bool()>& aDone) {
    return jxo::plat::Application::Instance().WaitPumping(aDone, 20000 * jxo::test::kSlowFactor);
  }
  TjxoRTCChannelPtr Channel(const char* aPath) { return relay.Channels().GetChannel(aPath); }

  sigtest::RelayServer r;
  TjxoWSPServer_RTCPeerConnection& relay = r.relay;
  int port = 0;
};

TEST_F(SignalServerLoad, APeerThatStopsReadingHoldsUpNoOtherChannel) {
  // Room for more than the sockets hold, without reaching the relay's bounds.
  relay.MaxCandidateSize = 65536;
  relay.Outbox().MaxQueuedBytes = 64 * 1024 * 1024;
  Start();

  // The caller reads its role, then nothing more, through a tiny receive buffer.
  RawPeer slow, callee, other;
  ASSERT_TRUE(slow.Connect(port, 4096) && slow.SendUpgrade("/slow") && slow.ReadUpgradeReply());
  ASSERT_TRUE(Pump([&] { return Channel("/slow") != nullptr; }));
  ASSERT_EQ(slow.ReadSignal(), "sdp-offer");
  ASSERT_TRUE(callee.Connect(port) && callee.SendUpgrade("/slow") && callee.ReadUpgradeReply());
  ASSERT_TRUE(Pump([&] { return Channel("/slow")->Callee() != nullptr; }));
  ASSERT_EQ(callee.ReadSignal(), "sdp-answer");
  ASSERT_TRUE(callee.SendSignal("answer", "sdp"));
  // Far more candidates than the sockets between server and caller can hold.
  constexpr int kCandidates = 200;
  for (int i = 0; i < kCandidates; ++i)
    ASSERT_TRUE(callee.SendSignal("candidate", std::to_string(i) + std::string(40000, 'c')));
  ASSERT_TRUE(Pump([&] { return Channel("/slow")->Callee()->Candidates().size() == size_t(kCandidates); }));
  EXPECT_GT(relay.Outbox().Pending(), 0u);  // the relay to the caller is stuck

  // Another channel is served at once all the same.
  ASSERT_TRUE(other.Connect(port) && other.SendUpgrade("/other") && other.ReadUpgradeReply());
  ASSERT_TRUE(Pump([&] { return Channel("/other") != nullptr; }));
  EXPECT_EQ(other.ReadSignal(), "sdp-offer");
  EXPECT_GT(relay.Outbox().Pending(), 0u);

  // Once the caller is gone its writer gives up and the channels empty.
  slow.Close();
  callee.Close();
  other.Close();
  EXPECT_TRUE(Pump([&] { return relay.Channels().Count() == 0 && relay.Outbox().Writers() == 0; }));
}

// A peer that does not read is dropped once what waits for it passes the
// outbox's bound; the other peer hears "bye" as when it leaves.
TEST_F(SignalServerLoad, APeerThatDoesNotReadIsDroppedAtTheBound) {
  relay.Outbox().MaxQueuedBytes = 1024 * 1024;
  Start();
  RawPeer caller, silent;
  ASSERT_TRUE(caller.Connect(port) && caller.SendUpgrade("/drop") && caller.ReadUpgradeReply());
  ASSERT_TRUE(Pump([&] { return Channel("/drop") != nullptr; }));
  ASSERT_EQ(caller.ReadSignal(), "sdp-offer");
  ASSERT_TRUE(silent.Connect(port, 4096) && silent.SendUpgrade("/drop") && silent.ReadUpgradeReply());
  // Every offer is relayed again: far more than the bound and the sockets hold.
  std::string offers;
  for (int i = 0; i < 400; ++i) offers += RawPeer::SignalFrame("offer", std::to_string(i) + std::string(8000, 'o'));
  std::string heard;
  std::atomic<bool> done{false};
  std::thread send([&] { caller.Send(offers); });
  std::thread listen([&] {
    heard = caller.ReadSignal();
    done = true;
  });
  EXPECT_TRUE(Pump([&] { return done.load(); }));
  listen.join();
  send.join();
  EXPECT_EQ(heard, "bye");
  caller.Close();
  EXPECT_TRUE(Pump([&] { return relay.Channels().Count() == 0; }));
}

// While one client floods its own channel with messages the relay ignores,
// an unrelated pair goes through its whole exchange, and the flood is still
// handled to its end.
TEST_F(SignalServerLoad, AnUnrelatedPairCompletesWhileAChannelFloods) {
  Start();
  RawPeer flooder, partner;
  ASSERT_TRUE(flooder.Connect(port) && flooder.SendUpgrade("/flood") && flooder.ReadUpgradeReply());
  ASSERT_TRUE(Pump([&] { return Channel("/flood") != nullptr; }));
  ASSERT_EQ(flooder.ReadSignal(), "sdp-offer");
  ASSERT_TRUE(partner.Connect(port) && partner.SendUpgrade("/flood") && partner.ReadUpgradeReply());
  ASSERT_TRUE(Pump([&] { return Channel("/flood")->Callee() != nullptr; }));
  ASSERT_EQ(partner.ReadSignal(), "sdp-answer");

  const std::string noop = RawPeer::SignalFrame("noop", "");
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += noop;
  flood += RawPeer::SignalFrame("offer", "end");
  std::string last, failure;
  bool paired = false;
  std::atomic<int> finished{0};
  std::thread send([&] { flooder.Send(flood); });
  std::thread digest([&] {
    partner.SetReadTimeout(60000);
    last = partner.ReadSignal();
    ++finished;
  });
  std::thread pair([&] {
    std::vector<double> latency;
    paired = sigtest::RunPair(port, "/pair", latency, &failure);
    ++finished;
  });
  EXPECT_TRUE(Pump([&] { return finished == 2; }));
  pair.join();
  digest.join();
  send.join();
  EXPECT_TRUE(paired) << failure;
  EXPECT_EQ(last, "remote-offer:end");
}

}  // namespace
