/*
 * Tests a single connection on its own: send queues, calls that wait for an answer, subscriptions
 * and shared handlers. Output is collected in memory, where TakeOutput fetches and empties it, and
 * FeedAndRead plays the peer by handing in frames. For the waiting calls a second thread acts as
 * the reader, since the caller is blocked until the answer has been read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ws_test_util.h"

using namespace wstest;

namespace {

TEST(Connection, QueueLevelsHoldSendsUntilTheReaderFlushes) {
  TjxoWSConnection_Memory conn;
  conn.QueueOptions().Text.Level = qmLevel1;
  conn.QueueOptions().Ping.Level = qmLevel2;
  conn.QueueOptions().Binary.Level = qmLevel0;
  // The ping is queued first but has the highest level number, so it must leave last.
  conn.Ping("p");
  conn.WriteData(std::string("t1"));
  conn.WriteData(std::string("t2"));
  jxo::plat::MemoryStream bin;
  bin.Write(std::string("b"));
  conn.WriteData(bin);
  bin.SetSize(0);  // the queued send holds its own copy
  EXPECT_TRUE(conn.TakeOutput().empty());
  EXPECT_EQ(conn.QueuedCount(), 4u);
  conn.DoWriteQueuedData();
  // Level 0 first, then 1 in order, then 2.
  const auto frames = ParseFrames(conn.TakeOutput());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, "b");
  EXPECT_EQ(frames[1].payload, "t1");
  EXPECT_EQ(frames[2].payload, "t2");
  EXPECT_EQ(frames[3].opcode(), 0x9);
  EXPECT_EQ(conn.QueuedCount(), 0u);
}

TEST(Connection, DisconnectFreesQueuedSends) {
  TjxoWSConnection_Memory conn;
  conn.QueueOptions().Text.Level = qmLevel0;
  for (int i = 0; i < 3; ++i) conn.WriteData(std::string("x"));
  conn.SetDisconnected(true);
  EXPECT_EQ(conn.QueuedCount(), 0u);
  // After the disconnect a write is dropped, not queued again, so a later flush finds nothing to
  // send.
  conn.WriteData(std::string("late"));
  conn.DoWriteQueuedData();
  EXPECT_EQ(conn.QueuedCount(), 0u);
  EXPECT_TRUE(conn.TakeOutput().empty());
}

TEST(Connection, PingWithTimeOut) {
  auto conn = std::make_shared<TjxoWSConnection_Memory>();
  // With a timeout of 0 there is no time for a pong, so the result is false.
  EXPECT_FALSE(conn->Ping("abc", 0));
  // The pong of an earlier ping with the same text does not answer a new one.
  conn->FeedAndRead(Frame(0x8A, "abc"), 0, false);
  EXPECT_EQ(conn->Pong(), "abc");
  // Pong() still holds "abc" from the earlier frame. Were it accepted as the answer, this call
  // would return true instead of running out its 30 ms.
  EXPECT_FALSE(conn->Ping("abc", 30));
  // Empties the output so that the reader below waits for the new ping; with old bytes left there
  // it could answer before that ping was sent.
  conn->TakeOutput();

  std::thread reader([&] {
    // The peer answers once the ping is on the wire.
    while (conn->OutputSize() == 0) std::this_thread::yield();
    conn->FeedAndRead(Frame(0x8A, "abc"), 0, false);
  });
  EXPECT_TRUE(conn->Ping("abc", 5000));
  reader.join();
}

TEST(Connection, WriteAndWaitTakesTheFirstTextReceived) {
  auto conn = std::make_shared<TjxoWSConnection_Memory>();
  // The handler hands the text back through SetMsgReceivedText, which is how it gets to the
  // waiting call.
  conn->SetOnMessage([](TjxoWSConnection* c, const std::string& t) { c->SetMsgReceivedText(t); });
  EXPECT_EQ(conn->WriteAndWaitData("q", 20), "");
  conn->TakeOutput();
  std::thread reader([&] {
    while (conn->OutputSize() == 0) std::this_thread::yield();
    conn->FeedAndRead(Frame(0x81, "reply"), 0, false);
  });
  EXPECT_EQ(conn->WriteAndWaitData("q", 5000), "reply");
  reader.join();
}

TEST(Connection, Subscriptions) {
  TjxoWSConnection_Memory conn;
  std::vector<std::string> subs, unsubs;
  conn.SetOnSubscription([&](TjxoWSConnection*, const std::string& c) { subs.push_back(c); });
  conn.SetOnUnSubscription([&](TjxoWSConnection*, const std::string& c) { unsubs.push_back(c); });
  // The second "a" is already subscribed and raises no event.
  conn.DoSubscribe("a,b,a");
  EXPECT_EQ(subs, (std::vector<std::string>{"a", "b"}));
  // One hit in the list is enough and case is ignored: "x" is unknown, but "B" finds "b".
  EXPECT_TRUE(conn.Subscribed("x,B"));
  EXPECT_TRUE(conn.Subscribed(""));
  EXPECT_FALSE(conn.Subscribed("x, a"));  // blanks belong to the names
  // The event carries the name as it was asked for, "A", although "a" was stored. The unknown "z"
  // raises none.
  conn.DoUnSubscribe("A,z");
  EXPECT_EQ(unsubs, (std::vector<std::string>{"A"}));
  EXPECT_EQ(conn.Subscriptions(), (std::vector<std::string>{"b"}));
}

TEST(Connection, SharedHandlersStayEachConnectionsOwn) {
  std::vector<std::string> got;
  auto shared = std::make_shared<TjxoWSConnectionEvents>();
  shared->OnMessage = [&](TjxoWSConnection*, const std::string& t) { got.push_back("shared " + t); };
  // A handler set on one connection, even from a running shared handler,
  // leaves the block and the other connections as they were.
  shared->OnUpdate = [&](TjxoWSConnection* c) {
    c->SetOnMessage([&](TjxoWSConnection*, const std::string& t) { got.push_back("own " + t); });
  };
  TjxoWSConnection_Memory a, b;
  a.ShareEvents(shared);
  b.ShareEvents(shared);
  a.DoMessage("1");
  // Replaces a's message handler while a handler from the shared block is still running, so that
  // block must stay alive and unchanged during the call.
  a.OnUpdate()(&a);
  a.DoMessage("2");
  b.DoMessage("3");
  a.SetOnBinary([&](TjxoWSConnection*, jxo::plat::MemoryStream&) { got.push_back("binary"); });
  jxo::plat::MemoryStream m;
  a.DoBinary(m);
  // b has no binary handler, since the one set on a must not reach the shared block; the call adds
  // nothing to got.
  b.DoBinary(m);
  // Setting single handlers on a keeps the others it had from the shared block.
  EXPECT_TRUE(a.OnUpdate());
  EXPECT_FALSE(shared->OnBinary);
  EXPECT_EQ(got, (std::vector<std::string>{"shared 1", "own 2", "shared 3", "binary"}));
  // Without a block a connection has no handlers.
  TjxoWSConnection_Memory none;
  none.DoMessage("4");
  EXPECT_FALSE(none.OnHTTP2Request());
  EXPECT_EQ(got.size(), 4u);
}

}  // namespace
