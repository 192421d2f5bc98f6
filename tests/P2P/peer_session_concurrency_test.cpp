// The peer session's pair references under several threads at once (the UDP
// reading thread choosing, a writer, the application clearing), and the
// session going while its socket still receives datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_ICE_Client.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoP2P_PeerSession.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"

namespace {

// Shutdown runs in this destructor, before destruction of the base part begins. The using lines
// let the tests call the session's internal steps directly.
class Session : public TPeerSession {
 public:
  ~Session() override { Shutdown(); }
  using TPeerSession::DoICECandidatePairNominated;
  using TPeerSession::DoICEMessage;
};

TjxoICE_CandidatePtr Host(uint16_t aPort) {
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->F_Type = ictHost;
  c->FAddress = "127.0.0.1";
  c->FPort = aPort;
  c->FComponent = 1;
  c->FFoundation = "1";
  c->ComputePriority();
  return c;
}

TEST(PeerSessionConcurrency, ChoosingWritingReadingAndClearing) {
  jxo::plat::UdpSocket sink, deadServer;
  sink.Open("127.0.0.1", 0);
  deadServer.Open("127.0.0.1", 0);
  std::atomic<int> connects{0}, messages{0};  // outlive the session's handlers
  Session s;
  // The socket at this port stays bound but is not read here, so requests sent to it get no
  // answer.
  s.RTCOptions().ICE.Port = deadServer.LocalPort();
  s.OnRTCConnect = [&](TPeerSession_Base*, const TjxoICE_CandidatePairPtr&) { ++connects; };
  s.OnRTCMessage = [&](TPeerSession_Base*, const TBytes&) { ++messages; };
  s.ICEClient();  // parts made up front, as gathering would

  std::atomic<bool> stop{false};
  std::thread chooser([&] {
    // Priorities rise from 1 to 300, so each new pair outranks the one before and can replace it.
    for (uint64_t i = 1; i <= 300; ++i) {
      auto p = std::make_shared<TjxoICE_CandidatePair>();
      p->FLocal = Host(1);
      p->FRemote = Host(sink.LocalPort());
      p->FPriority = i;
      s.DoICECandidatePairNominated(p);
    }
  });
  std::thread writer([&] {
    while (!stop) s.WriteData("x");
  });
  std::thread reader([&] {
    const TBytes b{'y'};
    while (!stop) {
      s.DoICEMessage("127.0.0.1", sink.LocalPort(), b);
      // p holds its own shared reference, so the pair stays alive while the chooser replaces the
      // session's one.
      if (auto p = s.RTCPairConnection()) (void)p->FRemote->FPort;
      s.Clear();
    }
  });
  chooser.join();
  // The chooser ends by itself; the other two loop until this flag is set, so it must come before
  // their joins.
  stop = true;
  writer.join();
  reader.join();
  // Only a lower bound is checked, because the exact count depends on how the threads interleave.
  EXPECT_GT(connects.load(), 0);
}

TEST(PeerSessionConcurrency, GoesWhileDatagramsArrive) {
  jxo::plat::UdpSocket peer, deadServer;
  peer.Open("127.0.0.1", 0);
  deadServer.Open("127.0.0.1", 0);
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> messages{0};
    auto s = std::make_unique<Session>();
    s->RTCOptions().ICE.Port = deadServer.LocalPort();
    s->OnRTCMessage = [&](TPeerSession_Base*, const TBytes&) { ++messages; };
    s->ICEClient()->AddRTCIceCandidate(Host(peer.LocalPort())->CandidateText());
    s->TURNClient()->SendRequest();  // opens the socket
    // The port is known only once SendRequest has opened the socket.
    const uint16_t port = uint16_t(s->TURNClient()->UDPClient().GetSocket()->GetLocalPort());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      const TBytes hello{'h', 'e', 'l', 'l', 'o'};
      while (!stop) peer.SendTo("127.0.0.1", port, hello);
    });
    // Waits until datagrams reach the handler, with a deadline so that a silent socket fails the
    // test and does not hang it.
    const uint64_t end = jxo::plat::TickCount64() + 5000;
    while (messages.load() == 0 && jxo::plat::TickCount64() < end) std::this_thread::yield();
    EXPECT_GT(messages.load(), 0);
    // The session is destroyed while the flood is still sending; stopping the thread first would
    // remove the overlap under test.
    s.reset();
    stop = true;
    flood.join();
  }
}

}  // namespace
