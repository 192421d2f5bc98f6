// The "talvoro" publish/subscribe server on the live WebSocket server against
// python3-websockets clients over loopback: tables of what each client sends
// and what each one must receive, with the exact texts on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "json_subprotocol_clients.h"
#include "jxoWebSocket_Protocol_jxo_Server.h"
#include "test_log.h"

namespace {

using subproto::Step;

// Joins the text by hand: params go in raw, so the caller passes finished JSON, while qos and id
// are quoted as strings. An empty argument leaves its member out. Req("add", "[1,2]", "9") gives
// {"jsonrpc":"2.0","method":"add","params":[1,2],"id":"9"}. Whether an id is present matters to
// the tables: a request without one gets no acknowledgment.
std::string Req(const std::string& aMethod, const std::string& aParams, const std::string& aId = {},
                const std::string& aQoS = {}) {
  std::string t = R"({"jsonrpc":"2.0","method":")" + aMethod + "\"";
  if (!aParams.empty()) t += ",\"params\":" + aParams;
  if (!aQoS.empty()) t += ",\"qos\":\"" + aQoS + "\"";
  if (!aId.empty()) t += ",\"id\":\"" + aId + "\"";
  return t + "}";
}
// Carries no id, so the sender expects nothing back. The text is placed between the quotes
// unescaped; a caller that wants a quote or a newline in it must write the JSON escape itself.
std::string Publish(const std::string& aChannel, const std::string& aText, const std::string& aQueue = {}) {
  std::string p = R"({"channel":")" + aChannel + R"(","message":")" + aText + "\"";
  if (!aQueue.empty()) p += ",\"queue\":\"" + aQueue + "\"";
  return Req("jxo@publish", p + "}");
}
// In the tables this comes ahead of any other answer to a request with an id. A QoS 2 publish is
// the exception: it gets a pubrec first, and this text answers its pubrel.
std::string Ack(const std::string& aId) {
  return R"({"jsonrpc":"2.0","result":{"method":"jxo@acknowledgment"},"id":")" + aId + "\"}";
}
std::string Event(const std::string& aChannel, const std::string& aText) {
  return R"({"jsonrpc":"2.0","result":{"method":"jxo@event","channel":")" + aChannel + R"(","message":")" + aText +
         "\"}}";
}
// The method is given without its "jxo@" prefix. The id is optional because a comma list of
// channels repeats the request's id in its first confirmation alone.
std::string Confirm(const std::string& aMethod, const std::string& aChannel, const std::string& aId = {}) {
  std::string t = R"({"jsonrpc":"2.0","result":{"method":"jxo@)" + aMethod + R"(","channel":")" + aChannel + "\"}";
  return t + (aId.empty() ? "" : ",\"id\":\"" + aId + "\"") + "}";
}
// The result goes in raw: an object is passed as it is, but a plain text must bring its own
// quotes. The application's RPCResult(id, "ok") is therefore expected as "\"ok\"", while {"sum":3}
// stays an object.
std::string Result(const std::string& aResult, const std::string& aId, const char* aQoS = "qosLevel0") {
  return R"({"jsonrpc":"2.0","result":)" + aResult + R"(,"qos":")" + aQoS + R"(","id":")" + aId + "\"}";
}
// The GUID differs on each run, so the expected text holds the placeholder <A> as both message and
// id. Clients stores received texts unchanged, so the comparison needs the placeholder to be in
// the driver's output already.
std::string Session(const std::string& aName, const char* aQoS = "qosLevel0") {
  return R"({"jsonrpc":"2.0","result":{"method":"jxo@session","message":"<)" + aName + R"(>"},"qos":")" + aQoS +
         R"(","id":"<)" + aName + ">\"}";
}
const std::string kNotAvailable =
    R"({"code":-32601,"message":"Method not found. The method does not exist / is not available."})";

// The method=user rows need a user: this server's connections all signed in
// as "ann". "gone" is logged once a disconnect has been handled whole.
class Server : public TjxoWSProtocol_jxo_Server {
 public:
  // Runs while this class is still whole. Once the base destructor starts, virtual calls no longer
  // reach the overrides below.
  ~Server() override { BeginDestroy(); }
  // The base class must finish before "gone" is logged: the tests wait for that entry and then
  // read the counts of pending calls, releases and transactions at once.
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override {
    TjxoWSProtocol_jxo_Server::DoNotifyDisconnect(aConnection, aCode);
    if (log) log->Add("gone");
  }
  // Not owned, and null until the fixture sets it, hence the check before use.
  jxo::test::EventLog* log = nullptr;

 protected:
  void DoGetCredentials(const TjxoWSConnectionPtr&, std::string& aUser, std::string& aPassword) override {
    aUser = "ann";
    aPassword = "secret";
  }
};

// The handlers write to log, which is declared after protocol and so destroyed before it. A test
// must declare its LiveServer after the fixture, so that the server is shut down and the protocol
// unregistered while both still exist.
struct Fixture {
  Server protocol;
  jxo::test::EventLog log;
  Fixture() {
    protocol.log = &log;
    protocol.RPCAuthentication().Enabled = true;
    // A bare name is open to any user, name=user to that one. With all connections signed in as
    // "ann", both=ann lets the call through and other=bob does not. "byevent" and "secret" are
    // left out on purpose: the handler below accepts the first and refuses the second.
    for (const char* m : {"add", "fail", "slow", "both=ann", "other=bob"}) protocol.RPCAuthentication().Methods.Add(m);
    protocol.OnRPCAuthentication = [](TjxoWSConnection*, const std::string& m, const std::string& user,
                                      const std::string&, bool& ok) { ok = m == "byevent" && user == "ann"; };
    // The id passed in is the caller's GUID, an underscore and the request's id, and the answer
    // must use the same one. "slow" is logged but not answered, which leaves the call pending
    // until a test answers it or drops the connection.
    protocol.OnRPC = [this](TjxoWSConnection*, const std::string& id, const std::string& m, const std::string& p) {
      log.Add("rpc " + id + " " + m + " " + p);
      if (m == "add")
        protocol.RPCResult(id, R"({"sum":3})");
      else if (m == "fail")
        protocol.RPCError(id, -32000, "failed", "why");
      else if (m != "slow")
        protocol.RPCResult(id, "ok");
    };
    // Clearing accept drops the publication for "e". The text is passed by reference, so the
    // change for "f" is what subscribers receive: "loud" arrives as "LOUD".
    protocol.OnBeforePublish = [](TjxoWSConnection*, const std::string& channel, std::string& text, bool& accept) {
      accept = channel != "e";
      if (channel == "f")
        for (char& c : text) c = char(toupper(c));
    };
    protocol.OnMessage = [this](TjxoWSConnection*, const std::string& t) { log.Add("message " + t); };
    protocol.OnNotification = [this](TjxoWSConnection*, const std::string& m, const std::string& p) {
      log.Add("notification " + m + " " + p);
    };
    protocol.OnError = [this](TjxoWSConnection*, const std::string& e) { log.Add("error " + e); };
    // Counted per connection: at the end of the table A holds e and f while B still gets four of
    // its own. Of B's five channels p to t, the last is left without a confirmation.
    protocol.Limits.Subscriptions = 4;
  }
};

// The rows share one pair of connections and build on each other: subscriptions, kept publications
// and the held QoS 2 message carry over, so a row can't be moved or removed alone. Where a row
// mixes commands of A and B, the expected texts are the same whichever connection's thread runs
// first.
TEST(JsonRpcServerPeers, ClientsDriveEveryMethodThroughTheTable) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  subproto::LiveServer live(f.protocol);
  subproto::Clients c(live.Url());
  ASSERT_TRUE(c.Open("A", "talvoro"));
  ASSERT_TRUE(c.Open("B", "talvoro"));
  // The id and qos are those B sends in its request. B gets its acknowledgment and then this same
  // text as a recipient.
  const std::string broadcast = R"({"jsonrpc":"2.0","result":{"method":"jxo@message","channel":"","message":"all"},)"
                                R"("qos":"qosLevel1","id":"7"})";
  // One text for both senders, so the id alone can't decide the release: B's copy is acknowledged
  // but frees nothing, A's first copy frees the publication, and A's second is merely
  // acknowledged.
  const std::string pubrel20 = Req("jxo@pubrel", {}, "20", "qosLevel2");
  subproto::RunSteps(c, {
    {"each client gets its session", {}, {{"A", {Session("A")}}, {"B", {Session("B")}}}},
    {"a comma list: a confirmation per channel, the first with the request's id",
     {"SEND A " + Req("jxo@subscribe", R"({"channel":"a,b"})", "1")},
     {{"A", {Ack("1"), Confirm("subscribe", "a", "1"), Confirm("subscribe", "b")}}}},
    {"a publication reaches the subscribers only", {"SEND B " + Publish("a", "hi")}, {{"A", {Event("a", "hi")}}}},
    {"publications kept for later subscribers",
     {"SEND B " + Publish("c", "one", "queueLevel1"), "SEND B " + Publish("c", "two", "queueLevel1"),
      "SEND B " + Publish("d", "x", "queueLevel2"), "SEND B " + Publish("d", "y", "queueLevel2")},
     {}},
    {"queueLevel1 keeps the latest text", {"SEND A " + Req("jxo@subscribe", R"({"channel":"c"})", "2")},
     {{"A", {Ack("2"), Confirm("subscribe", "c", "2"), Event("c", "two")}}}},
    {"queueLevel2 keeps every text, in order", {"SEND A " + Req("jxo@subscribe", R"({"channel":"d"})")},
     {{"A", {Confirm("subscribe", "d"), Event("d", "x"), Event("d", "y")}}}},
    {"a broadcast reaches every connection, its sender too, with the sender's id and qos",
     {"SEND B " + Req("jxo@broadcast", R"({"message":"all"})", "7", "qosLevel1")},
     {{"A", {broadcast}}, {"B", {Ack("7"), broadcast}}}},
    {"jxo@protocol is answered with the bare name", {"SEND A " + Req("jxo@protocol", {})}, {{"A", {"talvoro"}}}},
    {"quote, backslash, newline, a leading bracket and UTF-8 travel as JSON escapes",
     {"SEND B " + Publish("a", R"([\"q\" \\ \n \u00e9)")}, {{"A", {Event("a", "[\\\"q\\\" \\\\ \\n \xc3\xa9")}}}},
    {"a call answered by the application", {"SEND A " + Req("add", "[1,2]", "9")},
     {{"A", {Ack("9"), Result(R"({"sum":3})", "9")}}}},
    {"an error answer", {"SEND A " + Req("fail", "[]", "10")},
     {{"A", {Ack("10"), R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"failed","data":"why"},)"
                        R"("qos":"qosLevel0","id":"10"})"}}}},
    {"methods not listed are not found; method=user entries hold for that user only",
     {"SEND A " + Req("secret", "[]", "11"), "SEND A " + Req("both", "[]", "12"), "SEND A " + Req("other", "[]", "13"),
      "SEND A " + Req("byevent", "[]", "14")},
     {{"A", {Ack("11"), R"({"jsonrpc":"2.0","error":)" + kNotAvailable + R"(,"qos":"qosLevel0","id":"11"})",
             Ack("12"), Result("\"ok\"", "12"), Ack("13"),
             R"({"jsonrpc":"2.0","error":)" + kNotAvailable + R"(,"qos":"qosLevel0","id":"13"})", Ack("14"),
             Result("\"ok\"", "14")}}}},
    {"notifications and jxo@message go to the application only",
     {"SEND A " + Req("note", R"({"x":1})"), "SEND A " + Req("jxo@message", R"({"message":"to server"})")},
     {}},
    {"QoS 2: held until released; another connection cannot release it",
     {"SEND A " + Req("jxo@publish", R"({"channel":"a","message":"q2"})", "20", "qosLevel2"), "SEND B " + pubrel20},
     {{"A", {R"({"jsonrpc":"2.0","result":{"method":"jxo@pubrec"},"id":"20"})"}}, {"B", {Ack("20")}}}},
    {"QoS 2: its own release processes it once", {"SEND A " + pubrel20, "SEND A " + pubrel20},
     {{"A", {Ack("20"), Event("a", "q2"), Ack("20")}}}},
    {"a transaction holds its connection's messages for the channel",
     {"SEND A " + Req("jxo@transaction", R"({"channel":"a"})"), "SEND A " + Publish("a", "t1"),
      "SEND B " + Publish("a", "b1")},
     {{"A", {Event("a", "b1")}}}},
    {"commit processes them", {"SEND A " + Req("jxo@commit", R"({"channel":"a"})")}, {{"A", {Event("a", "t1")}}}},
    {"rollback drops them",
     {"SEND A " + Req("jxo@transaction", R"({"channel":"a"})"), "SEND A " + Publish("a", "t2"),
      "SEND A " + Req("jxo@rollback", R"({"channel":"a"})"), "SEND B " + Publish("a", "b2")},
     {{"A", {Event("a", "b2")}}}},
    {"unsubscribe is confirmed", {"SEND A " + Req("jxo@unsubscribe", R"({"channel":"a"})", "30")},
     {{"A", {Ack("30"), Confirm("unsubscribe", "a", "30")}}}},
    {"unsubscribe_all is not confirmed", {"SEND A " + Req("jxo@unsubscribe_all", {})}, {}},
    {"either ends the events", {"SEND B " + Publish("a", "gone"), "SEND B " + Publish("b", "gone")}, {}},
    {"subscribed to e and f", {"SEND A " + Req("jxo@subscribe", R"({"channel":"e,f"})")},
     {{"A", {Confirm("subscribe", "e"), Confirm("subscribe", "f")}}}},
    {"OnBeforePublish refuses or changes a publication",
     {"SEND B " + Publish("e", "quiet"), "SEND B " + Publish("f", "loud")}, {{"A", {Event("f", "LOUD")}}}},
    {"texts that cannot be read are reported; the next one is read",
     {"SEND A not json", R"(SEND A {"jsonrpc":"1.0","method":"x"})", R"(SEND A {"jsonrpc":"2.0","error":{"code":"x"}})",
      "SEND A " + Req("jxo@protocol", {})},
     {{"A", {"talvoro"}}}},
    {"no more channels than the limit", {"SEND B " + Req("jxo@subscribe", R"({"channel":"p,q,r,s,t"})")},
     {{"B", {Confirm("subscribe", "p"), Confirm("subscribe", "q"), Confirm("subscribe", "r"),
             Confirm("subscribe", "s")}}}},
  });
  // The GUID is known here because the Syncs inside RunSteps read the session lines. A's request
  // "9" reaches the application as its GUID followed by "_9".
  EXPECT_TRUE(f.log.Find("rpc " + c.Guid("A") + "_9 add [1,2]").size()) << f.log.All();
  EXPECT_TRUE(f.log.Find("notification note {\"x\":1}").size()) << f.log.All();
  EXPECT_TRUE(f.log.Find("message to server").size()) << f.log.All();
  // Exactly the three unreadable texts: no JSON, the wrong version, and an error whose code is a
  // string. Refused methods and the channel over the limit must not add to it.
  EXPECT_EQ(f.log.Count("error "), 3u) << f.log.All();

  // The application's own sends.
  f.protocol.WriteData(c.Guid("A"), "direct");
  // The text comes first, then the channel. B is connected but not subscribed to "f", and must
  // receive nothing.
  f.protocol.Broadcast("srv", "f");
  // Reaches the present subscriber at once and is also kept for later ones. It arrives as "kept",
  // not "KEPT": the application's own publications do not pass through OnBeforePublish.
  f.protocol.Publish("kept", "f", queueLevel1);
  const std::string event = Event("f", "kept");
  // Compares the whole map, so an entry for B would fail the test just as a wrong order of A's
  // texts would.
  EXPECT_EQ(c.Sync(), (subproto::Received{{"A",
                                           {R"({"jsonrpc":"2.0","method":"jxo@message","params":{"message":"direct"}})",
                                            R"({"jsonrpc":"2.0","result":{"method":"jxo@message","channel":"f","message":"srv"}})",
                                            event}}}));
  EXPECT_EQ(f.protocol.RetainedCount("f"), 1u);
  EXPECT_TRUE(f.protocol.ClearQueue("f"));
  EXPECT_EQ(f.protocol.RetainedCount("f"), 0u);
}

TEST(JsonRpcServerPeers, WhatAConnectionOwnsGoesWithIt) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  subproto::LiveServer live(f.protocol);
  subproto::Clients c(live.Url());
  ASSERT_TRUE(c.Open("A", "talvoro"));
  ASSERT_TRUE(c.Open("C", "talvoro"));
  // Both clients use id "1" on purpose, to show that calls are told apart by connection. C's
  // publish comes before its transaction, so it is held as a QoS 2 message and not by the
  // transaction.
  subproto::RunSteps(c, {
    {"sessions", {}, {{"A", {Session("A")}}, {"C", {Session("C")}}}},
    {"both call with id 1, C leaves a QoS 2 message and a transaction open",
     {"SEND A " + Req("slow", "[]", "1"), "SEND C " + Req("slow", "[]", "1"),
      "SEND C " + Req("jxo@publish", R"({"channel":"x","message":"m"})", "5", "qosLevel2"),
      "SEND C " + Req("jxo@transaction", R"({"channel":"x"})")},
     {{"A", {Ack("1")}}, {"C", {Ack("1"), R"({"jsonrpc":"2.0","result":{"method":"jxo@pubrec"},"id":"5"})"}}}},
  });
  const std::string callA = c.Guid("A") + "_1", callC = c.Guid("C") + "_1";
  ASSERT_TRUE(f.log.Find("rpc " + callA + " slow").size()) << f.log.All();
  ASSERT_TRUE(f.log.Find("rpc " + callC + " slow").size()) << f.log.All();
  // The two calls are A's and C's "slow", the release is C's message "5", and the transaction is
  // C's on channel "x".
  EXPECT_EQ(f.protocol.PendingCalls(), 2u);
  EXPECT_EQ(f.protocol.PendingReleases(), 1u);
  EXPECT_EQ(f.protocol.TransactionCount(), 1u);

  // The answer to one id goes to its own caller only.
  f.protocol.RPCResult(callC, "for C");
  // The caller gets back its own id "1", without the GUID in front. A's call with the same id must
  // stay unanswered.
  EXPECT_EQ(c.Sync(), (subproto::Received{{"C", {Result("\"for C\"", "1")}}}));

  // C's first call has just been answered, so it needs a new one for the drop to have a call to
  // remove.
  c.Cmd("SEND C " + Req("slow", "[]", "2"));
  EXPECT_EQ(c.Sync(), (subproto::Received{{"C", {Ack("2")}}}));
  ASSERT_TRUE(f.log.Find("rpc " + c.Guid("C") + "_2").size());
  c.Cmd("DROP C");
  // Cmd returns before the server has seen the connection end, so reading the counts without this
  // wait would be a race.
  ASSERT_TRUE(f.log.WaitFor("gone"));
  // A's call is the one left; C's second call went with its connection.
  EXPECT_EQ(f.protocol.PendingCalls(), 1u);
  EXPECT_EQ(f.protocol.PendingReleases(), 0u);
  EXPECT_EQ(f.protocol.TransactionCount(), 0u);
  f.protocol.RPCResult(c.Guid("C") + "_2", "too late");  // nobody to answer: nothing happens
  f.protocol.RPCResult(callA, "for A");
  f.protocol.RPCResult(callA, "twice");  // answered already: nothing
  // 1006 is the WebSocket code for a connection that ended without a close frame. A's single text
  // shows that the second answer was not sent.
  EXPECT_EQ(c.Sync(), (subproto::Received{{"A", {Result("\"for A\"", "1")}}, {"C", {"closed 1006"}}}));
}

TEST(JsonRpcServerPeers, QoSLevel1ResendsUntilAcknowledged) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  // Atomic because the test sets it while the connections' threads may read it through Clock. It
  // counts milliseconds and stays at 0 until the first tick, so the early messages are stamped 0.
  std::atomic<int64_t> now{0};
  f.protocol.Clock = [&now] { return now.load(); };
  // Connections of an object with a Guid negotiate "G1.talvoro"; its QoS
  // broadcasts must still find them.
  f.protocol.Guid = "G1";
  TjxoWSQoS_Options qos;
  qos.Level = qosLevel1;
  qos.Interval = 3600;  // the test resends by hand
  // Set before the server goes live, so that even the session messages go out at level 1.
  f.protocol.SetQoS(qos);
  EXPECT_TRUE(f.protocol.QoSTimerRunning());
  subproto::LiveServer live(f.protocol);
  subproto::Clients c(live.Url());
  ASSERT_TRUE(c.Open("A", "G1.talvoro"));
  ASSERT_TRUE(c.Open("B", "G1.talvoro"));
  const std::string result = Result(R"({"sum":3})", "5", "qosLevel1");
  // Has no qos member, because B's request names none; the server's own level is not filled in.
  const std::string broadcast =
      R"({"jsonrpc":"2.0","result":{"method":"jxo@message","channel":"","message":"all"},"id":"8"})";
  // Two steps are needed: the Sync of the first one teaches Clients the GUIDs that replace <A> and
  // <B> in the second. A session message has the GUID as its id and must be acknowledged, or it
  // would be sent again at the later ticks and upset their expected texts.
  std::vector<Step> steps = {
      {"sessions at level 1", {}, {{"A", {Session("A", "qosLevel1")}}, {"B", {Session("B", "qosLevel1")}}}},
      {"sessions acknowledged; a call answered",
       {"SEND A " + Req("jxo@acknowledgment", {}, "<A>"), "SEND B " + Req("jxo@acknowledgment", {}, "<B>"),
        "SEND A " + Req("add", "[]", "5")},
       {{"A", {Ack("5"), result}}}},
  };
  subproto::RunSteps(c, steps);
  // Each row: its commands and what they bring, then a resend at a time and what it brings.
  struct Tick {
    const char* what;
    std::vector<std::string> commands;
    subproto::Received wantCommands;
    // An absolute clock value in milliseconds, not a step from the row before.
    int64_t at;
    subproto::Received wantTick;
  };
  // The answer to call "5" is stamped 0, so it is 300.9 s old at 300900 and 301 s at 301000, where
  // it is due. At 302000 it goes again; a renewed stamp would make it 1 s old. The broadcast is
  // sent while the clock still shows 400000, so it is 400 s old at 800000 and 500 s at 900000.
  const Tick ticks[] = {
      {"300.9 s old: not yet", {}, {}, 300900, {}},
      {"301 s old: sent again", {}, {}, 301000, {{"A", {result}}}},
      {"the stamp is not renewed: again on the next tick", {}, {}, 302000, {{"A", {result}}}},
      {"acknowledged: no more", {"SEND A " + Req("jxo@acknowledgment", {}, "5")}, {}, 400000, {}},
      {"a broadcast with an id is kept for each recipient", {"SEND B " + Req("jxo@broadcast", R"({"message":"all"})", "8")},
       {{"A", {broadcast}}, {"B", {Ack("8"), broadcast}}}, 800000, {{"A", {broadcast}}, {"B", {broadcast}}}},
      {"A acknowledged: only B's copy goes again", {"SEND A " + Req("jxo@acknowledgment", {}, "8")}, {}, 900000,
       {{"B", {broadcast}}}},
  };
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.what);
    for (const auto& cmd : t.commands) c.Cmd(cmd);
    // This Sync must come before the clock moves: it makes sure the row's messages are stamped
    // with the previous row's time and its acknowledgments are handled before the resend.
    EXPECT_EQ(c.Sync(), t.wantCommands);
    now = t.at;
    f.protocol.DoQoSResend();
    EXPECT_EQ(c.Sync(), t.wantTick);
  }
  // B never acknowledged its copy of the broadcast, while A has acknowledged everything it got. An
  // empty list therefore shows that the copy was removed with the connection.
  c.Cmd("DROP B");
  ASSERT_TRUE(f.log.WaitFor("gone"));
  EXPECT_EQ(f.protocol.QoSList().Count(), 0u);
}

}  // namespace
