// The signalling relay: channels of a caller and a callee per request path,
// driven step by step on in-memory connections.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "protocols_test_util.h"

namespace {

using prototest::NewPeer;
using prototest::Signals;
using Peers = std::map<std::string, std::shared_ptr<TjxoWSConnection_Memory>>;

struct Step {
  std::string who;
  std::string action;  // connect <path>, send <cmd[:data]>, raw <text>, leave
  std::string arg;
  std::map<std::string, std::vector<std::string>> expect;  // every other live peer expects nothing
};

std::string Encode(const std::string& aArg) {
  TjxoWSMessageRTCPeerConnection m;
  const size_t colon = aArg.find(':');
  m.Command = aArg.substr(0, colon);
  if (colon != std::string::npos) m.Data = aArg.substr(colon + 1);
  return m.Write();
}

void RunSteps(TjxoWSProtocol_RTCPeerConnection_Server& aProtocol, const std::vector<Step>& aSteps) {
  Peers peers;
  int n = 0;
  for (const Step& s : aSteps) {
    ++n;
    if (s.action == "connect") {
      peers[s.who] = NewPeer(s.arg);
      aProtocol.DoNotifyConnect(peers[s.who]);
    } else if (s.action == "send") {
      aProtocol.DoNotifyMessage(peers.at(s.who), Encode(s.arg));
    } else if (s.action == "raw") {
      aProtocol.DoNotifyMessage(peers.at(s.who), s.arg);
    } else if (s.action == "leave") {
      aProtocol.DoNotifyDisconnect(peers.at(s.who), 1000);
    }
    for (auto& [name, peer] : peers) {
      auto it = s.expect.find(name);
      const std::vector<std::string> want = it == s.expect.end() ? std::vector<std::string>{} : it->second;
      EXPECT_EQ(Signals(*peer), want) << "step " << n << " (" << s.who << " " << s.action << " " << s.arg
                                      << "), peer " << name;
    }
    if (s.action == "leave") peers.erase(s.who);
  }
}

TEST(SignallingRelay, MessageSequenceOfOneChannel) {
  TjxoWSPServer_RTCPeerConnection protocol;
  RunSteps(protocol,
      {
          {"C", "connect", "/room", {{"C", {"sdp-offer"}}}},
          {"C", "send", "offer:sdp-of-C", {}},  // stored: no callee yet
          {"C", "send", "candidate:x", {}},
          {"C", "send", "candidate:y", {}},
          {"C", "send", "candidate:z", {}},
          // Newest candidate first, "sdp-answer" last; no "connectivity": E has none.
          {"E",
           "connect",
           "/room",
           {{"E", {"remote-offer:sdp-of-C", "remote-candidate:z", "remote-candidate:y", "remote-candidate:x",
                   "sdp-answer"}}}},
          {"E", "send", "candidate:e1", {}},  // pending until E's answer is relayed
          {"E", "send", "answer:sdp-of-E", {{"C", {"remote-answer:sdp-of-E", "remote-candidate:e1"}}}},
          {"E", "send", "candidate:e2", {{"C", {"remote-candidate:e2", "connectivity"}}, {"E", {"connectivity"}}}},
          // A known candidate in other letter case is not relayed; the check repeats.
          {"E", "send", "candidate:E2", {{"C", {"connectivity"}}, {"E", {"connectivity"}}}},
          {"C", "send", "answer:from-the-caller", {}},
          {"E", "send", "offer:from-the-callee", {}},
          {"C", "send", "candidate:w", {{"E", {"remote-candidate:w", "connectivity"}}, {"C", {"connectivity"}}}},
          // A third peer is closed with 1000 and hears no signalling message.
          {"X", "connect", "/room", {{"X", {"close 1000"}}}},
          {"X", "leave", "", {}},
          {"C", "leave", "", {{"E", {"bye"}}}},
          // The callee alone keeps the path: newcomers are refused, its candidates stay pending.
          {"Y", "connect", "/room", {{"Y", {"close 1000"}}}},
          {"Y", "leave", "", {}},
          {"E", "send", "candidate:e3", {}},
          {"E", "leave", "", {}},
          {"Z", "connect", "/room", {{"Z", {"sdp-offer"}}}},
      });
  EXPECT_EQ(protocol.Channels().Count(), 1);
}

TEST(SignallingRelay, PathsDifferingInCaseOrQueryAreDifferentChannels) {
  TjxoWSPServer_RTCPeerConnection protocol;
  RunSteps(protocol, {
                    {"A", "connect", "/room", {{"A", {"sdp-offer"}}}},
                    {"B", "connect", "/Room", {{"B", {"sdp-offer"}}}},
                    {"D", "connect", "/room?x=1", {{"D", {"sdp-offer"}}}},
                    // The caller of /room has sent nothing yet: only the role.
                    {"F", "connect", "/room", {{"F", {"sdp-answer"}}}},
                    {"F", "leave", "", {{"A", {"bye"}}}},
                    // The callee left: the next peer becomes the callee.
                    {"G", "connect", "/room", {{"G", {"sdp-answer"}}}},
                    {"A", "leave", "", {{"G", {"bye"}}}},
                });
  EXPECT_EQ(protocol.Channels().Count(), 3);
}

TEST(SignallingRelay, AnswerAfterCandidatesReleasesThemWithoutConnectivity) {
  TjxoWSPServer_RTCPeerConnection protocol;
  RunSteps(protocol,
      {
          {"C", "connect", "/p", {{"C", {"sdp-offer"}}}},
          {"C", "send", "offer:o1", {}},
          {"C", "send", "candidate:c1", {}},
          {"E", "connect", "/p", {{"E", {"remote-offer:o1", "remote-candidate:c1", "sdp-answer"}}}},
          {"E", "send", "candidate:e1", {}},
          {"E", "send", "answer:a1", {{"C", {"remote-answer:a1", "remote-candidate:e1"}}}},
          // The next offer sends the description again and runs the check.
          {"C", "send", "offer:o2", {{"E", {"remote-offer:o2", "connectivity"}}, {"C", {"connectivity"}}}},
      });
}

TEST(SignallingRelay, BadTextsAreReportedOrIgnoredAndTheConnectionGoesOn) {
  std::vector<std::string> errors;
  TjxoWSPServer_RTCPeerConnection protocol;
  protocol.OnError = [&](TjxoWSConnection*, const std::string& e) { errors.push_back(e); };
  protocol.OnRawMessage = [](TjxoWSConnection*, const std::string& t, bool& handled) { handled = t == "mine"; };
  RunSteps(protocol, {
                    {"C", "connect", "/r", {{"C", {"sdp-offer"}}}},
                    {"C", "raw", "not json", {}},
                    {"C", "raw", R"({"cmd":"hello","data":""})", {}},
                    {"C", "raw", R"({"data":"eA=="})", {}},
                    {"C", "raw", "mine", {}},
                    {"C", "send", "offer:o", {}},
                    // A corrupt payload is refused, not stored as an empty description.
                    {"C", "raw", R"({"cmd":"offer","data":"b!"})", {}},
                    {"E", "connect", "/r", {{"E", {"remote-offer:o", "sdp-answer"}}}},
                });
  ASSERT_EQ(errors.size(), 2u);
}

// A peer that goes over a bound is closed with 1008 and reported; what it
// sends afterwards counts for nothing, and its channel goes on as when it leaves.
TEST(SignallingRelay, PeersOverTheBoundsAreClosedWith1008) {
  std::vector<std::string> errors;
  TjxoWSPServer_RTCPeerConnection protocol;
  protocol.MaxCandidates = 2;
  protocol.MaxCandidateSize = 8;
  protocol.MaxDescriptionSize = 4;
  protocol.OnError = [&](TjxoWSConnection*, const std::string& e) { errors.push_back(e); };
  RunSteps(protocol,
      {
          {"C", "connect", "/b", {{"C", {"sdp-offer"}}}},
          {"C", "send", "offer:1234", {}},
          {"E", "connect", "/b", {{"E", {"remote-offer:1234", "sdp-answer"}}}},
          {"E", "send", "answer:12345", {{"E", {"close 1008"}}}},
          {"E", "send", "candidate:e1", {}},
          {"E", "leave", "", {{"C", {"bye"}}}},
          {"F", "connect", "/b", {{"F", {"remote-offer:1234", "sdp-answer"}}}},
          {"F", "send", "answer:a", {{"C", {"remote-answer:a"}}}},
          {"C", "send", "candidate:c1", {{"F", {"remote-candidate:c1"}}}},
          {"C", "send", "candidate:c2", {{"F", {"remote-candidate:c2"}}}},
          // A known candidate (in any letter case) is no new one, at the bound too.
          {"C", "send", "candidate:C2", {}},
          {"C", "send", "candidate:c3", {{"C", {"close 1008"}}}},
          {"C", "send", "offer:o", {}},
          {"C", "leave", "", {{"F", {"bye"}}}},
          {"G", "connect", "/g", {{"G", {"sdp-offer"}}}},
          {"G", "send", "candidate:123456789", {{"G", {"close 1008"}}}},
      });
  EXPECT_EQ(errors, (std::vector<std::string>{"Description too large", "Too many candidates", "Candidate too large"}));
}

// Everything waiting for a peer that does not read goes once it passes the
// outbox's bound, and so does the peer (without a close frame: it reads nothing).
TEST(SignallingRelay, PeerWhoseQueuePassesTheBoundIsDropped) {
  TjxoWSPServer_RTCPeerConnection protocol;
  protocol.Outbox().MaxQueuedBytes = 200;
  auto caller = NewPeer("/q"), callee = NewPeer("/q");
  protocol.DoNotifyConnect(caller);
  for (const std::string& m : {"offer:" + std::string(60, 'o'), "candidate:" + std::string(60, 'x'),
                               "candidate:" + std::string(60, 'y')})
    protocol.DoNotifyMessage(caller, Encode(m));
  // Joining releases more than the bound for the callee in one step.
  protocol.DoNotifyConnect(callee);
  EXPECT_TRUE(callee->Disconnected());
  EXPECT_TRUE(Signals(*callee).empty());
  EXPECT_EQ(protocol.Outbox().Pending(), 0u);
  EXPECT_FALSE(caller->Disconnected());
  protocol.DoNotifyDisconnect(callee, 1006);
  EXPECT_EQ(Signals(*caller), (std::vector<std::string>{"sdp-offer", "bye"}));
}

TEST(SignallingRelay, RefusedPeerStillRaisesConnectAndDisconnect) {
  std::vector<std::string> events;
  TjxoWSPServer_RTCPeerConnection protocol;
  protocol.OnConnect = [&](TjxoWSConnection* c) { events.push_back("connect " + c->GetURL()); };
  protocol.OnDisconnect = [&](TjxoWSConnection* c, int code) {
    events.push_back("disconnect " + c->GetURL() + " " + std::to_string(code));
  };
  auto a = NewPeer("/x"), b = NewPeer("/x"), c = NewPeer("/x");
  protocol.DoNotifyConnect(a);
  protocol.DoNotifyConnect(b);
  protocol.DoNotifyConnect(c);
  EXPECT_TRUE(c->Disconnected());
  EXPECT_FALSE(a->Disconnected());
  protocol.DoNotifyDisconnect(c, 1000);
  EXPECT_EQ(events, (std::vector<std::string>{"connect /x", "connect /x", "connect /x", "disconnect /x 1000"}));
  // The channel keeps both of its peers.
  auto channel = protocol.Channels().GetChannel("/x");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->Caller()->GUID, a->Guid());
  EXPECT_EQ(channel->Callee()->GUID, b->Guid());
}

TEST(SignallingRelay, ChannelListBookkeeping) {
  TjxoRTCChannels channels;
  auto a = NewPeer("/c"), b = NewPeer("/c");
  auto ch = channels.GetNewChannel("/c");
  EXPECT_EQ(channels.GetNewChannel("/c"), ch);
  EXPECT_FALSE(channels.ChannelExists("/C"));
  ch->SetCaller(std::make_unique<TjxoRTCChannelClient>(a));
  ch->SetCallee(std::make_unique<TjxoRTCChannelClient>(b));
  EXPECT_EQ(channels.GetChannelClient("/c", b->Guid()), ch->Callee());
  channels.DeleteChannelClient("/c", "nobody");
  channels.DeleteChannelClient("/c", a->Guid());
  EXPECT_TRUE(channels.ChannelExists("/c"));  // the callee is still there
  EXPECT_EQ(ch->Caller(), nullptr);
  channels.DeleteChannelClient("/c", b->Guid());
  EXPECT_FALSE(channels.ChannelExists("/c"));
  // Presence tests never create a client; the getters do.
  TjxoRTCChannel empty("/e");
  EXPECT_EQ(empty.GetClientByGuid(""), nullptr);
  empty.GetCaller();
  EXPECT_NE(empty.Caller(), nullptr);
  // Candidates: case-insensitive duplicates, pending kept in arrival order.
  TjxoRTCChannelClient client;
  for (const char* cand : {"a 1", "B 2", "A 1", "b 2", "c 3"}) client.AddCandidate(cand);
  EXPECT_EQ(client.Candidates(), (std::vector<std::string>{"a 1", "B 2", "c 3"}));
  EXPECT_EQ(client.CandidatesPending(), client.Candidates());
  client.WriteData("bye", "");  // no connection: nothing happens
}

// Attached to a server, the object takes the server's notify mode, so in a
// program the steps run on the main thread.
TEST(SignallingRelay, AttachedObjectRunsStepsInTheServersMode) {
  jxo::plat::ThreadId ranOn = 0;
  prototest::FakeServer server;
  server.SetNotifyEvents(neAsynchronous);
  TjxoWSPServer_RTCPeerConnection protocol;
  server.RegisterProtocol(&protocol);
  EXPECT_EQ(protocol.NotifyEvents(), neAsynchronous);
  auto peer = NewPeer("/main");
  protocol.OnConnect = [&](TjxoWSConnection*) { ranOn = jxo::plat::CurrentThreadId(); };
  std::thread reader([&] { server.DoEventConnect(peer); });
  reader.join();
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return peer->OutputSize() > 0; }, 5000));
  EXPECT_EQ(ranOn, jxo::plat::Application::Instance().MainThreadId());
  EXPECT_EQ(Signals(*peer), std::vector<std::string>{"sdp-offer"});
  server.UnRegisterProtocol(&protocol);
}

}  // namespace
