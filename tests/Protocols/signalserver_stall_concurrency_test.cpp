// In the program's mode the relay's steps run on the main thread: a peer that
// stops reading must not hold up the main thread, and so every other channel.
#include <gtest/gtest.h>

#include <string>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"
#include "signalserver_raw_peer.h"
#include "test_timing.h"

namespace {

using sigtest::RawPeer;

TEST(SignalServerStall, APeerThatStopsReadingHoldsUpNoOtherChannel) {
  TjxoWSPServer_RTCPeerConnection relay;  // outlives the server that routes to it
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neAsynchronous);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  server.RegisterProtocol(&relay);
  server.SetActive(true);
  const int port = server.BoundPort();
  auto pump = [](const std::function<bool()>& done) {
    // The relay moves megabytes here: a sanitizer on a busy machine needs time.
    return jxo::plat::Application::Instance().WaitPumping(done, 20000 * jxo::test::kSlowFactor);
  };
  auto channel = [&](const char* aPath) { return relay.Channels().GetChannel(aPath); };

  // The caller reads its role, then nothing more, through a tiny receive buffer.
  RawPeer slow, callee, other;
  ASSERT_TRUE(slow.Connect(port, 4096) && slow.SendUpgrade("/slow") && slow.ReadUpgradeReply());
  ASSERT_TRUE(pump([&] { return channel("/slow") != nullptr; }));
  ASSERT_EQ(slow.ReadSignal(), "sdp-offer");
  ASSERT_TRUE(callee.Connect(port) && callee.SendUpgrade("/slow") && callee.ReadUpgradeReply());
  ASSERT_TRUE(pump([&] { return channel("/slow")->Callee() != nullptr; }));
  ASSERT_EQ(callee.ReadSignal(), "sdp-answer");
  ASSERT_TRUE(callee.SendSignal("answer", "sdp"));
  // Far more candidates than the sockets between server and caller can hold.
  constexpr int kCandidates = 200;
  for (int i = 0; i < kCandidates; ++i)
    ASSERT_TRUE(callee.SendSignal("candidate", std::to_string(i) + std::string(40000, 'c')));
  ASSERT_TRUE(pump([&] { return channel("/slow")->Callee()->Candidates().size() == size_t(kCandidates); }));
  EXPECT_GT(relay.Outbox().Pending(), 0u);  // the relay to the caller is stuck

  // Another channel is served at once all the same.
  ASSERT_TRUE(other.Connect(port) && other.SendUpgrade("/other") && other.ReadUpgradeReply());
  ASSERT_TRUE(pump([&] { return channel("/other") != nullptr; }));
  EXPECT_EQ(other.ReadSignal(), "sdp-offer");
  EXPECT_GT(relay.Outbox().Pending(), 0u);

  // Once the caller is gone its writer gives up and the channels empty.
  slow.Close();
  callee.Close();
  other.Close();
  EXPECT_TRUE(pump([&] { return relay.Channels().Count() == 0 && relay.Outbox().Writers() == 0; }));
  server.SetActive(false);
  server.UnRegisterProtocol(&relay);
}

}  // namespace
