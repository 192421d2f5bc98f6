// The WAMP version 1 server on the live server against python3-websockets
// clients that write the frames by hand: a table of what each client sends and
// the exact texts each one receives.
#include <gtest/gtest.h>

#include <string>

#include "json_subprotocol_clients.h"
#include "jxoWebSocket_Protocol_WAMP_Server.h"
#include "test_log.h"
#include "test_timing.h"

TEST(WampPeers, ClientsDriveCallsPrefixesAndTopicsThroughTheTable) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  TjxoWSProtocol_WAMP_Server protocol;
  jxo::test::EventLog log;
  // slowCall is written in the OnCall handler and read by the test thread at the end, so both take
  // this lock.
  std::mutex lock;
  std::string slowCall;
  protocol.OnCall = [&](TjxoWSConnection*, const std::string& id, const std::string& proc, const std::string& args) {
    // The id seen here is the connection's GUID, an underscore and the client's own id, as the
    // checks after the table show. That keeps A's "c1" and B's "c1" apart, and the answers must be
    // given with this long form.
    log.Add("call " + id + " " + proc + " " + args);
    if (proc == "http://x/add") protocol.CallResult(id, R"({"sum":3})");
    if (proc == "http://x/echo") protocol.CallResult(id, args);
    if (proc == "http://x/empty") protocol.CallResult(id, "");
    if (proc == "http://x/fail") protocol.CallError(id, "http://x/error", "bad", R"({"why":1})");
    // The call gets progress but no final result, so it stays pending until B cancels it. The id
    // is kept for trying a late answer afterwards.
    if (proc == "http://x/slow") {
      protocol.CallProgressResult(id, "p1");
      protocol.CallProgressResult(id, "p2");
      std::lock_guard g(lock);
      slowCall = id;
    }
  };
  protocol.OnBeforeCancelCall = [&](TjxoWSConnection*, const std::string& id, bool&) { log.Add("cancel " + id); };
  protocol.OnPrefix = [&](TjxoWSConnection*, const std::string& p, const std::string& u) {
    log.Add("prefix " + p + " " + u);
  };
  protocol.OnMessage = [&](TjxoWSConnection*, const std::string& t) { log.Add("message " + t); };
  protocol.OnError = [&](TjxoWSConnection*, const std::string& e) { log.Add("error " + e); };
  // Declared after the protocol, the log and the lock, so the server is destroyed before the
  // objects its handlers use.
  subproto::LiveServer live(protocol);
  subproto::Clients c(live.Url());
  ASSERT_TRUE(c.Open("A", "WAMP"));
  ASSERT_TRUE(c.Open("B", "WAMP"));
  const std::string topic = "http://x/topic";
  // A row holds a description, the commands to send and the exact texts expected per client. An
  // empty last part means that neither client receives anything. Rows build on each other: the
  // subscriptions and the open slow call carry over to later rows.
  subproto::RunSteps(c, {
    {"each client is welcomed with its GUID, version 1 and the server's name", {},
     {{"A", {R"([0,"<A>",1,"jxoWebSockets 2022.8.0"])"}}, {"B", {R"([0,"<B>",1,"jxoWebSockets 2022.8.0"])"}}}},
    {"a call answered with the client's id", {R"(SEND A [2,"c1","http://x/add",[1,2]])"},
     {{"A", {R"([3,"c1",{"sum":3}])"}}}},
    {"every argument reaches the application", {R"(SEND A [2,"c2","http://x/echo","a",1,{"k":true}])"},
     {{"A", {R"([3,"c2",["a",1,{"k":true}]])"}}}},
    {"an empty result is the string null", {R"(SEND A [2,"c3","http://x/empty"])"}, {{"A", {R"([3,"c3","null"])"}}}},
    {"an error answer with details", {R"(SEND A [2,"c4","http://x/fail",null])"},
     {{"A", {R"([4,"c4","http://x/error","bad",{"why":1}])"}}}},
    {"progress results keep the call open", {R"(SEND B [2,"c1","http://x/slow",[]])"},
     {{"B", {R"([1000,"c1","p1"])", R"([1000,"c1","p2"])"}}}},
    {"a cancellation of an unknown call does nothing; a known one ends it",
     {R"(SEND A [1001,"c1"])", R"(SEND B [1001,"c1"])"}, {}},
    {"both subscribe", {"SEND A [5,\"" + topic + "\"]", "SEND B [5,\"" + topic + "\"]"}, {}},
    {"a publication reaches every subscriber, the publisher too", {"SEND B [7,\"" + topic + R"(",{"a":1}])"},
     {{"A", {"[8,\"" + topic + R"(",{"a":1}])"}}, {"B", {"[8,\"" + topic + R"(",{"a":1}])"}}}},
    {"after unsubscribing only the other hears",
     {"SEND A [6,\"" + topic + "\"]", "SEND A [7,\"" + topic + R"(","hi",[],[]])"},
     {{"B", {"[8,\"" + topic + R"(","hi"])"}}}},
    {"a topic with a comma is refused", {R"(SEND A [5,"a,b"])", R"(SEND B [7,"a","x"])"}, {}},
    {"prefixes, string type ids, fractions and non-JSON",
     {R"(SEND A [1,"x","http://x/"])", R"(SEND A ["2","c9","p"])", R"(SEND A [1.5,"c9"])", "SEND A not json"}, {}},
  });
  const std::string a = c.Guid("A");
  EXPECT_FALSE(log.Find("call " + a + "_c1 http://x/add [1,2]").empty()) << log.All();
  EXPECT_FALSE(log.Find("call " + a + "_c2 http://x/echo [\"a\",1,{\"k\":true}]").empty()) << log.All();
  // Two cancellations were sent, but A's "c1" had already been answered, so just B's counts.
  EXPECT_EQ(log.Count("cancel "), 1u) << log.All();
  // The cancel event carries the client's bare id, unlike the call event: with the GUID in front,
  // "cancel c1" would not be found.
  EXPECT_FALSE(log.Find("cancel c1").empty()) << log.All();
  EXPECT_FALSE(log.Find("prefix x http://x/").empty()) << log.All();
  // A type id written as a string does not make a WAMP message, so the text goes to OnMessage
  // unchanged.
  EXPECT_FALSE(log.Find(R"(message ["2","c9","p"])").empty()) << log.All();
  EXPECT_FALSE(log.Find("message not json").empty()) << log.All();
  EXPECT_EQ(log.Count("error "), 2u) << log.All();  // the comma topic and the fraction
  // The cancelled call is gone: a late answer goes nowhere.
  {
    std::lock_guard g(lock);
    protocol.CallResult(slowCall, "late");
  }
  protocol.Event(topic, "srv");
  // A has unsubscribed, so B alone gets the event. The comparison is exact, so it also covers the
  // late answer, which would appear here as an additional text for B.
  EXPECT_EQ(c.Sync(), (subproto::Received{{"B", {"[8,\"" + topic + "\",\"srv\"]"}}}));

  // Calls go with their connection.
  c.Cmd(R"(SEND B [2,"c7","http://x/never"])");
  // Waits until the server has handled the call, as the count below could otherwise still be 0.
  c.Sync();
  // The earlier calls were answered or cancelled, which leaves "c7" as the single open one.
  EXPECT_EQ(protocol.PendingCalls(), 1u);
  c.Cmd("CLOSE B");
  // The server notices the closed connection on its own threads, so the count is polled instead of
  // read once.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return protocol.PendingCalls() == 0; }, 10000));
}

TEST(WampMessage, WritesElementsInTheirOrder) {
  TjxoWSMessageWAMP m;
  m.TypeId = wampPublish;
  m.TopicUri = "t";
  m.Exclude = R"(["X"])";
  m.Eligible = R"(["E"])";
  // Event was never set and is written as the string "null". It cannot be left out, because the
  // two lists after it are recognised by their position.
  EXPECT_EQ(m.Write(), R"([7,"t","null",["X"],["E"]])");
  m.Read(R"([7,"t",{"e":1},["X"],["E"]])");
  EXPECT_EQ(m.TypeId, wampPublish);
  // A JSON value is kept as its text and not taken apart, so it can be written out again
  // unchanged.
  EXPECT_EQ(m.Event, R"({"e":1})");
  EXPECT_EQ(m.Exclude, R"(["X"])");
  EXPECT_EQ(m.Eligible, R"(["E"])");
  // Text that only begins with a bracket stays a string.
  m.TypeId = wampEvent;
  m.TopicUri = "t";
  m.Event = "[not json";
  // Exclude and Eligible still hold the lists from the Read above, but an event message writes
  // just its topic and event.
  EXPECT_EQ(m.Write(), R"([8,"t","[not json"])");
  EXPECT_THROW(m.Read("[2.5]"), TjxoWSMessageException);
  // The exception must not leave the reading state set, and the same object is used for another
  // Read right after it.
  EXPECT_FALSE(m.IsReading());
  m.Read("[3,\"c\",\"r\"]");
  EXPECT_EQ(m.TypeId, wampCallResult);
  EXPECT_EQ(m.CallResult, "r");
  m.Read("{}");
  // Text that is not an array is no error but resets the type to -1, so the 3 from the previous
  // message does not linger.
  EXPECT_EQ(m.TypeId, -1);
}
