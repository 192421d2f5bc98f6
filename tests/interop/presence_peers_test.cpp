// The presence sub-protocol on the live server against python3-websockets
// clients: a table of requests and the exact texts each client receives.
#include <gtest/gtest.h>

#include <string>

#include "json_subprotocol_clients.h"
#include "jxoBase_Helpers.h"
#include "jxoWebSocket_Protocol_Presence_Server.h"
#include "test_log.h"
#include "test_timing.h"

namespace {

using subproto::Step;

// The three keys stand in a fixed order and an absent name or info becomes an empty string,
// because the expected messages are compared as whole texts. Values go in unescaped, so a quote or
// backslash in an argument would break the JSON.
std::string M(const std::string& aId, const std::string& aName = {}, const std::string& aInfo = {}) {
  return R"({"id":")" + aId + R"(","name":")" + aName + R"(","info":")" + aInfo + "\"}";
}
// aBody is a run of ready-made "key":value pairs without outer braces or a leading comma. An empty
// body or id drops its comma too, so P("acknowledgment", {}, "7") gives
// {"jsonrpc":"2.0","method":"jxo@presence@acknowledgment","id":"7"}. The id is written as a
// string, which is why the step that sends a numeric id spells its request out by hand.
std::string P(const std::string& aMethod, const std::string& aBody, const std::string& aId = {}) {
  return R"({"jsonrpc":"2.0","method":"jxo@presence@)" + aMethod + "\"" + (aBody.empty() ? "" : "," + aBody) +
         (aId.empty() ? "" : R"(,"id":")" + aId + "\"") + "}";
}
// A bare pair, not an object, so that callers can join it with others in the order the message
// under test needs.
std::string Ch(const std::string& aName) { return R"("channel":{"name":")" + aName + "\"}"; }
std::string Mem(const std::string& aMember) { return "\"member\":" + aMember; }
std::string Ack(const std::string& aId) { return P("acknowledgment", {}, aId); }
// The channel and member are present even when the error concerns neither: pass "" for the channel
// and M("") for the member, which yield empty strings and not missing keys.
std::string Err(int aCode, const std::string& aText, const std::string& aChannel, const std::string& aMember) {
  return P("error@member@channel",
           R"("error":{"code":)" + std::to_string(aCode) + R"(,"text":")" + aText + "\"}," + Ch(aChannel) + "," +
               Mem(aMember));
}
// "<A>" stands for the GUID of client A's connection; the same mark serves as A's member id in the
// requests, and the last check of the table test compares it with c.Guid("A").
std::string Session(const std::string& aName) { return P("session", R"("message":{"text":"<)" + aName + ">\"}"); }

}  // namespace

TEST(PresencePeers, ClientsDriveMembersChannelsAndPublicationsThroughTheTable) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  TjxoWSProtocol_Presence_Server protocol;
  jxo::test::EventLog log;
  protocol.OnError = [&](TjxoWSConnection*, const std::string& e) { log.Add("error " + e); };
  // Refuses the channel "closed" before it exists. "vip" passes here and is stopped by the next
  // handler, when its first member tries to join, so "vip" is created and "closed" is not.
  protocol.OnBeforeNewChannel = [](TjxoWSConnection*, const std::string& c, const TjxoWSPresenceMember*, bool& ok) {
    ok = c != "closed";
  };
  protocol.OnBeforeNewChannelMember = [](TjxoWSConnection*, const std::string& c, const TjxoWSPresenceMember*,
                                         bool& ok) { ok = c != "vip"; };
  // Declared after the protocol and the log, which its connections use, so it is destroyed before
  // both.
  subproto::LiveServer live(protocol);
  subproto::Clients c(live.Url());
  ASSERT_TRUE(c.Open("A", "presence.talvoro"));
  ASSERT_TRUE(c.Open("B", "presence.talvoro"));
  // These are the registered forms. Later requests often send just the id, as M("<A>"), or a false
  // name, and the replies must still carry these names and infos.
  const std::string a = M("<A>", "ann", "i"), b = M("<B>", "bob");
  const std::string room = Ch("room");
  // The steps share one server and build on each other, so their order matters: error 12 needs B
  // to have left "room" in an earlier step, and the final drop needs B to have joined it again. B
  // leaves with an empty member id and is still announced as b, while naming A's id from B's
  // connection gives error 3: the member is looked up for the connection that asks.
  subproto::RunSteps(c, {
    {"each client gets its session", {}, {{"A", {Session("A")}}, {"B", {Session("B")}}}},
    {"a request with a numeric id is acknowledged first, as a string",
     {std::string("SEND A ") + R"({"jsonrpc":"2.0","method":"jxo@presence@member@new","member":)" + a + R"(,"id":7})"},
     {{"A", {Ack("7"), P("member@new", Mem(a), "7")}}}},
    {"a second member is announced to both", {"SEND B " + P("member@new", Mem(b))},
     {{"A", {P("member@new", Mem(b))}}, {"B", {P("member@new", Mem(b))}}}},
    {"a taken id gives error 1 with the registered member", {"SEND B " + P("member@new", Mem(M("<A>", "fake")))},
     {{"B", {Err(1, "Member already exists.", "", a)}}}},
    {"the first to join a channel hears only itself", {"SEND A " + P("channel@member@new", Mem(M("<A>")) + "," + room)},
     {{"A", {P("channel@member@new", Mem(a) + "," + room)}}}},
    {"the second join reaches both", {"SEND B " + P("channel@member@new", Mem(M("<B>")) + "," + room)},
     {{"A", {P("channel@member@new", Mem(b) + "," + room)}}, {"B", {P("channel@member@new", Mem(b) + "," + room)}}}},
    {"a publication carries the registered member, not the claimed one",
     {"SEND B " + P("publish@msg", R"("message":{"text":"hi \"all\""},)" + room + "," + Mem(M("<B>", "mallory")))},
     {{"A", {P("publish@msg", R"("message":{"text":"hi \"all\""},)" + room + "," + Mem(b))}},
      {"B", {P("publish@msg", R"("message":{"text":"hi \"all\""},)" + room + "," + Mem(b))}}}},
    {"publishing to an unknown channel gives error 5",
     {"SEND A " + P("publish@msg", R"("message":{"text":"x"},)" + Ch("nope") + "," + Mem(M("<A>")))},
     {{"A", {Err(5, "Channel not exists", "", a)}}}},
    {"leaving is announced to every member", {"SEND B " + P("channel@member@remove", Mem(M("")) + "," + room)},
     {{"A", {P("channel@member@remove", Mem(b) + "," + room)}}, {"B", {P("channel@member@remove", Mem(b) + "," + room)}}}},
    {"publishing to a channel not joined gives error 12",
     {"SEND B " + P("publish@msg", R"("message":{"text":"x"},)" + room + "," + Mem(M("<B>")))},
     {{"B", {Err(12, "Subscription not exists.", "room", b)}}}},
    {"a member of another connection is absent for the request",
     {"SEND B " + P("member@remove", Mem(M("<A>"))), "SEND B " + P("channel@member@new", Mem(M("<A>")) + "," + room)},
     {{"B", {Err(3, "Member not exists.", "", M("")), Err(3, "Member not exists.", "", M(""))}}}},
    {"a refused new channel gives error 6 with an empty text and is not made",
     {"SEND A " + P("channel@member@new", Mem(M("<A>")) + "," + Ch("closed"))},
     {{"A", {Err(6, "", "closed", a)}}}},
    {"a refused join gives error 10", {"SEND A " + P("channel@member@new", Mem(M("<A>")) + "," + Ch("vip"))},
     {{"A", {Err(10, "Create Subscription request has been denied.", "vip", a)}}}},
    {"the member list of all members", {"SEND A " + P("get@members", Mem(M("<A>")) + "," + Ch(""))},
     {{"A", {P("send@members", Ch("") + "," + Mem(a) + ",\"members\":[" + a + "," + b + "]")}}}},
    {"invitations reach registered members only",
     {"SEND A " + P("channel@invitation", Ch("party") + "," + Mem(M("<A>")) + R"(,"members":[)" + M("ghost") + "," +
                                               M("<B>") + "]")},
     {{"B", {P("channel@invitation", Ch("party") + "," + Mem(a) + ",\"members\":[]")}}}},
    {"a text that cannot be read is reported; the next one is handled",
     {std::string("SEND A ") + R"({"jsonrpc":"1.0","method":"jxo@presence@get@members"})", "SEND A not json",
      "SEND A " + P("get@members", Mem(M("<A>")) + "," + room)},
     {{"A", {P("send@members", room + "," + Mem(a) + ",\"members\":[" + a + "]")}}}},
    {"B joins again", {"SEND B " + P("channel@member@new", Mem(M("<B>")) + "," + room)},
     {{"A", {P("channel@member@new", Mem(b) + "," + room)}}, {"B", {P("channel@member@new", Mem(b) + "," + room)}}}},
    {"a dropped connection leaves its channels, then the members", {"DROP B"},
     {{"A", {P("channel@member@remove", Mem(b) + "," + room), P("member@remove", Mem(b))}}, {"B", {"closed 1006"}}}},
  });
  // The two are the text with jsonrpc "1.0" and the one that is not JSON. Refusals and unknown
  // members went back to the client as error messages and do not count here.
  EXPECT_EQ(log.Count("error "), 2u) << log.All();
  // Dropping B's connection took its member out of the list as well as out of its channels.
  EXPECT_EQ(protocol.MemberIds(), std::vector<std::string>{c.Guid("A")});
  // "vip" stays empty after the refusal; "room" still has A.
  EXPECT_EQ(protocol.ChannelNames(), (std::vector<std::string>{"room", "vip"}));
}

TEST(PresencePeers, UnacknowledgedMessagesAreSentAgainUntilAcknowledged) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  TjxoWSProtocol_Presence_Server protocol;
  // One clock second per real millisecond; a look every 20 ms.
  protocol.AcknowledgmentList().Clock = [] { return int64_t(jxoGetTickCount()) * 1000; };
  protocol.AcknowledgmentList().TimerUnitMs = 20;
  protocol.EncodeBase64 = true;
  TjxoWSAckServer_Options ack;
  ack.Enabled = true;
  ack.Interval = 1;
  ack.Timeout = 50;
  // Set before the server starts, so that the very first message, A's session, already has to be
  // acknowledged.
  protocol.SetAcknowledgment(ack);
  subproto::LiveServer live(protocol);
  subproto::Clients c(live.Url());
  ASSERT_TRUE(c.Open("A", "presence.talvoro"));
  // The session comes wrapped, with an id, and again until acknowledged.
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return protocol.AcknowledgmentList().Count() == 1; }, 10000));
  // Kept outside the polling lambda so that a copy arriving in a later poll can be compared with
  // the text seen first. Equality of the whole text means the repeat has the same id and payload.
  std::string first, id;
  ASSERT_TRUE(jxo::test::WaitUntil(
      [&] {
        const auto got = c.Sync();
        for (const auto& [name, texts] : got)
          for (const std::string& t : texts) {
            if (first.empty()) first = t;
            else if (t == first) return true;
          }
        return false;
      },
      10000));
  EXPECT_EQ(first.find(R"({"jsonrpc":"2.0","method":"jxo@b64:)"), 0u) << first;
  // The first match is the real id: Base64 contains no quote, so the wrapped payload in front of
  // it cannot hold this pattern.
  const size_t at = first.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << first;
  // The pattern is 6 characters long. With it at 100 and the id "42", the value starts at 106, the
  // closing quote is found at 108, and the length is 108 - 100 - 6 = 2.
  id = first.substr(at + 6, first.find('"', at + 6) - at - 6);
  // The acknowledgment goes out unwrapped although the server encodes its own messages, and the
  // list falling to zero shows that it is matched by id and needs no acknowledgment in return.
  c.Cmd("SEND A " + P("acknowledgment", {}, id));
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return protocol.AcknowledgmentList().Count() == 0; }, 10000));
  // Each of three members gets its own id for one announcement.
  c.Open("B", "presence.talvoro");
  c.Open("C", "presence.talvoro");
  // The sessions of B and C; A's was acknowledged above.
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return protocol.AcknowledgmentList().Count() == 2; }, 10000));
  // The ids are the plain letters here, not the "<A>" marks. Syncing before and after each request
  // lets members register one after another, so the announcements go to one, two and then three
  // members.
  for (const char* n : {"A", "B", "C"}) {
    c.Sync();
    c.Cmd(std::string("SEND ") + n + " " + P("member@new", Mem(M(n))));
    c.Sync();
  }
  // Two open sessions plus 1 + 2 + 3 announcements make 8. With one id shared by all receivers of
  // an announcement, a list keyed by id would stop at 5.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return protocol.AcknowledgmentList().Count() >= 2 + 1 + 2 + 3; }, 10000));
}
