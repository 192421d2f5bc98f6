/*
 * Drives the server and client components without a socket: the tests hand in-memory connections
 * straight to the DoEvent calls and look at which attached protocol object, API or component
 * reacted. Bound handlers leave text lines in a Recorder, so both the receiver and the order of
 * events can be compared, and counting subclasses show who freed a connection. Where the notify
 * mode is left alone the handlers run inside the DoEvent call and results are checked at once.
 * Tests of posted events and timers wait with Pump, which also runs what was queued for the main
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "components_test_util.h"
#include "jxoPlatform_Exceptions.h"

using namespace comptest;

namespace {

using Proto = Counting<TjxoWSProtocol_Server>;

// The caller keeps ownership. RegisterProtocol gets a raw pointer, so the object must be
// unregistered or destroyed by the test, not by the server.
std::unique_ptr<Proto> NewProto(const std::string& aProtocol, const std::string& aGuid = {}) {
  auto p = std::make_unique<Proto>();
  p->Protocol = aProtocol;
  p->Guid = aGuid;
  return p;
}

// The offer follows the order of registration, except that the broker name moves to the front. An
// object's comma list is split, the blank after a comma is dropped, and a guid goes before each
// name: "x,y" with guid "g1" gives "g1.x,g1.y".
TEST(Components, OfferedProtocols) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> objects;  // protocol, guid
    std::string offered;
  };
  const Case cases[] = {
      {{{"a", ""}, {"b", ""}}, "a,b"},
      {{{"a", ""}, {"broker.talvoro", ""}, {"b", ""}}, "broker.talvoro,a,b"},
      {{{"x,y", ""}}, "x,y"},
      {{{"x, y", ""}}, "x,y"},
      {{{"x,y", "g1"}, {"z", "g2"}}, "g1.x,g1.y,g2.z"},
  };
  for (const Case& c : cases) {
    TestServer server;
    std::vector<std::unique_ptr<Proto>> objects;
    for (auto& [protocol, guid] : c.objects) {
      objects.push_back(NewProto(protocol, guid));
      server.RegisterProtocol(objects.back().get());
    }
    EXPECT_EQ(server.GetProtocols(), c.offered);
  }
}

// A request matches an object's whole protocol text or one name of its list, with case ignored.
// Blanks are trimmed from the object's list but not from the request, so "x, y" answers to "y" and
// not to " y". The guid may be left out, but a prefix that is given has to be the right one:
// "chat" and "g1.chat" match, "g2.chat" and ".chat" do not.
TEST(Components, MatchProtocol) {
  TestServer server;
  auto xy = NewProto("x, y");
  auto guided = NewProto("chat", "g1");
  struct Case {
    TjxoWSProtocol* object;
    std::string protocol;
    bool matches;
  };
  const Case cases[] = {
      {xy.get(), "X", true},     {xy.get(), "y", true},       {xy.get(), "x, y", true}, {xy.get(), "z", false},
      {xy.get(), " y", false},   {guided.get(), "CHAT", true}, {guided.get(), "g1.chat", true},
      {guided.get(), "g2.chat", false}, {guided.get(), ".chat", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server.MatchProtocol(c.protocol, *c.object), c.matches) << c.protocol;
}

// Events of a connection with a sub-protocol reach every matching object and
// nothing else; its disconnect frees it once.
TEST(Components, RoutingBySubProtocol) {
  TestServer server;
  // With delayed freeing on, a disconnect only parks the connection, and the Freed() checks
  // directly after it would fail.
  server.Optimizations().ConnectionsFree.Enabled = false;
  Recorder rec;
  rec.Bind(server, "server ");
  auto a = NewProto("a");
  // The list "A,b" is hit by a connection for "a" because case is ignored, so two objects hear the
  // same connection while b stays silent.
  auto a2 = NewProto("A,b");
  auto b = NewProto("b");
  rec.Bind(*a, "a ");
  rec.Bind(*a2, "a2 ");
  rec.Bind(*b, "b ");
  for (auto* p : {a.get(), a2.get(), b.get()}) server.RegisterProtocol(p);

  auto conn = NewConnection("a");
  server.DoEventConnect(conn);
  conn->MsgReceived = "hi";
  server.DoEventMessage(conn);
  server.DoEventDisconnect(conn);
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"a connect", "a2 connect", "a message hi", "a2 message hi",
                                                   "a disconnect 0", "a2 disconnect 0"}));
  // Three candidates could free the connection. The sum shows that exactly one did, without fixing
  // which.
  EXPECT_EQ(a->Frees + a2->Frees + server.Frees, 1);
  EXPECT_TRUE(conn->Freed());

  // No object matches: no connect, no message, the server's own disconnect.
  rec.entries.clear();
  auto stray = NewConnection("zzz");
  server.DoEventConnect(stray);
  stray->MsgReceived = "lost";
  server.DoEventMessage(stray);
  server.DoEventDisconnect(stray);
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"server disconnect 0"}));
  // The counter was not reset after the first connection, so 1 means that the server itself freed
  // only one of the two.
  EXPECT_EQ(server.Frees.load(), 1);
  EXPECT_TRUE(stray->Freed());
}

// "g7.broker.talvoro" is not a match for the broker object, which has no guid, so the connect is
// lost. The disconnect still goes to the broker, which also frees the connection, whereas an
// unrelated protocol such as "zzz" falls back to the server's own disconnect.
TEST(Components, BrokerHearsDisconnectsOfTheProtocolsItCarries) {
  TestServer server;
  server.Optimizations().ConnectionsFree.Enabled = false;
  auto broker = NewProto("broker.talvoro");
  Recorder rec;
  rec.Bind(*broker, "broker ");
  rec.Bind(server, "server ");
  server.RegisterProtocol(broker.get());
  auto carried = NewConnection("g7.broker.talvoro");
  server.DoEventConnect(carried);  // no object matches: nobody hears it
  server.DoEventDisconnect(carried);
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"broker disconnect 0"}));
  EXPECT_EQ(broker->Frees.load(), 1);
}

TEST(Components, TextProtocolReadsBinaryAsTextWithoutRFC6455) {
  TestServer server;
  auto text = NewProto("t");
  Recorder rec;
  rec.Bind(*text);
  server.RegisterProtocol(text.get());
  auto conn = NewConnection("t");
  conn->MsgBinaryReceived().Write(std::string_view("raw"));
  server.DoEventBinary(conn);
  server.Specifications().RFC6455 = false;
  // The stream is not written again: the same bytes arrive first through OnBinary and, once
  // RFC6455 is off, through OnMessage.
  server.DoEventBinary(conn);
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"binary raw", "message raw"}));
}

TEST(Components, AttachedObjectTakesTheEndpointsMode) {
  Recorder rec;
  TestServer server;
  server.SetNotifyEvents(neAsynchronous);
  auto p = NewProto("p");
  // A mode that differs from the server's on purpose: registration has to overwrite it, or the
  // event below would run on the network thread.
  p->SetNotifyEvents(neNoSync);
  rec.Bind(*p);
  server.RegisterProtocol(p.get());
  EXPECT_EQ(p->NotifyEvents(), neAsynchronous);
  EXPECT_EQ(p->Server(), &server);

  std::atomic<bool> done{false};
  std::thread net([&] {
    auto conn = NewConnection("p");
    conn->MsgReceived = "m";
    server.DoEventMessage(conn);
    done = true;
  });
  // Joining before any pumping shows that the sender does not wait for delivery. In neSynchronous
  // it would wait for the main thread, which is blocked here, and the join would never end.
  net.join();
  EXPECT_EQ(rec.Count(), 0u);  // posted, not run
  ASSERT_TRUE(Pump([&] { return rec.Count() == 1; }));
  EXPECT_EQ(rec.Entries()[0].thread, jxo::plat::Application::Instance().MainThreadId());

  server.UnRegisterProtocol(p.get());
  EXPECT_EQ(p->Server(), nullptr);
  EXPECT_TRUE(server.ProtocolObjects().empty());
}

// Without raw messages the API takes the connection over and the server's handlers hear nothing.
// With them both hear connect and disconnect, the API first, and the message goes to the server
// alone.
TEST(Components, ApiWithRawMessagesHearsWithTheServer) {
  TestServer server;
  server.Optimizations().ConnectionsFree.Enabled = false;
  Counting<TjxoWSAPI> api;
  Recorder rec;
  rec.Bind(server, "server ");
  rec.Bind(api, "api ");
  server.RegisterAPI(&api);

  for (bool raw : {false, true}) {
    rec.entries.clear();
    // Changed while the API stays registered, so the flag has to take effect on the events that
    // follow and not just at RegisterAPI.
    api.RawMessages = raw;
    auto conn = NewConnection();
    server.DoEventConnect(conn);
    conn->MsgReceived = "m";
    server.DoEventMessage(conn);
    server.DoEventDisconnect(conn);
    const std::vector<std::string> expected =
        raw ? std::vector<std::string>{"api connect", "server connect", "server message m", "api disconnect 0",
                                       "server disconnect 0"}
            : std::vector<std::string>{"api connect", "api message m", "api disconnect 0"};
    EXPECT_EQ(rec.Texts(), expected) << raw;
    EXPECT_TRUE(conn->Freed());
  }
  // Once per connection: by the API without raw messages, by the server with.
  EXPECT_EQ(api.Frees.load(), 1);
  EXPECT_EQ(server.Frees.load(), 1);
  server.UnRegisterAPI(&api);
  EXPECT_EQ(server.API(), nullptr);
}

TEST(Components, UnRegisterByNameFreesOnlyObjectsMadeByTheEndpoint) {
  Recorder rec;
  TestServer server;
  auto mine = NewProto("echo");
  server.RegisterProtocol(mine.get());
  server.RegisterProtocol("echo");  // an object of that name exists: nothing made
  EXPECT_EQ(server.ProtocolObjects().size(), 1u);
  server.RegisterProtocol("chat");
  ASSERT_EQ(server.ProtocolObjects().size(), 2u);

  // The plain object carries the endpoint's handlers.
  server.OnMessage = [&](TjxoWSConnection*, const std::string& t) { rec.Add(t); };
  // The first "chat" object was made before OnMessage was set. Removing and registering the name
  // again gives an object made with the handler in place, and the message for "chat" then reaches
  // it.
  server.UnRegisterProtocol("chat");
  server.RegisterProtocol("chat");
  auto conn = NewConnection("chat");
  conn->MsgReceived = "routed";
  server.DoEventMessage(conn);
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"routed"}));

  server.UnRegisterProtocol("echo");  // detached, not freed (ASan would see a double free)
  EXPECT_EQ(server.ProtocolObjects().size(), 1u);
  // The test still owns this object, and writing to it would touch released memory if
  // unregistering by name had freed it.
  mine->Protocol = "still alive";
}

// Neither side owns the other, so each destructor has to clear the link held by the other. The
// inner scope ends a protocol object before its server, and the reset ends the server before its
// object; a link left behind would dangle.
TEST(Components, ObjectsAndServerForgetEachOther) {
  auto server = std::make_unique<TestServer>();
  auto outlives = NewProto("a");
  {
    auto shortLived = NewProto("b");
    server->RegisterProtocol(outlives.get());
    server->RegisterProtocol(shortLived.get());
  }
  EXPECT_EQ(server->ProtocolObjects(), std::vector<TjxoWSProtocol*>{outlives.get()});
  server.reset();
  EXPECT_EQ(outlives->Server(), nullptr);
}

// With no handler the answer is a refusal. The handler receives accept by reference, and what it
// writes there becomes the return value.
TEST(Components, UnknownProtocolStartsRefused) {
  TestServer server;
  auto conn = NewConnection();
  EXPECT_FALSE(server.DoUnknownProtocol(conn));
  server.OnUnknownProtocol = [](TjxoWSConnection*, bool& accept) { accept = true; };
  EXPECT_TRUE(server.DoUnknownProtocol(conn));
}

TEST(Components, ServerTracksConnectionsAndChannels) {
  TestServer server;
  server.Optimizations().ConnectionsFree.Enabled = false;
  auto conn = NewConnection();
  server.DoEventConnect(conn);
  EXPECT_EQ(server.Connections().GetItem(conn->Guid()) != nullptr, true);
  // The membership is added by hand and never withdrawn, so the empty channel at the end can only
  // come from the disconnect. The local conn keeps the connection alive meanwhile, which rules out
  // that the lookups fail merely because it expired.
  server.Channels().AddItem(std::make_shared<TjxoQueueItemChannel>("room", conn));
  std::vector<TjxoConnectionPtr> members;
  server.Channels().GetConnections("room", members);
  EXPECT_EQ(members.size(), 1u);
  server.DoEventDisconnect(conn);
  EXPECT_EQ(server.Connections().GetItem(conn->Guid()), nullptr);
  members.clear();
  server.Channels().GetConnections("room", members);
  EXPECT_TRUE(members.empty());
}

TEST(Components, DelayedFreeingKeepsClosedConnectionsUntilTheTick) {
  TestServer server;
  server.TimerUnitMs = 100;
  // Intervals count in units of TimerUnitMs, here 2 x 100 ms.
  server.Optimizations().ConnectionsFree.Interval = 2;  // 200 ms
  auto conn = NewConnection();
  server.DoEventDisconnect(conn);
  // The disconnect has put the connection on the waiting list, and it stays unfreed there until a
  // tick of the timer started below.
  EXPECT_FALSE(conn->Freed());
  EXPECT_EQ(server.ConnectionsFreeCount(), 1u);
  server.StartConnectionsFree();
  ASSERT_TRUE(server.ConnectionsFreeRunning());
  ASSERT_TRUE(Pump([&] { return conn->Freed(); }));
  EXPECT_EQ(server.ConnectionsFreeCount(), 0u);

  // Stopping frees what is left at once.
  auto late = NewConnection();
  server.DoEventDisconnect(late);
  server.StopConnectionsFree();
  EXPECT_TRUE(late->Freed());
  EXPECT_FALSE(server.ConnectionsFreeRunning());
}

TEST(Components, HeartBeatAndWatchDogTimers) {
  TestServer server;
  server.TimerUnitMs = 100;
  server.HeartBeat().Enabled = true;
  server.HeartBeat().Interval = 0;
  server.StartHeartBeat();
  EXPECT_FALSE(server.HeartBeatRunning());  // no interval, no timer

  server.HeartBeat().Interval = 1;
  server.StartHeartBeat();
  ASSERT_TRUE(Pump([&] { return server.HeartBeats >= 1; }));
  server.StopHeartBeat();
  EXPECT_FALSE(server.HeartBeatRunning());
  // Taken after the stop, so that a higher count later can only come from the restarted timer.
  const int ticks = server.HeartBeats;
  server.StartHeartBeat();  // a stopped heartbeat starts again
  ASSERT_TRUE(Pump([&] { return server.HeartBeats > ticks; }));
  server.StopHeartBeat();

  server.HeartBeat().Timeout = 1;
  server.StartHeartBeatTimeout();
  ASSERT_TRUE(Pump([&] { return server.HeartBeatTimeouts >= 1; }));
  server.StopHeartBeatTimeout();

  // The watchdog stops itself after its attempts.
  server.WatchDog().Enabled = true;
  server.WatchDog().Interval = 1;
  server.WatchDog().Attempts = 2;
  server.StartWatchDog();
  // Waits for the timer to end, not for a count. With two attempts at 100 ms each, the final count
  // of 2 then shows that it ended neither early nor late.
  ASSERT_TRUE(Pump([&] { return !server.WatchDogRunning(); }));
  EXPECT_EQ(server.WatchDogs.load(), 2);
}

TEST(Components, ClientApiRegistration) {
  TestClient client;
  TjxoWSAPI plain;
  // A plain try block, because the text of the exception is checked too and not just its type.
  try {
    client.RegisterAPI(&plain);
    FAIL() << "no exception";
  } catch (const jxo::plat::Exception& e) {
    EXPECT_STREQ(e.what(), "Error API: TjxoWSAPI not supported.");
  }

  // GetURL supplies the address that registration passes to the client, where TestClient::SetURL
  // stores it. DoConnectHook counts how often activation reaches the API.
  struct UrlApi : TjxoWSAPI_client {
    std::string GetURL() override { return "ws://127.0.0.1:1/x"; }
    void DoConnectHook() override { ++hooks; }
    int hooks = 0;
  } api;
  client.RegisterAPI(&api);
  EXPECT_EQ(api.Client(), &client);
  EXPECT_EQ(client.URL, "ws://127.0.0.1:1/x");
  client.SetActive(true);
  EXPECT_EQ(api.hooks, 1);
  // TestClient::GetActive returns this field, so setting it makes the client look open.
  // SetActive(true) is then no change and must not run the hook a second time.
  client.Active = true;
  client.SetActive(true);
  EXPECT_EQ(api.hooks, 1);
  client.UnRegisterAPI(&api);
  EXPECT_EQ(api.Client(), nullptr);
}

// In neNoSync the disconnect runs on the reading thread that still uses the
// connection: the client keeps it until the next one.
TEST(Components, ClientKeepsTheLastConnectionInNoSync) {
  TestClient client;
  ASSERT_EQ(client.NotifyEvents(), neNoSync);
  EXPECT_TRUE(client.FreeConnectionOnDestroy());
  auto first = NewConnection();
  client.DoEventDisconnect(first);
  EXPECT_FALSE(first->Freed());
  // One connection is held at a time: the second disconnect takes the place of the first, which is
  // freed only now.
  auto second = NewConnection();
  client.DoEventDisconnect(second);
  EXPECT_TRUE(first->Freed());
  EXPECT_FALSE(second->Freed());

  client.SetNotifyEvents(neAsynchronous);
  EXPECT_FALSE(client.FreeConnectionOnDestroy());
}

}  // namespace
