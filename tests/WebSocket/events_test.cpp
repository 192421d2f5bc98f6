/*
 * Checks how a component hands connection events to its handlers: on which thread, in what order,
 * and when the connection is freed. The tests report events through the component's DoEvent,
 * DoError and DoException calls and let the handlers append short texts that are compared at the
 * end. With asynchronous delivery the handlers run only when the main queue is run, so those tests
 * pump it before comparing. With immediate delivery the texts can be compared straight after the
 * report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>

#include "components_test_util.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Net.h"
#include "jxoWebSocket_Frames.h"

using namespace comptest;

namespace {

auto& App() { return jxo::plat::Application::Instance(); }

// Reports one event of every kind from a network thread, recording after
// each report how many handlers had run.
struct NetworkRun {
  // Written by the network thread without a lock, as is deliveredAfter; the test reads both only
  // after joining that thread.
  jxo::plat::ThreadId thread = 0;
  std::vector<size_t> deliveredAfter;
  // Atomic because the main thread polls it while the network thread is still reporting.
  std::atomic<bool> done{false};

  void Run(TjxoWSComponent_Base& comp, const std::shared_ptr<TjxoWSConnection_Memory>& conn, Recorder& rec) {
    thread = jxo::plat::CurrentThreadId();
    // The count after report i shows whether the call waited: i + 1 when its handler has already
    // run, 0 when the event is only queued.
    auto step = [&] { deliveredAfter.push_back(rec.Count()); };
    comp.DoEventConnect(conn);
    step();
    // Kinds interleaved: a connection's events keep their order across kinds.
    auto message = [&](const char* t) {
      conn->MsgReceived = t;
      comp.DoEventMessage(conn);
      step();
    };
    message("m1");
    conn->MsgBinaryReceived().Write(std::string_view("bin"));
    comp.DoEventBinary(conn);
    conn->MsgBinaryReceived().Clear();  // posted events carry copies
    step();
    message("m2");
    jxo::plat::MemoryStream frag("fr");
    comp.DoEventFragmented(conn, frag, opText, true);
    frag.Clear();
    step();
    message("m3");
    // All three texts have been reported by now. A delivery that read this field late, instead of
    // carrying its own copy, would show up as "overwritten".
    conn->MsgReceived = "overwritten";
    conn->MsgError = "bad";
    comp.DoEventError(conn);
    step();
    conn->MsgException = "boom";
    conn->SetRawException(std::make_exception_ptr(TjxoWSException("boom")));
    comp.DoEventException(conn);
    step();
    // Has to be the last report, because the connection is freed after its disconnect has been
    // delivered.
    comp.DoEventDisconnect(conn);
    step();
    done = true;
  }
};

// One entry for each step() in Run, in the same order. In the fragment text, 1 stands for opText
// and "more" for the true passed as the continuing flag; opBinary with false gives "2 last" in a
// later test.
const std::vector<std::string> kAllEvents = {"connect",    "message m1", "binary bin",     "message m2",
                                             "fragment fr 1 more", "message m3", "error bad", "exception boom",
                                             "disconnect 0"};

class EventModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

// The mode table: which thread runs the handlers, in what order, whether the
// reporting thread waits, and the connection freed once after its disconnect.
TEST_P(EventModes, ThreadOrderWaitingAndFreeing) {
  const TwsNotifyEvent mode = GetParam();
  Recorder rec;
  TestBase comp;
  comp.SetNotifyEvents(mode);
  rec.Bind(comp);
  auto conn = NewConnection();
  NetworkRun run;
  std::thread net([&] { run.Run(comp, conn, rec); });
  // Here the network thread waits for handlers that need the main thread, so joining it without
  // pumping first would block both for good.
  if (mode == neSynchronous) {
    ASSERT_TRUE(Pump([&] { return run.done.load(); }));
  }
  net.join();

  // The main thread has been blocked in join and has not run its queue, so a zero after the last
  // report means zero after every earlier one too.
  if (mode == neAsynchronous) {
    // The network thread moved on before any handler ran.
    EXPECT_EQ(run.deliveredAfter.back(), 0u);
    EXPECT_FALSE(conn->Freed());
  } else {
    // Each report returned only after its handler had run.
    for (size_t i = 0; i < run.deliveredAfter.size(); ++i) EXPECT_EQ(run.deliveredAfter[i], i + 1) << i;
  }
  // Only the asynchronous mode still has something to deliver here; in the other two the count has
  // already been reached.
  ASSERT_TRUE(Pump([&] { return rec.Count() >= kAllEvents.size(); }));
  App().ProcessPending();  // later drains find their lists empty
  EXPECT_EQ(rec.Texts(), kAllEvents);

  const jxo::plat::ThreadId expected = mode == neNoSync ? run.thread : App().MainThreadId();
  for (auto& e : rec.Entries()) EXPECT_EQ(e.thread, expected) << e.text;
  EXPECT_EQ(comp.Frees.load(), 1);
  EXPECT_TRUE(conn->Freed());
  EXPECT_EQ(comp.PendingNotifications(), 0u);
}

// The array is indexed by the enum value, so its order must follow that of TwsNotifyEvent.
std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  static const char* const names[] = {"NoSync", "Asynchronous", "Synchronous"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(All, EventModes, ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

// A handler that throws must not stop the events queued behind it. Its exception comes back
// through OnException without a connection, so "bad", "good" and the disconnect give three
// entries, two of them marked "(component)".
TEST(EventDelivery, RaisingHandlerStrandsNothing) {
  Recorder rec;
  TestBase comp;
  comp.SetNotifyEvents(neAsynchronous);
  comp.OnMessage = [&](TjxoWSConnection*, const std::string& t) {
    if (t == "bad") throw std::runtime_error("handler failed");
    rec.Add("message " + t);
  };
  comp.OnDisconnect = [&](TjxoWSConnection*, int) { throw std::runtime_error("disconnect failed"); };
  comp.OnException = [&](TjxoWSConnection* c, const std::exception& e) {
    rec.Add(std::string("exception ") + e.what() + (c ? "" : " (component)"));
  };
  auto conn = NewConnection();
  for (const char* t : {"bad", "good"}) {
    conn->MsgReceived = t;
    comp.DoEventMessage(conn);
  }
  comp.DoEventDisconnect(conn);
  ASSERT_TRUE(Pump([&] { return rec.Count() >= 3; }));
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"exception handler failed (component)", "message good",
                                                   "exception disconnect failed (component)"}));
  // The free does not depend on the disconnect handler returning normally.
  EXPECT_TRUE(conn->Freed());
  EXPECT_EQ(comp.Frees.load(), 1);

  // The kind's drain was released: a later message still arrives.
  conn->MsgReceived = "again";
  comp.DoEventMessage(conn);
  ASSERT_TRUE(Pump([&] { return rec.Count() == 4; }));
  EXPECT_EQ(rec.Texts().back(), "message again");
}

TEST(EventDelivery, HandlerMayWaitForANetworkThreadReportingTheSameKind) {
  Recorder rec;
  auto other = NewConnection();
  TestBase comp;
  comp.SetNotifyEvents(neAsynchronous);
  comp.OnMessage = [&](TjxoWSConnection*, const std::string& t) {
    rec.Add(t);
    // Only the first message starts a thread; without this check "second" would report another
    // message, and so on without end.
    if (t != "first") return;
    // The drain holds no list lock while the handler runs, so this returns.
    std::thread net([&] {
      other->MsgReceived = "second";
      comp.DoEventMessage(other);
    });
    // Joining inside the handler is the point of the test: if the report had to wait for this
    // handler to finish, neither would ever return.
    net.join();
  };
  auto conn = NewConnection();
  conn->MsgReceived = "first";
  comp.DoEventMessage(conn);
  ASSERT_TRUE(Pump([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"first", "second"}));
}

// A handler that runs the main queue gets no nested call of its own kind;
// what arrived meanwhile follows in order once it returns.
TEST(EventDelivery, PumpingHandlerIsNotReentered) {
  Recorder rec;
  int depth = 0, maxDepth = 0;
  TestBase comp;
  comp.SetNotifyEvents(neAsynchronous);
  comp.OnMessage = [&](TjxoWSConnection*, const std::string& t) {
    // Depth rises on entry and falls on exit, so a nested call would make the maximum 2.
    maxDepth = std::max(maxDepth, ++depth);
    rec.Add(t);
    // Runs the queue while "1" is still being handled and "2", "3" and the binary are waiting. The
    // binary is another kind and is delivered at once; the texts wait for this handler to return.
    if (t == "1") App().ProcessPending();
    --depth;
  };
  comp.OnBinary = [&](TjxoWSConnection*, jxo::plat::MemoryStream&) { rec.Add("bin"); };
  auto conn = NewConnection();
  for (const char* t : {"1", "2", "3"}) {
    conn->MsgReceived = t;
    comp.DoEventMessage(conn);
  }
  comp.DoEventBinary(conn);
  ASSERT_TRUE(Pump([&] { return rec.Count() == 4; }));
  App().ProcessPending();
  EXPECT_EQ(maxDepth, 1);
  // The binary's delivery ran inside the pump; the deferred texts after it.
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"1", "bin", "2", "3"}));
}

TEST(EventDelivery, DestroyDropsQueuedEventsAndFreesPendingDisconnects) {
  Recorder rec;
  auto comp = std::make_unique<TestBase>();
  comp->SetNotifyEvents(neAsynchronous);
  rec.Bind(*comp);
  auto talking = NewConnection();
  auto leaving = NewConnection();
  talking->MsgReceived = "x";
  comp->DoEventMessage(talking);
  comp->DoEventDisconnect(leaving);
  // Watches the connection without keeping it alive, so the last check can tell whether anything
  // but the test still holds it.
  std::weak_ptr<TjxoWSConnection_Memory> weak = leaving;
  // Both events are still queued. Destroying the component frees the connection whose disconnect
  // was pending but leaves the talking one alone.
  comp.reset();
  EXPECT_TRUE(leaving->Freed());
  EXPECT_FALSE(talking->Freed());
  // Runs whatever was posted before the component went away; it must neither call a handler nor
  // touch the destroyed component.
  App().ProcessPending();
  EXPECT_EQ(rec.Count(), 0u);
  leaving.reset();
  EXPECT_TRUE(weak.expired());  // the dropped notification let go of it
}

TEST(EventDelivery, HeldMessagesAreReleasedTextsFirstOrCleared) {
  TestBase comp;  // neNoSync in a library
  ASSERT_EQ(comp.NotifyEvents(), neNoSync);
  Recorder rec;
  rec.Bind(comp);
  auto conn = NewConnection();
  // Reports text, binary, text, fragment, so a release in arrival order would differ from the
  // expected one, where both texts come before the binary.
  auto report = [&] {
    conn->MsgReceived = "t1";
    comp.DoEventMessage(conn);
    conn->MsgBinaryReceived().Clear();
    conn->MsgBinaryReceived().Write(std::string_view("b"));
    comp.DoEventBinary(conn);
    conn->MsgReceived = "t2";
    comp.DoEventMessage(conn);
    jxo::plat::MemoryStream frag("f");
    comp.DoEventFragmented(conn, frag, opBinary, false);
  };

  comp.SetQueueMessages(true);
  report();
  EXPECT_EQ(rec.Count(), 0u);
  // Switching the holding off delivers what was held within this call, so no pump is needed.
  comp.SetQueueMessages(false);
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"message t1", "message t2", "binary b", "fragment f 2 last"}));

  rec.entries.clear();
  comp.SetQueueMessages(true);
  report();
  // Clearing comes before the switch-off, which would otherwise deliver all four events.
  comp.QueueClear();
  comp.SetQueueMessages(false);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST(EventDelivery, ReportedErrorsEndTheConnectionWithoutACloseFrame) {
  TestBase comp;
  Recorder rec;
  // No handler: only the disconnect.
  auto quiet = NewConnection();
  comp.DoError(quiet, "x");
  EXPECT_TRUE(quiet->Disconnected());
  EXPECT_EQ(quiet->PeerDisconnects(), 1);
  // Nothing was written to the peer, which is how the missing close frame shows.
  EXPECT_EQ(quiet->OutputSize(), 0u);

  rec.Bind(comp);
  auto loud = NewConnection();
  comp.DoError(loud, "y");
  // An error without a connection still reaches the handler; there is just nothing to disconnect.
  comp.DoError(nullptr, "z");
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"error y", "error z"}));
  EXPECT_EQ(loud->PeerDisconnects(), 1);
  EXPECT_EQ(loud->OutputSize(), 0u);

  auto failing = NewConnection();
  comp.DoException(failing, "w", std::make_exception_ptr(TjxoWSException("w")));
  EXPECT_EQ(rec.Texts().back(), "exception w");
  EXPECT_EQ(failing->PeerDisconnects(), 1);
}

// Exceptions reach a posted handler as copies: the socket classes and the
// WebSocket exception keep their class, everything else becomes plain.
TEST(EventDelivery, ExceptionCopiesKeepOnlyTheListedClasses) {
  struct Case {
    std::exception_ptr raised;
    // A reference, since type_info objects cannot be copied.
    const std::type_info& expected;
    std::string text;
  };
  // A read timeout arrives as its base socket error but keeps its text. The fallback text "given"
  // is used when the exception has no text of its own, as with the empty WebSocket exception or
  // the thrown 42.
  const Case cases[] = {
      {std::make_exception_ptr(jxo::plat::ConnectionClosedGracefully()),
       typeid(jxo::plat::ConnectionClosedGracefully), "Connection Closed Gracefully."},
      {std::make_exception_ptr(jxo::plat::SocketError("reset")), typeid(jxo::plat::SocketError), "reset"},
      {std::make_exception_ptr(jxo::plat::ReadTimeoutError()), typeid(jxo::plat::SocketError), "Read timed out."},
      {std::make_exception_ptr(TjxoWSException("frame")), typeid(TjxoWSException), "frame"},
      {std::make_exception_ptr(TjxoWSException("")), typeid(TjxoWSException), "given"},
      {std::make_exception_ptr(jxo::plat::ConvertError("not a number")), typeid(jxo::plat::Exception),
       "not a number"},
      {std::make_exception_ptr(std::out_of_range("range")), typeid(jxo::plat::Exception), "range"},
      {std::make_exception_ptr(42), typeid(jxo::plat::Exception), "given"},
  };
  std::vector<std::pair<std::string, std::string>> seen;
  TestBase comp;
  comp.SetNotifyEvents(neAsynchronous);
  comp.OnException = [&](TjxoWSConnection*, const std::exception& e) {
    // typeid on a reference to a polymorphic object gives its real class, so this records the
    // class of the copy rather than std::exception.
    seen.emplace_back(jxo::plat::ClassNameOf(typeid(e)), e.what());
  };
  for (const Case& c : cases) comp.DoException(NewConnection(), "given", c.raised);
  ASSERT_TRUE(Pump([&] { return seen.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i].first, jxo::plat::ClassNameOf(cases[i].expected)) << i;
    EXPECT_EQ(seen[i].second, cases[i].text) << i;
  }
}

// Internal connections report nothing at all, while the two flags silence connect and disconnect
// separately. Neither may skip the free that follows a disconnect, hence two frees for the two
// connections.
TEST(EventDelivery, NothingForInternalOrSilencedConnections) {
  TestBase comp;
  Recorder rec;
  rec.Bind(comp);
  auto internal = NewConnection();
  internal->SetIsInternal(true);
  internal->MsgReceived = "x";
  comp.DoEventConnect(internal);
  comp.DoEventMessage(internal);
  comp.DoEventDisconnect(internal);
  auto silent = NewConnection();
  silent->NotifyConnection = false;
  silent->NotifyDisconnection = false;
  comp.DoEventConnect(silent);
  comp.DoEventDisconnect(silent);
  EXPECT_EQ(rec.Count(), 0u);
  // Freed all the same.
  EXPECT_TRUE(internal->Freed());
  EXPECT_TRUE(silent->Freed());
  EXPECT_EQ(comp.Frees.load(), 2);
}

}  // namespace
