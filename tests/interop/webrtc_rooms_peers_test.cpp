// The "webrtc.talvoro" rooms on the live WebSocket server against
// python3-websockets clients over loopback: member counts, relays within a
// room, and what a client outside a room cannot do.
#include <gtest/gtest.h>

#include <string>

#include "json_subprotocol_clients.h"
#include "jxoWebSocket_Protocol_WebRTC_Server.h"
#include "test_log.h"

namespace {

// Builds one request, with the values pasted in unescaped, so they must hold no quotes or
// backslashes. Join("subscribe", "r", "1") asks for channel r with id "1"; with an empty aId the
// id member is left out altogether.
std::string Join(const std::string& aVerb, const std::string& aRoom, const std::string& aId = {}) {
  return R"({"jsonrpc":"2.0","method":"jxo@)" + aVerb + R"(","params":{"channel":")" + aRoom + "\"}" +
         (aId.empty() ? "" : ",\"id\":\"" + aId + "\"") + "}";
}
// The answer to a subscription: the room's member count in "message".
std::string Count(const std::string& aRoom, const std::string& aCount, const std::string& aId = {}) {
  // The count travels as a string, so two members read "message":"2". The id is present just where
  // the request carried one.
  return R"({"jsonrpc":"2.0","method":"jxo@subscribe","params":{"message":")" + aCount + R"(","channel":")" + aRoom +
         "\"}" + (aId.empty() ? "" : ",\"id\":\"" + aId + "\"") + "}";
}
// aWebRTC goes in as raw JSON, not as a quoted string, so it must be a complete value such as {}.
// It stands last here, while the relayed text expected below has it first.
std::string Relay(const std::string& aRoom, const std::string& aWebRTC) {
  return R"({"jsonrpc":"2.0","method":"jxo@webrtc","params":{"channel":")" + aRoom + R"("},"webrtc":)" + aWebRTC + "}";
}

class Rooms : public TjxoWSProtocol_WebRTC_Server {
 public:
  // Runs while log and the override below still exist. After this body the members are destroyed
  // and virtual calls no longer reach this class.
  ~Rooms() override { BeginDestroy(); }
  // Logged once a disconnect has been handled whole.
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override {
    // The base must finish first: the test reads member counts as soon as it sees "gone", and
    // logging earlier would let it read them before the member was taken out.
    TjxoWSProtocol_WebRTC_Server::DoNotifyDisconnect(aConnection, aCode);
    log.Add("gone");
  }
  jxo::test::EventLog log;
};

TEST(WebRTCRoomsPeers, MembersCountRelayAndLeave) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Rooms rooms;
  jxo::plat::StringList servers;
  servers.Add(R"([{"urls":"stun:127.0.0.1:3478"}])");
  TjxoWSWebRTC_Options options;
  options.SetIceServers(servers);
  rooms.SetWebRTC(options);
  // Decides each subscription by room name: "closed" is refused, every other name is accepted.
  rooms.OnBeforeSubscription = [](TjxoWSConnection*, const std::string& room, bool& accept) {
    accept = room != "closed";
  };
  rooms.OnMessage = [&rooms](TjxoWSConnection*, const std::string& t) { rooms.log.Add("message " + t); };
  // Declared after rooms and before the clients, so destruction runs the other way: clients first,
  // then the live server, then the protocol it refers to.
  subproto::LiveServer live(rooms);
  subproto::Clients c(live.Url());
  for (const char* name : {"A", "B", "C", "D", "E"}) ASSERT_TRUE(c.Open(name, "webrtc.talvoro"));
  // In a raw string \r\n stays as backslashes and letters, not as a line break.
  const std::string ice = R"({"method":"jxo@iceservers", "iceservers":[{"urls":"stun:127.0.0.1:3478"}]\r\n})";
  const std::string offer = R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})";
  const std::string broadcast =
      R"({"jsonrpc":"2.0","result":{"method":"jxo@message","channel":"","message":"hi"},"id":"5"})";
  // The steps share one server, so each count builds on the steps before it. Room r goes to 1 with
  // A, 2 with B, stays 2 when A joins again, drops to 1 without B, returns to 2 with C, is
  // unchanged by E's needless leave, and ends at 3 with E. An empty expectation list means that no
  // client should receive anything.
  subproto::RunSteps(c, {
    {"every client gets the ICE servers on connect", {},
     {{"A", {ice}}, {"B", {ice}}, {"C", {ice}}, {"D", {ice}}, {"E", {ice}}}},
    {"the first member is told 1", {"SEND A " + Join("subscribe", "r", "1")}, {{"A", {Count("r", "1", "1")}}}},
    {"the second is told 2", {"SEND B " + Join("subscribe", "r", "1")}, {{"B", {Count("r", "2", "1")}}}},
    {"a relay reaches the other members, not its sender, and begins with the webrtc member",
     {"SEND A " + Relay("r", offer)},
     {{"B", {R"({"webrtc":)" + offer + R"(,"jsonrpc":"2.0","method":"jxo@webrtc","params":{"channel":"r"}})"}}}},
    {"an empty webrtc member is not written back; the message keeps its method", {"SEND B " + Relay("r", "{}")},
     {{"A", {R"({"jsonrpc":"2.0","method":"jxo@webrtc","params":{"channel":"r"}})"}}}},
    {"a client outside the room, or without a room, relays nothing",
     {"SEND C " + Relay("r", offer), "SEND C " + Relay("", offer)}, {}},
    {"joining twice counts once", {"SEND A " + Join("subscribe", "r")}, {{"A", {Count("r", "2")}}}},
    {"a refused room gets no answer", {"SEND C " + Join("subscribe", "closed")}, {}},
    {"leaving is confirmed", {"SEND B " + Join("unsubscribe", "r", "3")},
     {{"B", {R"({"jsonrpc":"2.0","method":"jxo@unsubscribe","params":{"channel":"r"},"id":"3"})"}}}},
    {"and takes one member off the count", {"SEND C " + Join("subscribe", "r")}, {{"C", {Count("r", "2")}}}},
    {"leaving a room one never joined changes no count",
     {"SEND E " + Join("unsubscribe", "r"), "SEND E " + Join("subscribe", "r")},
     {{"E", {R"({"jsonrpc":"2.0","method":"jxo@unsubscribe","params":{"channel":"r"}})", Count("r", "3")}}}},
    {"a broadcast reaches every connection of the protocol",
     {R"(SEND D {"jsonrpc":"2.0","method":"jxo@broadcast","params":{"message":"hi"},"id":"5"})"},
     {{"A", {broadcast}}, {"B", {broadcast}}, {"C", {broadcast}}, {"D", {broadcast}}, {"E", {broadcast}}}},
    {"jxo@protocol; other methods go to OnMessage",
     {R"(SEND A {"jsonrpc":"2.0","method":"jxo@protocol"})", R"(SEND A {"jsonrpc":"2.0","method":"hello"})"},
     {{"A", {"webrtc.talvoro"}}}},
  });
  EXPECT_TRUE(rooms.log.Find(R"(message {"jsonrpc":"2.0","method":"hello"})").size()) << rooms.log.All();
  // The three are A, C and E.
  EXPECT_EQ(rooms.GetMemberCount(rooms.ChannelKey("R")), 3);  // room names ignore letter case

  // A member that drops leaves every room it was in.
  c.Cmd("SEND A " + Join("subscribe", "s"));
  // Waiting for the answer makes sure A is in s before its connection is dropped.
  EXPECT_EQ(c.Sync(), (subproto::Received{{"A", {Count("s", "1")}}}));
  c.Cmd("DROP A");
  // The server notices the drop on its own time, so the counts below mean something only after
  // this wait.
  ASSERT_TRUE(rooms.log.WaitFor("gone"));
  // C and E remain of A, C and E.
  EXPECT_EQ(rooms.GetMemberCount(rooms.ChannelKey("r")), 2);
  EXPECT_EQ(rooms.GetMemberCount(rooms.ChannelKey("s")), 0);
  // Room s lost its last member and is no longer counted, which leaves r alone.
  EXPECT_EQ(rooms.RoomCount(), 1u);
  c.Cmd("SEND D " + Join("subscribe", "r"));
  // 1006 is the code a client reports when the connection ended without a close frame. D joins C
  // and E, so it is told 3.
  EXPECT_EQ(c.Sync(), (subproto::Received{{"A", {"closed 1006"}}, {"D", {Count("r", "3")}}}));
}

}  // namespace
