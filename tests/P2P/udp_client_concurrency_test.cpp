/*
 * Runs the UDP client against a plain peer socket over loopback. In most tests the client writes
 * first, so the peer learns the client's port from that datagram and can answer to it. The answer
 * reaches the client's read handler, which stores it under a lock for the test to check. What
 * changes between tests is the notify mode: with neNoSync the test simply blocks on an event,
 * while the asynchronous and synchronous modes need the main thread to pump before a handler runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Sync.h"
#include "jxoPlatform_Ticks.h"
#include <thread>
#include <unistd.h>
#include "jxoPlatform_UDP.h"
#include "jxoUDP_Client.h"

namespace {

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }

// A loopback peer socket for the client to talk to.
struct Peer {
  jxo::plat::UdpSocket s;
  // Port 0 lets the system pick a free port, which Port() then reports, so no fixed port can clash
  // with another process.
  explicit Peer(const std::string& addr = "127.0.0.1") { s.Open(addr, 0); }
  uint16_t Port() const { return s.LocalPort(); }
  bool Receive(TBytes& data, std::string& from, uint16_t& port, int ms = 5000) {
    return s.ReceiveFrom(data, from, port, ms);
  }
};

// Handlers may add entries from the client's reading thread while the test thread looks at them,
// so the vectors are used under m. The three vectors grow together: index i describes the same
// datagram in each.
struct Received {
  std::mutex m;
  std::vector<TBytes> data;
  std::vector<std::string> from;
  std::vector<bool> onMain;
  jxo::plat::Event got;
  // Number of stored datagrams at which got is set. With 2, the first datagram leaves the event
  // unset and the second one sets it.
  size_t want = 1;
  void Add(TjxoUDPSocket* s, const TBytes& b) {
    std::lock_guard g(m);
    data.push_back(b);
    from.push_back(s->GetIP() + ":" + std::to_string(s->GetPort()));
    onMain.push_back(jxo::plat::Application::Instance().IsMainThread());
    if (data.size() >= want) got.Set();
  }
};

TEST(UDPClient, SendsAndReceivesWholeDatagramsOnBothFamilies) {
  Received r;  // outlives the client's handler
  TjxoUDPCLient_Base c;
  c.SetNotifyEvents(neNoSync);
  c.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) { r.Add(s, b); };
  Peer p;
  c.SetHost("127.0.0.1");
  c.SetPort(p.Port());
  c.WriteData(std::string("hello"));
  TBytes got;
  std::string from;
  uint16_t fromPort = 0;
  // fromPort now holds the client's own port, which the peer uses below as the target of its
  // answers.
  ASSERT_TRUE(p.Receive(got, from, fromPort));
  EXPECT_EQ(got, B("hello"));
  EXPECT_EQ(from, "127.0.0.1");
  // Larger than the 8192 bytes a cut-to-buffer reader would keep, and the IPv4 maximum.
  for (size_t size : {9000u, 65507u}) {
    // Reset before sending, or the wait below could be satisfied by the previous, smaller
    // datagram.
    r.got.Reset();
    {
      std::lock_guard g(r.m);
      r.data.clear();
    }
    TBytes big(size);
    // 7 is odd, so the pattern repeats only after 256 bytes (index 37 gives 259, stored as 3). Cut
    // or shifted data therefore shows up in the comparison, which constant filling would hide.
    for (size_t i = 0; i < size; ++i) big[i] = uint8_t(i * 7);
    p.s.SendTo("127.0.0.1", fromPort, big);
    ASSERT_TRUE(r.got.WaitFor(5000)) << size;
    std::lock_guard g(r.m);
    EXPECT_EQ(r.data.back(), big);
    EXPECT_EQ(r.from.back(), "127.0.0.1:" + std::to_string(p.Port()));
  }
  // An address with ":" goes out as IPv6.
  Peer p6("::1");
  // Host and port passed here apply instead of the ones set on the client, which still name the
  // IPv4 peer.
  c.WriteData("::1", p6.Port(), B("six"));
  ASSERT_TRUE(p6.Receive(got, from, fromPort));
  EXPECT_EQ(got, B("six"));
  EXPECT_EQ(from, "::1");
}

TEST(UDPClient, FailedWriteReportsAndDoesNotRaise) {
  std::vector<std::string> errors;  // outlives the client's handler
  TjxoUDPCLient_Base c;
  c.SetNotifyEvents(neNoSync);
  c.OnUDPException = [&](void*, TjxoUDPSocket*, const std::exception& e) { errors.push_back(e.what()); };
  EXPECT_NO_THROW(c.WriteData("no-such-address", 9, B("x")));
  // 70000 does not fit a 16-bit port. Silently cut down it would become 4464 and the datagram
  // would go to a wrong port, so it has to be reported.
  EXPECT_NO_THROW(c.WriteData("127.0.0.1", 70000, B("x")));
  // Checked right after the calls without waiting, so each error must be reported before its
  // WriteData returns.
  EXPECT_EQ(errors.size(), 2u);
}

TEST(UDPClient, TextIsLoggedOnceAsSent) {
  // The process id keeps parallel runs apart, and the remove below clears a leftover whose old
  // lines could be counted.
  auto path = std::filesystem::temp_directory_path() / ("jxo_udp_log_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(path);
  {
    TjxoUDPCLient_Base c;
    c.SetNotifyEvents(neNoSync);
    Peer p;
    c.SetPort(p.Port());
    c.LogFile().Enabled = true;
    c.LogFile().FileName = path.string();
    c.WriteData(std::string("logged-text"));
    TBytes got;
    std::string from;
    uint16_t port;
    ASSERT_TRUE(p.Receive(got, from, port));
  }
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The first and last match are equal when the text occurs once, but also when it is missing, as
  // both are then npos. The next check rules that out.
  EXPECT_EQ(all.find("Sent: logged-text"), all.rfind("Sent: logged-text"));
  EXPECT_NE(all.find("Sent: logged-text"), std::string::npos);
  std::filesystem::remove(path);
}

TEST(UDPClient, FreeingFromOwnReadHandlerReturns) {
  Peer p;
  auto* c = new TjxoUDPCLient_Base;
  c->SetNotifyEvents(neNoSync);
  // Shared: the reading thread still signals it after the test has seen it.
  auto freed = std::make_shared<jxo::plat::Event>();
  c->OnUDPRead = [c, freed](void*, TjxoUDPSocket*, const TBytes&) {
    delete c;
    freed->Set();
  };
  c->SetPort(p.Port());
  c->WriteData(std::string("ping"));
  TBytes got;
  std::string from;
  uint16_t port;
  ASSERT_TRUE(p.Receive(got, from, port));
  p.s.SendTo(from, port, B("pong"));
  // The event is set only after delete has returned inside the handler. A destructor that waited
  // for the thread running this handler would block itself, and this wait would run out.
  EXPECT_TRUE(freed->WaitFor(5000));
}

TEST(UDPClient, CommandsModeSendsInOrderOnReadingThread) {
  TjxoUDPCLient_Base c;
  c.SetNotifyEvents(neNoSync);
  c.SetUDPMode(udpmCommands);
  Peer p;
  c.SetPort(p.Port());
  c.GetSocket();
  // Data and state commands are queued alternately, so the check covers both that commands do not
  // swallow data and that they do not let later data overtake.
  c.AddBytes(B("1"));
  c.AddCommand(tcmActive);
  c.AddBytes(B("2"));
  c.AddCommand(tcmNotActive);
  c.AddBytes(B("3"));
  std::string seq;
  for (int i = 0; i < 3; ++i) {
    TBytes got;
    std::string from;
    uint16_t port;
    // One datagram is expected per item. If two items were merged into one, the third receive
    // would find nothing and fail.
    ASSERT_TRUE(p.Receive(got, from, port));
    seq += std::string(got.begin(), got.end());
  }
  EXPECT_EQ(seq, "123");
}

TEST(UDPClient, AsynchronousDeliveryKeepsOrderAndBytesOnMainThread) {
  auto& app = jxo::plat::Application::Instance();
  Peer p;
  Received r;
  r.want = 2;
  std::vector<std::string> errors;
  {
    TjxoUDPCLient_Base c;
    c.SetNotifyEvents(neAsynchronous);
    c.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) { r.Add(s, b); };
    c.OnUDPException = [&](void*, TjxoUDPSocket*, const std::exception& e) { errors.push_back(e.what()); };
    c.SetPort(p.Port());
    c.WriteData(std::string("x"));
    TBytes got;
    std::string from;
    uint16_t port;
    ASSERT_TRUE(p.Receive(got, from, port));
    p.s.SendTo(from, port, B("first"));
    p.s.SendTo(from, port, B("second"));
    // An exception reported from another thread arrives with its text, on the main thread.
    std::thread t([&] { c.WriteData("::zz", 1, B("x")); });
    // Joining before pumping works because asynchronous reporting does not wait for the main
    // thread. A reporter that did would wait for this thread while this thread waits for it.
    t.join();
    // The handlers run inside this call, on the same thread that evaluates the condition, so
    // errors needs no lock.
    ASSERT_TRUE(app.WaitPumping([&] { return r.got.IsSet() && !errors.empty(); }, 5000));
    std::lock_guard g(r.m);
    ASSERT_EQ(r.data.size(), 2u);
    EXPECT_EQ(r.data[0], B("first"));
    EXPECT_EQ(r.data[1], B("second"));
    EXPECT_TRUE(r.onMain[0] && r.onMain[1]);
    // The handler runs after the failed write has ended on the other thread, so the message must
    // have been carried along with the notification.
    EXPECT_NE(errors[0].find("::zz"), std::string::npos);
  }
  // Undelivered notifications die with the component, unfired.
  Received late;
  {
    TjxoUDPCLient_Base c;
    c.SetNotifyEvents(neAsynchronous);
    c.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) { late.Add(s, b); };
    c.SetPort(p.Port());
    c.WriteData(std::string("x"));
    TBytes got;
    std::string from;
    uint16_t port;
    ASSERT_TRUE(p.Receive(got, from, port));
    // Nothing pumps between this send and the end of the block, so a queued notification cannot be
    // delivered while the client lives.
    p.s.SendTo(from, port, B("never"));
    jxo::plat::SleepMs(0);
  }
  // The condition never holds, so this pumps for the full 100 ms and gives a leftover notification
  // its chance to fire.
  app.WaitPumping([] { return false; }, 100);
  EXPECT_TRUE(late.data.empty());
}

}  // namespace

namespace {

// The reading thread waits for the main thread in neSynchronous; freeing the
// client from the main thread meanwhile must neither hang nor fire late.
TEST(UDPClient, SynchronousDeliveryAndFreeWhileWaiting) {
  auto& app = jxo::plat::Application::Instance();
  Peer p;
  Received r;
  // Freed by hand below; also on an early return, before the state its handler uses.
  std::unique_ptr<TjxoUDPCLient_Base> c(new TjxoUDPCLient_Base);
  c->SetNotifyEvents(neSynchronous);
  c->OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) { r.Add(s, b); };
  c->SetPort(p.Port());
  c->WriteData(std::string("x"));
  TBytes got;
  std::string from;
  uint16_t port;
  ASSERT_TRUE(p.Receive(got, from, port));
  p.s.SendTo(from, port, B("one"));
  // Waiting must pump here. A plain wait on the event would block the main thread, which the
  // reading thread needs to run the handler.
  ASSERT_TRUE(app.WaitPumping([&] { return r.got.IsSet(); }, 5000));
  {
    // The block gives m back before the next pumping, since Add would lock it again on this same
    // thread.
    std::lock_guard g(r.m);
    EXPECT_TRUE(r.onMain.at(0));
  }
  // A second datagram leaves the reading thread waiting for the main thread.
  r.got.Reset();
  p.s.SendTo(from, port, B("two"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Sleeps instead of pumping, because pumping would deliver "two" and leave no waiting thread for
  // the client to be freed under.
  while (app.PendingCount() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(app.PendingCount(), 0u);
  c.reset();  // cancels the waiting delivery and releases the reading thread
  app.WaitPumping([] { return false; }, 50);
  std::lock_guard g(r.m);
  // Only "one" was stored; "two" was cancelled with the client and not delivered by the pumping
  // above.
  EXPECT_EQ(r.data.size(), 1u);
}

}  // namespace
