// The server sub-protocol bases: recipient filter, sends, subscriptions and
// acknowledgments.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "protocols_test_util.h"

namespace {

using prototest::FakeServer;
using prototest::NewPeer;

// The least a subscription protocol needs to run here is a name. Guid is left to each test,
// because setting it changes both the full protocol name ("G.test.talvoro") and the channel keys
// ("G_news").
class TestProtocol : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  TestProtocol() { Protocol = "test.talvoro"; }
};

TEST(ProtocolServerBase, RecipientFilter) {
  FakeServer server;
  TestProtocol p;
  p.Guid = "G";
  server.RegisterProtocol(&p);
  auto a = NewPeer("/", "G.test.talvoro");
  auto b = NewPeer("/", "g.TEST.talvoro");  // names match ignoring case
  auto plain = NewPeer("/", "test.talvoro");  // the bare name reaches the object too
  auto other = NewPeer("/", "other");
  a->DoSubscribe("G_news,_raw");
  // This key lacks the "G_" prefix, so b belongs to the protocol but is not found under channel
  // "news".
  b->DoSubscribe("news");
  plain->DoSubscribe("G_news");
  other->DoSubscribe("G_news");
  // Protocol and channel both match for this peer, so Enabled alone decides that it is missing
  // from every expected list.
  auto off = NewPeer("/", "G.test.talvoro");
  off->DoSubscribe("G_news");
  off->Enabled = false;
  server.connections = {a, b, plain, other, off};

  struct Case {
    std::string channel;
    std::vector<std::string> include, exclude;
    std::vector<TjxoWSConnectionPtr> want;
  };
  // Each row gives channel, include, exclude and the expected peers in connection order. An empty
  // include list restricts nothing, and exclusion wins over inclusion: including a and b while
  // excluding b leaves a.
  const std::vector<Case> cases = {
      {"news", {}, {}, {a, plain}},   // "news" is looked up as "G_news"
      {"_raw", {}, {}, {a}},          // a leading "_" is used unchanged
      {"", {}, {}, {a, b, plain}},    // no channel: every connection of the protocol
      {"", {a->Guid(), b->Guid()}, {b->Guid()}, {a}},
      {"", {b->Guid()}, {}, {b}},
      {"missing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TjxoWSConnectionPtr> got;
    // The call takes the exclude list second and the include list last, the reverse of their order
    // in Case.
    p.DoGetRecipients(c.channel, c.exclude, got, c.include);
    EXPECT_EQ(got, c.want) << "channel '" << c.channel << "'";
  }
  EXPECT_FALSE(p.DoCheckRecipient(nullptr, "", {}, {}));
  // The server was given the plain address of p, and p is destroyed first because it is declared
  // later, so the registration must end here.
  server.UnRegisterProtocol(&p);
}

TEST(ProtocolServerBase, SendsGoThroughTheServerOrNowhere) {
  TestProtocol p;
  p.Broadcast("x");  // no server: nothing
  EXPECT_FALSE(p.WriteData("any", "x"));
  EXPECT_FALSE(p.DoWriteToConnection(nullptr, "x"));

  FakeServer server;
  server.RegisterProtocol(&p);
  auto a = NewPeer("/", "test.talvoro");
  server.connections = {a};
  // The fake server records only the sizes of the two lists, so one excluded and two included
  // Guids show up as "|1|2". The second broadcast passes no channel or lists and is recorded with
  // an empty channel and "|0|0".
  p.Broadcast("hello", "ch", {"e"}, {"i1", "i2"});
  p.Guid = "G";
  p.Broadcast("again");
  EXPECT_EQ(server.broadcasts, (std::vector<std::string>{"test.talvoro|ch|hello|1|2", "G.test.talvoro||again|0|0"}));
  EXPECT_TRUE(p.WriteData(a->Guid(), "direct"));
  // No connection has this Guid, so the lookup fails and the caller learns of it through the false
  // result.
  EXPECT_FALSE(p.WriteData("unknown", "lost"));
  EXPECT_TRUE(p.DoWriteToConnection(a, "own"));
  EXPECT_EQ(prototest::Frames(*a), (std::vector<std::string>{"direct", "own"}));
  server.UnRegisterProtocol(&p);
}

TEST(SubscriptionServerBase, DisconnectDropsEverySubscriptionBeforeOnDisconnect) {
  std::vector<std::string> events;
  TestProtocol p;
  // In this mode the handlers run inside the calls that raise them, which is why events can be
  // read straight afterwards without waiting or locking.
  EXPECT_EQ(p.NotifyEvents(), neNoSync);
  p.OnSubscription = [&](TjxoWSConnection*, const std::string& s) { events.push_back("sub " + s); };
  p.OnUnSubscription = [&](TjxoWSConnection*, const std::string& s) { events.push_back("unsub " + s); };
  p.OnDisconnect = [&](TjxoWSConnection*, int code) { events.push_back("disconnect " + std::to_string(code)); };
  auto a = NewPeer("/"), b = NewPeer("/");
  // The connection holds the protocol's channel keys, the list the names.
  for (const char* ch : {"one", "two", "three"}) {
    // The test does by hand what precedes the event: it subscribes the connection under the key
    // and stores the plain name in LastSubscription, from which the event takes its channel.
    a->DoSubscribe(p.ChannelKey(ch));
    a->LastSubscription = ch;
    p.DoEventSubscription(a);
  }
  // Had this duplicate been stored, the disconnect below could report "unsub two" twice.
  p.DoNotifySubscription(a, "two");  // a second entry is refused by the list
  // Peer b shares the channel, so the end of the test can show that only the entries of a are
  // dropped.
  p.DoNotifySubscription(b, "two");
  a->DoUnSubscribe(p.ChannelKey("one"));
  a->LastUnSubscription = "one";
  p.DoEventUnSubscription(a);
  // Clearing here leaves only what the disconnect itself raises.
  events.clear();
  p.DoNotifyDisconnect(a, 1001);
  // The remaining channels are reported newest first, and the disconnect comes last. "one" is
  // absent because it was unsubscribed earlier.
  EXPECT_EQ(events, (std::vector<std::string>{"unsub three", "unsub two", "disconnect 1001"}));
  EXPECT_TRUE(a->Subscriptions().empty());
  std::vector<std::shared_ptr<TjxoQueueItemChannel>> left;
  p.Subscriptions().GetChannels(a->Guid(), left);
  EXPECT_TRUE(left.empty());
  std::vector<TjxoConnectionPtr> members;
  p.Subscriptions().GetConnections("two", members);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0], b);
}

TEST(SubscriptionServerBase, ChannelNamesAndMasks) {
  TestProtocol p;
  auto a = NewPeer("/");
  for (const char* ch : {"room.1", "room.2", "hall"}) p.DoAddSubscription(ch, a);
  struct Case {
    bool mask;
    std::string channel;
    std::vector<std::string> want;
  };
  // Without masks "room.*" is an ordinary name. With masks it expands to the channels it matches,
  // but a mask matching nothing, such as "none*", is returned as it stands. A comma separates
  // names, and they need not exist: neither "a" nor "b" does.
  const std::vector<Case> cases = {
      {false, "room.*", {"room.*"}},
      {true, "room.*", {"room.1", "room.2"}},
      {true, "none*", {"none*"}},
      {false, "a,b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    p.UseMatchesMask = c.mask;
    std::vector<std::string> got;
    p.DoGetChannels(c.channel, got);
    EXPECT_EQ(got, c.want) << c.channel;
  }
  // A channel goes from the list with its last subscriber, so the names that
  // clients choose do not pile up, and a mask finds only channels in use.
  auto b = NewPeer("/");
  // With b added, "room.2" has two subscribers. Removing a then empties "room.1" and "hall", which
  // disappear, while "room.2" stays for b.
  p.DoAddSubscription("room.2", b);
  p.DoRemoveSubscriptions(a);
  auto names = [&p] {
    std::vector<std::string> out;
    for (auto& q : p.Subscriptions().Queues()) out.push_back(q->QueueName());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"room.2"});
  std::vector<std::string> got;
  p.UseMatchesMask = true;
  p.DoGetChannels("room.*", got);
  EXPECT_EQ(got, std::vector<std::string>{"room.2"});
  p.DoDeleteSubscription("room.2", b);
  EXPECT_TRUE(names().empty());
  p.DoAddSubscription("room.2", b);  // and comes back with the next one
  EXPECT_EQ(names(), std::vector<std::string>{"room.2"});
}

TEST(SubscriptionServerBase, QueuedModeDeliversOnTheMainThread) {
  std::vector<std::string> subs;
  jxo::plat::ThreadId ranOn = 0;
  TestProtocol p;
  // The event is now queued for the main thread instead of running on the thread that raises it.
  p.SetNotifyEvents(neAsynchronous);
  p.OnSubscription = [&](TjxoWSConnection*, const std::string& s) {
    subs.push_back(s);
    ranOn = jxo::plat::CurrentThreadId();
  };
  auto a = NewPeer("/");
  std::thread t([&] {
    a->LastSubscription = "x";
    p.DoEventSubscription(a);
  });
  // Joining before pumping works only because raising the event does not wait for its handler;
  // otherwise both threads would wait for each other.
  t.join();
  // Pumping on the main thread is what runs the queued handler, so subs and ranOn need no lock.
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return !subs.empty(); }, 5000));
  EXPECT_EQ(subs, std::vector<std::string>{"x"});
  EXPECT_EQ(ranOn, jxo::plat::Application::Instance().MainThreadId());
  std::vector<TjxoConnectionPtr> members;
  p.Subscriptions().GetConnections("x", members);
  EXPECT_EQ(members.size(), 1u);
}

class AckProtocol : public TjxoWSProtocol_Acknowledgment_Server_Base {
 public:
  AckProtocol() { Protocol = "ack.talvoro"; }
  std::vector<std::string> resent;

 protected:
  // Catching the text here lets the test see what the list resends without reading frames from a
  // peer.
  void DoAcknowledgmentMessage(TjxoWSConnection*, const std::string& aText) override { resent.push_back(aText); }
};

TEST(AcknowledgmentServerBase, OptionsStartTheListAndDisconnectPurges) {
  AckProtocol p;
  EXPECT_FALSE(p.Acknowledgment().Enabled);
  EXPECT_EQ(p.Acknowledgment().Interval, 300);
  EXPECT_EQ(p.Acknowledgment().Timeout, 240);
  // Loading with the options still disabled must leave the list stopped.
  p.Loaded();
  EXPECT_FALSE(p.AcknowledgmentList().Running());
  TjxoWSAckServer_Options on;
  on.Enabled = true;
  on.Interval = 5;
  on.Timeout = 7;
  p.SetAcknowledgment(on);  // enabling later starts the list too
  EXPECT_TRUE(p.AcknowledgmentList().Running());
  EXPECT_EQ(p.AcknowledgmentList().Timeout.load(), 7);
  on.Interval = 6;
  on.Timeout = 9;
  p.SetAcknowledgment(on);  // new times hold for a running list too
  EXPECT_TRUE(p.AcknowledgmentList().Running());
  EXPECT_EQ(p.AcknowledgmentList().Interval.load(), 6);
  EXPECT_EQ(p.AcknowledgmentList().Timeout.load(), 9);

  auto a = NewPeer("/", "ack.talvoro"), b = NewPeer("/", "ack.talvoro");
  // Builds a message whose text is "t" plus its ID, so "2" is resent as "t2". The list takes
  // ownership through the unique_ptr.
  auto ack = [](const std::string& id, TjxoWSConnectionPtr c) {
    auto m = std::make_unique<TjxoWSAckMessage>();
    m->ID = id;
    m->Text = "t" + id;
    m->Connection = std::move(c);
    return m;
  };
  p.AcknowledgmentList().Add(ack("1", a));
  p.AcknowledgmentList().Add(ack("2", b));
  // Only the message waiting on a is purged, so of the two entries the one for b remains.
  p.DoNotifyDisconnect(a, 1000);
  EXPECT_EQ(p.AcknowledgmentList().Count(), 1u);
  // A negative timeout makes the entry overdue at once, so a single Tick called by hand resends it
  // without waiting for real time to pass.
  p.AcknowledgmentList().Timeout = -1;
  p.AcknowledgmentList().Tick();
  EXPECT_EQ(p.resent, std::vector<std::string>{"t2"});
  // Clearing Enabled must stop a list that is already running, not just keep it from starting.
  on.Enabled = false;
  p.SetAcknowledgment(on);
  EXPECT_FALSE(p.AcknowledgmentList().Running());
}

}  // namespace
