// The JSON-RPC message of the "talvoro" and WebRTC protocols, the QoS timer
// of the "talvoro" server, the WebRTC and AppRTC option texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_Protocol_AppRTC_Server.h"
#include "jxoWebSocket_Protocol_WebRTC_Server.h"
#include "jxoWebSocket_Protocol_jxo_Server.h"
#include "protocols_test_util.h"
#include "test_log.h"

namespace {

// An empty string in a row means the field must come out empty, not that it goes unchecked. The
// number 7 given as an id is read as the text "7".
TEST(JsonRpcMessage, ReadsTheFormsAndTheirFields) {
  struct Case {
    const char* what;
    const char* text;
    const char* method;
    const char* Text;
    const char* Channel;
    const char* QoS;
    const char* id;
  };
  const Case cases[] = {
      {"result wins over error", R"({"jsonrpc":"2.0","result":{"method":"jxo@event","message":"m","channel":"c"},)"
                                 R"("error":{"code":1},"id":"3"})", "jxo@event", "m", "c", "", "3"},
      {"publish without params; the root qos fills QoS", R"({"jsonrpc":"2.0","method":"jxo@publish","qos":"qosLevel1"})",
       "jxo@publish", "", "", "qosLevel1", ""},
      {"the qos in params wins over the root's",
       R"({"jsonrpc":"2.0","method":"jxo@publish","params":{"message":"t","channel":"c","qos":"qosLevel2"},)"
       R"("qos":"qosLevel1","id":7})", "jxo@publish", "t", "c", "qosLevel2", "7"},
      {"subscribe reads the channel only",
       R"({"jsonrpc":"2.0","method":"jxo@subscribe","params":{"message":"no","channel":"a,b","qos":"x"}})",
       "jxo@subscribe", "", "a,b", "", ""},
      {"another method reads qos and channel, not the message",
       R"({"jsonrpc":"2.0","method":"sum","params":{"message":"no","channel":"c","qos":"qosLevel1"},"id":"9"})", "sum",
       "", "c", "qosLevel1", "9"},
      {"escapes are undone", R"({"jsonrpc":"2.0","method":"jxo@message","params":{"message":"a\"b\\c\n\u00e9"}})",
       "jxo@message", "a\"b\\c\n\xc3\xa9", "", "", ""},
  };
  // One object reads all the rows, so each row also checks that the fields of the row before are
  // gone: the third leaves QoS "qosLevel2" and id "7", and the subscribe row after it wants both
  // empty.
  TjxoWSMessage m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.Read(c.text);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.Text, c.Text);
    EXPECT_EQ(m.Channel, c.Channel);
    EXPECT_EQ(m.QoS, c.QoS);
    EXPECT_EQ(m.id, c.id);
    EXPECT_FALSE(m.IsReading());
  }
  // Without a result the error member is read. The method must be empty here although the last row
  // set it to "jxo@message".
  m.Read(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"gone","data":"d"},"id":"1"})");
  EXPECT_EQ(m.errorcode, -32601);
  EXPECT_EQ(m.errormessage, "gone");
  EXPECT_EQ(m.errordata, "d");
  EXPECT_EQ(m.method, "");
}

// The first three texts fail as messages: no JSON, a wrong version, no version. The fourth passes
// the version check and fails later, when the code "x" is turned into a number, so another
// exception type comes through.
TEST(JsonRpcMessage, TextsThatAreNoJSONRPCLeaveTheReadingState) {
  TjxoWSMessage m;
  EXPECT_THROW(m.Read("no json"), TjxoWSMessageException);
  EXPECT_THROW(m.Read(R"({"jsonrpc":"1.0","method":"x"})"), TjxoWSMessageException);
  EXPECT_THROW(m.Read(R"({"method":"x"})"), TjxoWSMessageException);
  EXPECT_THROW(m.Read(R"({"jsonrpc":"2.0","error":{"code":"x"}})"), jxo::plat::ConvertError);
  EXPECT_FALSE(m.IsReading());
  // The same object has to take the next text in full. A reading state left over from the failures
  // would show here, as would an error code other than 0.
  m.Read(R"({"jsonrpc":"2.0","method":"next","id":"1"})");
  EXPECT_EQ(m.method, "next");
  EXPECT_EQ(m.errorcode, 0);
}

TEST(JsonRpcMessage, WritesTheFormTheFieldsSelect) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer. It fills the message it
    // is given and returns its address, so that Write can be called on the result.
    TjxoWSMessage* (*make)(TjxoWSMessage&);
    const char* want;
  };
  const Case cases[] = {
      {"a broadcast result is written as jxo@message",
       [](TjxoWSMessage& m) {
         // Setting both fields to the same name gives a result object that carries method, channel
         // and message, instead of a call with params.
         m.method = m.result = "jxo@broadcast";
         m.Text = "t";
         m.Channel = "c";
         return &m;
       },
       R"({"jsonrpc":"2.0","result":{"method":"jxo@message","channel":"c","message":"t"}})"},
      {"an error without data has code and message only",
       [](TjxoWSMessage& m) {
         // A code other than 0 selects the error form, and the text then has no method member.
         m.errorcode = -32601;
         m.errormessage = "not found";
         m.id = "4";
         return &m;
       },
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"not found"},"id":"4"})"},
      {"only Queue set: no params",
       [](TjxoWSMessage& m) {
         m.method = "jxo@publish";
         // A queue by itself does not bring params into the text. Together with a message and a
         // channel it is written, as the round trip at the end of this test shows.
         m.Queue = "queueLevel1";
         return &m;
       },
       R"({"jsonrpc":"2.0","method":"jxo@publish"})"},
      {"an event with a QoS holds qos twice",
       [](TjxoWSMessage& m) {
         m.method = m.result = "jxo@event";
         m.Text = "t";
         m.Channel = "c";
         // The level appears once inside the result object and once at the root, where the reader
         // looks when params has none.
         m.QoS = "qosLevel1";
         return &m;
       },
       R"({"jsonrpc":"2.0","result":{"method":"jxo@event","channel":"c","message":"t","qos":"qosLevel1"},)"
       R"("qos":"qosLevel1"})"},
      {"params given as JSON go in unquoted",
       [](TjxoWSMessage& m) {
         m.method = "sum";
         // The text is parsed and written anew, not copied: "[1, 2]" loses its space and comes out
         // as [1,2].
         m.params = "[1, 2]";
         m.id = "1";
         return &m;
       },
       R"({"jsonrpc":"2.0","method":"sum","params":[1,2],"id":"1"})"},
      {"a result that only looks like JSON stays a string",
       [](TjxoWSMessage& m) {
         // The leading bracket suggests an array, but the text does not parse, so it has to be
         // written as a quoted string.
         m.result = "[not json";
         return &m;
       },
       R"({"jsonrpc":"2.0","result":"[not json"})"},
      {"a text with quote, newline and a leading bracket is escaped",
       [](TjxoWSMessage& m) {
         m.method = "jxo@message";
         // Message text is a string whatever it starts with; the bracket must not make it go in
         // unquoted.
         m.Text = "[\"x\"\n";
         return &m;
       },
       R"({"jsonrpc":"2.0","method":"jxo@message","params":{"message":"[\"x\"\n"}})"},
      {"a structured result",
       [](TjxoWSMessage& m) {
         // The object returned by JSONResult is filled in place and becomes the result member, so
         // the result field stays unset.
         m.JSONResult()->AddPair("sum", 3);
         m.id = "2";
         return &m;
       },
       R"({"jsonrpc":"2.0","result":{"sum":3},"id":"2"})"},
  };
  // The rows share one message, so their order is part of the test: an error code kept from the
  // second row would turn the third into an error text.
  TjxoWSMessage m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.make(m)->Write(), c.want);
    // Writing leaves the message cleared for the next use.
    EXPECT_EQ(m.Write(), R"({"jsonrpc":"2.0","method":""})");
  }
  // What a message writes reads back as the same fields.
  m.method = "jxo@publish";
  // The leading bracket, the quotes, the backslash and the newline each need care in writing, so
  // the round trip checks escaping and its undoing together.
  m.Text = "[\"q\" \\ \n";
  m.Channel = "c";
  m.Queue = "queueLevel2";
  m.QoS = "qosLevel1";
  // A second object makes sure that the values compared come from the text and are not left over
  // from setting them.
  TjxoWSMessage back;
  back.Read(m.Write());
  EXPECT_EQ(back.Text, "[\"q\" \\ \n");
  EXPECT_EQ(back.Queue, "queueLevel2");
  EXPECT_EQ(back.QoS, "qosLevel1");
}

TEST(JsonRpcMessage, WebRTCMemberIsReadAndWrittenFirst) {
  TjxoWSMessageWebRTC m;
  m.Read(R"({"jsonrpc":"2.0","method":"jxo@webrtc","params":{"channel":"r"},"webrtc":{"type":"answer","n":1}})");
  EXPECT_EQ(m.WebRTC, R"({"type":"answer","n":1})");
  EXPECT_EQ(m.Channel, "r");
  // With params emptied, the object written is built from Channel alone, which gives
  // {"channel":"r"}.
  m.params.clear();
  EXPECT_EQ(m.Write(), R"({"webrtc":{"type":"answer","n":1},"jsonrpc":"2.0","method":"jxo@webrtc","params":)"
                       R"({"channel":"r"}})");
  m.Read(R"({"jsonrpc":"2.0","method":"jxo@message","params":{"message":"x"}})");
  EXPECT_EQ(m.WebRTC, "");  // nothing left from the text before
  // A filled WebRTC field does not by itself bring the member into the text: with the method
  // "other" it is left out.
  m.WebRTC = "{}";
  m.method = "other";
  EXPECT_EQ(m.Write(), R"({"jsonrpc":"2.0","method":"other","params":{"message":"x"}})");
}

TEST(JsonRpcMessage, QoSNamesAndOptions) {
  EXPECT_EQ(jxoQoSFromName("qosLevel2"), qosLevel2);
  EXPECT_EQ(jxoQoSFromName("QOSLEVEL2"), qosLevel0);  // unknown names are level 0
  EXPECT_EQ(jxoQueueFromName("queueLevel1"), queueLevel1);
  EXPECT_EQ(jxoQueueName(queueLevel2), "queueLevel2");
  TjxoWSQoS_Options a, b;
  a.Level = qosLevel2;
  a.Interval = 5;
  a.Timeout = 7;
  // The interval and the timeout differ, so a copy that mixed them up would be noticed.
  b.Assign(a);
  EXPECT_EQ(b.Level, qosLevel2);
  EXPECT_EQ(b.Interval, 5);
  EXPECT_EQ(b.Timeout, 7);
}

// Counts the timer's ticks.
class TickingServer : public TjxoWSProtocol_jxo_Server {
 public:
  // The timer must stop while this class is still whole. After this body log is destroyed and a
  // tick would no longer reach the override below, so leaving the stop to the base destructor
  // would be too late.
  ~TickingServer() override {
    BeginDestroy();
    StopQoSTimer();
  }
  // The tick is logged after the base has done its work, so whoever waits for a "tick" knows that
  // this round of resending is complete.
  void DoQoSResend() override {
    TjxoWSProtocol_jxo_Server::DoQoSResend();
    log.Add("tick");
  }
  jxo::test::EventLog log;
};

TEST(JsonRpcServer, TheQoSTimerRunsAboveLevel0AndResendsOnItsTicks) {
  prototest::FakeServer server;
  TickingServer protocol;
  // Intervals are counted in this unit, so an Interval of 1 means a tick every 20 ms.
  protocol.TimerUnitMs = 20;
  // The timer reads the clock while the test moves it, hence the atomic.
  std::atomic<int64_t> now{0};
  protocol.Clock = [&now] { return now.load(); };
  protocol.SetServer(&server);
  auto peer = prototest::NewPeer("/", "talvoro");
  server.connections.push_back(peer);
  TjxoWSQoS_Options qos;
  qos.Interval = 1;
  protocol.SetQoS(qos);
  EXPECT_FALSE(protocol.QoSTimerRunning());  // level 0
  qos.Level = qosLevel1;
  protocol.SetQoS(qos);
  EXPECT_TRUE(protocol.QoSTimerRunning());
  // Only a message with an id can be acknowledged later, so of these two the list keeps one.
  protocol.DoQoSAdd(peer->Guid(), "1", "again");
  protocol.DoQoSAdd(peer->Guid(), "", "no id: not kept");
  EXPECT_EQ(protocol.QoSList().Count(), 1u);
  // The message was added at time 0; moving the clock to 301000 ms makes it due without a real
  // wait.
  now = 301000;
  const size_t before = protocol.log.Count("tick");
  // One more tick would not be enough: it may have read the clock before the change and been
  // logged after the count was taken. The second one starts later and surely sees the new time.
  ASSERT_TRUE(protocol.log.WaitFor("tick", before + 2));
  qos.Level = qosLevel0;
  // Level 0 stops the timer, so no further resend is added while the frames are read.
  protocol.SetQoS(qos);
  EXPECT_FALSE(protocol.QoSTimerRunning());
  const auto frames = prototest::Frames(*peer);
  ASSERT_GE(frames.size(), 1u);
  // How often the text was resent depends on timing, so only its content is checked. The message
  // without an id must not be among the frames.
  for (const auto& f : frames) EXPECT_EQ(f, "again");
  protocol.SetServer(nullptr);
}

// A new interval holds for a running timer: from one look in 200 s to one in
// 20 ms.
TEST(JsonRpcServer, ANewQoSIntervalHoldsForTheRunningTimer) {
  TickingServer protocol;
  protocol.TimerUnitMs = 20;
  TjxoWSQoS_Options qos;
  qos.Level = qosLevel1;
  qos.Interval = 10000;
  protocol.SetQoS(qos);
  ASSERT_TRUE(protocol.QoSTimerRunning());
  qos.Interval = 1;
  protocol.SetQoS(qos);
  // If the timer still slept through the old interval, its first tick would come after 200 s and
  // this wait would give up after 5 s.
  EXPECT_TRUE(protocol.log.WaitFor("tick", 2, 5000));
}

TEST(RoomsOptions, WebRTCIceServersMustBeJSON) {
  TjxoWSWebRTC_Options options;
  jxo::plat::StringList list;
  list.Add("[]");
  options.SetIceServers(list);
  list.Clear();
  // A bare address is no JSON text. The setter has to refuse it before it replaces the list it
  // holds.
  list.Add("stun:127.0.0.1");
  EXPECT_THROW(options.SetIceServers(list), TjxoWSException);
  ASSERT_EQ(options.IceServers().Count(), 1u);
  EXPECT_EQ(options.IceServers()[0], "[]");  // kept
  list.Clear();
  options.SetIceServers(list);  // none: nothing is sent on connect
  EXPECT_TRUE(options.IceServers().Empty());
}

TEST(RoomsOptions, WebRTCConnectTextIsTheIceServersAsTheyStand) {
  prototest::FakeServer server;
  TjxoWSProtocol_WebRTC_Server rooms;
  rooms.SetServer(&server);
  jxo::plat::StringList list;
  list.Add("[]");
  TjxoWSWebRTC_Options options;
  options.SetIceServers(list);
  // The options must be set before the peer connects, because the text is sent from the connect
  // notification.
  rooms.SetWebRTC(options);
  auto peer = prototest::NewPeer("/", "webrtc.talvoro");
  rooms.DoNotifyConnect(peer);
  EXPECT_EQ(prototest::Frames(*peer), (std::vector<std::string>{"{\"method\":\"jxo@iceservers\", \"iceservers\":[]\r\n}"}));
  rooms.SetServer(nullptr);
}

TEST(RoomsOptions, AppRTCMediaConstraintsAndMessageList) {
  TjxoWSAppRTCMediaConstraints c;
  EXPECT_EQ(c.Text(), R"({"audio": true, "video": {"width": {"min": 1280}, "height": {"min": 720}}})");
  // A disabled kind is written as false in place of its object, so the sizes disappear from the
  // text.
  c.Video.Enabled = false;
  c.Audio.Enabled = false;
  EXPECT_EQ(c.Text(), R"({"audio": false, "video": false})");
  TjxoWSAppRTC_Options a, b;
  // The width lies two levels down, so this checks that Assign also copies the nested options.
  a.MediaConstraints.Video.MinWidth = 640;
  a.RoomLink = "x";
  b.Assign(a);
  EXPECT_EQ(b.MediaConstraints.Video.MinWidth, 640);
  EXPECT_EQ(b.RoomLink, "x");
  TjxoMessages m;
  EXPECT_EQ(m.JSONList(), "[]");
  m.Add("a\"b\\c");
  m.Add("\x01\n");
  EXPECT_EQ(m.JSONList(), R"(["a\"b\\c","\u0001\n"])");
}

namespace caps {

// Nothing is escaped here: aParams must be complete JSON, and aTail, which lands beside params at
// the root, must start with a comma. Rpc("work", "[]", R"(,"id":"1")") ends in
// "params":[],"id":"1"}.
std::string Rpc(const std::string& aMethod, const std::string& aParams, const std::string& aTail = {}) {
  return R"({"jsonrpc":"2.0","method":")" + aMethod + R"(","params":)" + aParams + aTail + "}";
}
std::string Publish(const std::string& aChannel, const std::string& aQueue) {
  return Rpc("jxo@publish", R"({"channel":")" + aChannel + R"(","message":"m","queue":")" + aQueue + "\"}");
}

}  // namespace caps

// Each list a client grows stops at its cap; what goes over it is refused
// (and the application told) while what is kept stays as it was.
TEST(JsonRpcServer, WhatOneClientMakesTheServerKeepStopsAtItsCap) {
  using caps::Publish;
  using caps::Rpc;
  prototest::FakeServer server;
  TjxoWSProtocol_jxo_Server protocol;
  protocol.SetServer(&server);
  jxo::test::EventLog errors;
  protocol.OnError = [&errors](TjxoWSConnection*, const std::string& e) { errors.Add(e); };
  // The handler never answers, so every call that reaches it stays pending and counts against the
  // cap.
  protocol.OnRPC = [](TjxoWSConnection*, const std::string&, const std::string&, const std::string&) {};
  // With each cap at 2, three attempts go over it by exactly one.
  protocol.Limits = {.Subscriptions = 2, .Transactions = 2, .HeldMessages = 2, .Pending = 2,
                     .RetainedChannels = 2, .RetainedMessages = 2};
  auto peer = prototest::NewPeer("/", "talvoro");
  server.connections.push_back(peer);
  auto send = [&](const std::string& t) { protocol.DoNotifyMessage(peer, t); };
  struct Row {
    const char* what;
    std::vector<std::string> texts;
    std::function<size_t()> kept;
    size_t want;
    const char* error;  // what the application is told, once
  };
  // The rows run in this order on one peer and what they keep adds up. The channel "r1" already
  // takes one of the two retained places, so of "r2" and "r3" only one fits and the last row wants
  // 1. The transaction on "t1" stays open and is used after the loop.
  const Row rows[] = {
      {"channels", {Rpc("jxo@subscribe", R"({"channel":"s1,s2,s3"})")},
       [&] { return peer->Subscriptions().size(); }, 2, nullptr},
      {"open transactions",
       {Rpc("jxo@transaction", R"({"channel":"t1"})"), Rpc("jxo@transaction", R"({"channel":"t2"})"),
        Rpc("jxo@transaction", R"({"channel":"t3"})")},
       [&] { return protocol.TransactionCount(); }, 2, "Too many open transactions."},
      {"calls waiting for an answer",
       {Rpc("work", "[]", R"(,"id":"1")"), Rpc("work", "[]", R"(,"id":"2")"), Rpc("work", "[]", R"(,"id":"3")")},
       [&] { return protocol.PendingCalls(); }, 2, nullptr},
      {"QoS 2 messages waiting for release",
       {Rpc("jxo@publish", R"({"channel":"q","message":"m"})", R"(,"qos":"qosLevel2","id":"1")"),
        Rpc("jxo@publish", R"({"channel":"q","message":"m"})", R"(,"qos":"qosLevel2","id":"2")"),
        Rpc("jxo@publish", R"({"channel":"q","message":"m"})", R"(,"qos":"qosLevel2","id":"3")")},
       [&] { return protocol.PendingReleases(); }, 2, "Too many messages waiting for release: message dropped."},
      {"texts per retained channel: the oldest goes",
       {Publish("r1", "queueLevel2"), Publish("r1", "queueLevel2"), Publish("r1", "queueLevel2")},
       [&] { return protocol.RetainedCount("r1"); }, 2, nullptr},
      {"retained channels", {Publish("r2", "queueLevel1"), Publish("r3", "queueLevel1")},
       [&] { return protocol.RetainedCount("r2") + protocol.RetainedCount("r3"); }, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Errors of earlier rows remain in the log, so a row is judged by how many it adds.
    const size_t before = errors.Count("");
    for (const std::string& t : row.texts) send(t);
    EXPECT_EQ(row.kept(), row.want);
    EXPECT_EQ(errors.Count(""), before + (row.error ? 1 : 0)) << errors.All();
    if (row.error) {
      EXPECT_EQ(errors.Count(row.error), 1u) << errors.All();
    }
  }
  // The third call was answered at once.
  const std::vector<std::string> frames = prototest::Frames(*peer);
  // Whole frames are compared, so exactly one refusal with this id must have been sent. The
  // application is not told of it, which is why the row for calls has no error text.
  EXPECT_EQ(std::count(frames.begin(), frames.end(),
                       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Too many calls waiting for an answer."},)"
                       R"("qos":"qosLevel0","id":"3"})"),
            1);
  // A transaction holds two messages; the third is dropped and said so.
  for (int i = 0; i < 3; ++i) send(Publish("t1", "queueLevel0"));
  // This rests on the transaction on "t1" opened by the rows above. HeldMessages is 2, so two of
  // the three texts are held and one error follows.
  EXPECT_EQ(errors.Count("Transaction full: message dropped."), 1u) << errors.All();
  protocol.DoNotifyDisconnect(peer, 1000);
  protocol.SetServer(nullptr);
}

TEST(RoomsLimits, RoomsAndPostedMessagesStopAtTheirCaps) {
  prototest::FakeServer server;
  TjxoWSProtocol_WebRTC_Server webrtc;
  webrtc.SetServer(&server);
  webrtc.MaxRooms = 2;
  auto peer = prototest::NewPeer("/", "webrtc.talvoro");
  server.connections.push_back(peer);
  for (const char* room : {"a", "b", "c"})
    webrtc.DoNotifyMessage(peer, R"({"jsonrpc":"2.0","method":"jxo@subscribe","params":{"channel":")" +
                                     std::string(room) + "\"}}");
  EXPECT_EQ(prototest::Frames(*peer).size(), 2u);  // no count for the third
  EXPECT_EQ(webrtc.RoomCount(), 2u);
  webrtc.DoNotifyDisconnect(peer, 1000);
  // Both rooms had this peer as their only member, so they go when it disconnects.
  EXPECT_EQ(webrtc.RoomCount(), 0u);
  webrtc.SetServer(nullptr);

  TjxoWSProtocol_AppRTC_Server apprtc;
  apprtc.Limits.Rooms = 2;
  apprtc.Limits.Messages = 2;
  const std::string error = R"({"result": "ERROR"})", success = R"({"result": "SUCCESS"})";
  // The answer is kept because the client id in it is needed for the message requests below.
  const std::string first = apprtc.DoHTTPRequest(nullptr, "join/r1", "");
  EXPECT_NE(apprtc.DoHTTPRequest(nullptr, "join/r2", ""), error);
  EXPECT_EQ(apprtc.DoHTTPRequest(nullptr, "join/r3", ""), error);
  EXPECT_NE(apprtc.DoHTTPRequest(nullptr, "join/r1", ""), error);  // a room that stands takes its second
  // The text searched for is 14 characters long, so this is where the id starts. If it is not
  // found, npos + 14 wraps round to 13 and the assertion below stops the test before substr is
  // used.
  const size_t at = first.find(R"("client_id": ")") + 14;
  ASSERT_GT(at, 14u) << first;
  const std::string message = "message/r1/" + first.substr(at, 32);
  EXPECT_EQ(apprtc.DoHTTPRequest(nullptr, message, "1"), success);
  EXPECT_EQ(apprtc.DoHTTPRequest(nullptr, message, "2"), success);
  // The cap on messages is 2: the first two are accepted and the third is refused.
  EXPECT_EQ(apprtc.DoHTTPRequest(nullptr, message, "3"), error);
}

}  // namespace
