// The "apprtc.talvoro" rooms on the live WebSocket server: the HTTP side
// driven with curl (join, message, ICE servers; the replies checked byte for
// byte and read back by python's json), the WebSocket side with
// python3-websockets clients (register, relays, bye, a disconnect as bye).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json_subprotocol_clients.h"
#include "jxoWebSocket_Protocol_AppRTC_Server.h"
#include "test_certs.h"
#include "test_log.h"

namespace {

const char* const kBye = R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})";
const char* const kByeNotice = R"({"msg":"{\"type\":\"bye\"}","error":""})";

// The join reply with <INITIATOR>, <MESSAGES> and <ID> to fill in.
const char* const kJoin =
    R"({"params": {"is_initiator": "<INITIATOR>", "room_link": "http://127.0.0.1/r/r1", "version_info": )"
    R"("{\"gitHash\": \"20cdd7652d58c9cf47ef92ba0190a5505760dc05\", \"branch\": \"master\", )"
    R"(\"time\": \"Fri Mar 9 17:06:42 2019 +0100\"}", "messages": <MESSAGES>, "error_messages": [], )"
    R"("client_id": "<ID>", "ice_server_transports": "", "bypass_join_confirmation": "false", "wss_url": "", )"
    R"("media_constraints": "{\"audio\": true, \"video\": {\"width\": {\"min\": 1280}, \"height\": {\"min\": 720}}}", )"
    R"("include_loopback_js": "", "is_loopback": "false", "offer_options": "{}", )"
    R"("pc_constraints": "{\"optional\": []}", )"
    R"("pc_config": "{\"rtcpMuxPolicy\": \"require\", \"bundlePolicy\": \"max-bundle\", \"iceServers\": []}", )"
    R"("wss_post_url": "", "ice_server_url": "/iceservers", "warning_messages": [], "room_id": "r1", )"
    R"("include_rtstats_js": ""}, "result": "SUCCESS"})";

std::string Fill(std::string aText, const std::string& aInitiator, const std::string& aMessages,
                 const std::string& aId) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"<INITIATOR>", aInitiator},
                          {"<MESSAGES>", aMessages}, {"<ID>", aId}})
    aText.replace(aText.find(from), from.size(), to);
  return aText;
}

struct Reply {
  std::string head, body;
};

// A POST with curl; the reply's head and body.
Reply Post(const std::string& aUrl, const std::string& aBody = {}) {
  std::string out;
  jxo::test::RunProgram({"/usr/bin/curl", "-s", "-i", "--max-time", "10", "--data-binary", aBody, aUrl}, &out);
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, {}};
  return {out.substr(0, end), out.substr(end + 4)};
}

// What python makes of a join reply: "ok <is_initiator> <first message's sdp,
// repr> <messages>".
std::string PythonReads(const std::string& aJSON) {
  std::string out;
  jxo::test::RunProgram({"/usr/bin/python3", "-c",
                         "import json,sys\n"
                         "p = json.loads(sys.argv[1])['params']\n"
                         "m = p['messages']\n"
                         "json.loads(p['media_constraints']); json.loads(p['pc_config'])\n"
                         "print('ok', p['is_initiator'], repr(json.loads(m[0])['sdp']) if m else '-', len(m))",
                         aJSON},
                        &out);
  return out;
}

class Rooms : public TjxoWSProtocol_AppRTC_Server {
 public:
  ~Rooms() override { BeginDestroy(); }
  // Logged once a disconnect has been handled whole.
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override {
    TjxoWSProtocol_AppRTC_Server::DoNotifyDisconnect(aConnection, aCode);
    log.Add("gone");
  }
  jxo::test::EventLog log;
};

TEST(AppRTCRoomsPeers, JoinRegisterRelayAndLeave) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Rooms rooms;
  rooms.AppRTC().RoomLink = "http://127.0.0.1/r/";
  rooms.AppRTC().IceServers.Add(R"([{"urls":"stun:127.0.0.1:3478"}])");
  rooms.Limits.MessageSize = 100;
  rooms.OnError = [&rooms](TjxoWSConnection*, const std::string& e) { rooms.log.Add("error " + e); };
  subproto::LiveServer live(rooms);
  const std::string base = live.Url("http") + "/jxo/protocol/apprtc.talvoro/";
  const std::regex guid("\"client_id\": \"([0-9A-F]{32})\"");
  std::smatch m;

  // HTTP: the first join starts the call; what it posts waits for the second.
  const Reply first = Post(base + "join/r1");
  EXPECT_NE(first.head.find("200"), std::string::npos) << first.head;
  EXPECT_NE(first.head.find("Content-Type: text/html"), std::string::npos) << first.head;
  ASSERT_TRUE(std::regex_search(first.body, m, guid)) << first.body;
  const std::string id1 = m[1];
  EXPECT_EQ(first.body, Fill(kJoin, "true", "[]", id1));
  EXPECT_EQ(PythonReads(first.body), "ok true - 0\n");
  const std::string offer = R"({"type":"offer","sdp":"v=0\r\n"})";
  EXPECT_EQ(Post(base + "message/r1/" + id1, offer).body, R"({"result": "SUCCESS"})");
  EXPECT_EQ(Post(base + "message/r1/" + id1, "tab\there").body, R"({"result": "SUCCESS"})");
  EXPECT_EQ(Post(base + "message/r1/" + id1, std::string(101, 'x')).body, R"({"result": "ERROR"})");

  const Reply second = Post(base + "join/r1");
  ASSERT_TRUE(std::regex_search(second.body, m, guid)) << second.body;
  const std::string id2 = m[1];
  EXPECT_NE(id1, id2);
  EXPECT_EQ(second.body, Fill(kJoin, "false", R"(["{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}","tab\there"])", id2));
  EXPECT_EQ(PythonReads(second.body), "ok false 'v=0\\r\\n' 2\n");
  EXPECT_EQ(Post(base + "join/r1").body, R"({"result": "FULL"})");
  EXPECT_EQ(Post(base + "join").body, R"({"result": "ERROR"})");
  EXPECT_EQ(Post(base + "iceservers").body, "[{\"urls\":\"stun:127.0.0.1:3478\"}]\r\n");

  // WebSocket: each client registers; a stranger cannot take a bound client.
  subproto::Clients c(live.Url());
  for (const char* name : {"A", "B", "X"}) ASSERT_TRUE(c.Open(name, "apprtc.talvoro"));
  auto reg = [](const std::string& aId) { return R"({"cmd":"register","roomid":"r1","clientid":")" + aId + "\"}"; };
  const std::string hello = R"({"cmd":"send","msg":"{\"type\":\"candidate\",\"candidate\":\"a b\"}"})";
  subproto::RunSteps(c, {
    {"each client registers", {"SEND A " + reg(id1), "SEND B " + reg(id2)}, {}},
    {"a stranger's register of a bound client is refused", {"SEND X " + reg(id1)}, {}},
    {"send texts go byte for byte to the other client", {"SEND A " + hello, R"(SEND B {"cmd":"send","msg":"x"})"},
     {{"B", {hello}}, {"A", {R"({"cmd":"send","msg":"x"})"}}}},
    {"the stranger's texts go nowhere; texts without cmd are ignored",
     {R"(SEND X {"cmd":"send","msg":"x"})", R"(SEND A {"msg":"x"})", "SEND A no json"}, {}},
    {"bye: the other client hears it", {std::string("SEND A ") + kBye}, {{"B", {kByeNotice}}}},
  });
  EXPECT_EQ(rooms.log.Count("error "), 1u) << rooms.log.All();

  // The freed first slot goes to the next join, which does not start the call.
  const Reply third = Post(base + "join/r1");
  ASSERT_TRUE(std::regex_search(third.body, m, guid)) << third.body;
  const std::string id3 = m[1];
  EXPECT_EQ(third.body, Fill(kJoin, "false", "[]", id3));
  subproto::RunSteps(c, {
    {"the new client registers and reaches the one that stayed",
     {"SEND X " + reg(id3), R"(SEND X {"cmd":"send","msg":"y"})"}, {{"B", {R"({"cmd":"send","msg":"y"})"}}}},
  });

  // A registered client that drops leaves as with bye.
  c.Cmd("DROP B");
  ASSERT_TRUE(rooms.log.WaitFor("gone"));
  EXPECT_EQ(c.Sync(), (subproto::Received{{"B", {"closed 1006"}}, {"X", {kByeNotice}}}));
  EXPECT_TRUE(rooms.RoomExists("r1"));
  c.Cmd(std::string("SEND X ") + kBye);
  c.Sync();
  EXPECT_FALSE(rooms.RoomExists("r1"));  // no client left
  EXPECT_EQ(rooms.RoomCount(), 0u);
}

}  // namespace
