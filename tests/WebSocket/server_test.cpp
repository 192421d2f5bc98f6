// The WebSocket server over real loopback sockets: request classification,
// fall-backs, writes by GUID, heartbeat time-out, broadcast past a peer that
// stops reading, and the start/stop threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_CustomServer.h"
#include "server_test_util.h"
#include "test_log.h"
#include "test_process.h"
#include "test_timing.h"

using namespace srvtest;

namespace {

struct Row {
  const char* name;
  std::function<void(TjxoWebSocketServer&)> setup;
  std::string request;
  std::string expect;  // a part of the reply; empty: no byte at all
  bool closes;         // the server closes the socket after it
};

// An upgrade head with aLine among its header lines.
std::string UpgradeWith(const std::string& aLine) {
  const std::string head = Upgrade("/chat", "echo");
  return head.substr(0, head.size() - 2) + aLine + "\r\n\r\n";
}

TEST(Server, ClassifiesEachKindOfRequest) {
  const std::string policy = std::string("<policy-file-request/>") + '\0';
  const auto shortDeadline = [](TjxoWebSocketServer& s) { s.RequestHeadTimeOut = 300; };
  const std::string upgrade = Upgrade("/chat", "echo");
  const std::vector<Row> rows = {
      {"upgrade", {}, Upgrade("/chat", "nope, echo"), "Sec-WebSocket-Protocol: echo", false},
      {"upgrade unknown protocol", {}, Upgrade("/chat", "nope"), "", true},
      {"Hixie-76 upgrade (the draft's example)", {},
       "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
       "Sec-WebSocket-Protocol: echo\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
       "Origin: http://example.com\r\n\r\n^n:ds[4U",
       "8jKS'y:G*Co,Wxa-", false},
      {"session request, authentication off", {}, "GET /jxo/req/auth/session/u/p HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"session request, user known",
       [](TjxoWebSocketServer& s) {
         s.Authentication().Enabled = true;
         s.Authentication().AuthUsers.Add("u=p");
       },
       "GET /jxo/req/auth/session/u/p HTTP/1.1\r\nHost: x\r\n\r\n", "text/plain", true},
      {"session request, wrong password",
       [](TjxoWebSocketServer& s) {
         s.Authentication().Enabled = true;
         s.Authentication().AuthUsers.Add("u=p");
       },
       "GET /jxo/req/auth/session/u/P HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n", true},
      {"XHR post to no connection", {}, Post("/jxo/xhr/{00000000-0000-0000-0000-000000000000}", "hello"), "", true},
      {"Flash policy off", {}, policy, "", true},
      {"Flash policy on", [](TjxoWebSocketServer& s) { s.FallBack().Flash.Enabled = true; }, policy,
       std::string("<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>") +
           '\0' + "\r\n",
       true},
      {"event stream off", {}, "GET /chat HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", "", true},
      // The retry time is a field line of its own, not the data of an event.
      {"event stream on", [](TjxoWebSocketServer& s) { s.FallBack().ServerSentEvents.Enabled = true; },
       "GET /chat HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", "\r\nretry: 3000\r\n\r\n", false},
      {"protocol post", {}, Post("/jxo/protocol/echo/a/b", "xyz"), "path=a/b body=xyz", true},
      {"protocol post, no such protocol", {}, Post("/jxo/protocol/other/a", "xyz"), "", true},
      {"protocol post without Content-Length", {}, "POST /jxo/protocol/echo/a HTTP/1.1\r\nHost: x\r\n\r\n",
       "path=a body=", true},
      {"served script", {}, "GET /js/jxoWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n",
       "Content-Type: text/javascript", true},
      {"unknown script", {}, "GET /js/nothing.js HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", true},
      {"page with HTML files off", {}, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"favicon", {}, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"raw protocol refused", {}, "HELLO\n", "", true},
      {"raw protocol accepted",
       [](TjxoWebSocketServer& s) {
         s.OnUnknownProtocol = [](TjxoWSConnection*, bool& Accept) { Accept = true; };
         // Raw bytes arrive as binary messages.
         s.OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& m) { c->WriteData("got " + m.ToBytes()); };
       },
       "hello raw", "got hello raw", false},
      // Only a whole, valid head goes on to the upgrade; the others are closed without a reply.
      {"upgrade head with a folded line", {}, UpgradeWith("X-Folded: a\r\n b"), "", true},
      {"upgrade head with a NUL in the target", {}, std::string("GET /ch") + '\0' + upgrade.substr(7), "", true},
      {"upgrade head with blanks in the target", {}, "GET /a b" + upgrade.substr(9), "", true},
      {"upgrade head over the head size limit", {}, UpgradeWith("X-Pad: " + std::string(70000, 'a')), "", true},
      {"upgrade head at the limit", {}, UpgradeWith("X-Pad: " + std::string(65000, 'a')), "HTTP/1.1 101", false},
      {"unfinished upgrade head at its deadline", shortDeadline, upgrade.substr(0, upgrade.size() - 2), "", true},
      {"silent connection at the head deadline", shortDeadline, "", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Echo echo;
    TjxoWebSocketServer server;
    server.RegisterProtocol(&echo);
    if (row.setup) row.setup(server);
    Listen(server);
    RawClient client(server.BoundPort());
    client.Send(row.request);
    if (row.expect.empty()) {
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_EQ(client.Data(), "");
    } else {
      EXPECT_TRUE(client.ReadUntil(row.expect)) << client.Data();
      if (row.closes) {
        EXPECT_TRUE(client.WaitClosed());
      } else {
        EXPECT_FALSE(client.WaitClosed(100));
      }
    }
  }
}

// What a request needs beyond its head (a post's body, a Hixie-76 key3, the
// rest of the HTTP/2 preface) is waited for across a pause longer than
// ReadTimeOut, and answered once it has come.
TEST(Server, RequestPartsAfterAPauseAreWaitedFor) {
  const std::string hixie =
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
      "Sec-WebSocket-Protocol: echo\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
      "Origin: http://example.com\r\n\r\n^n:ds[4U";
  const std::string post = Post("/jxo/protocol/echo/a", "body under test");
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const auto http2 = [](TjxoWebSocketServer& s) { s.HTTP2Options().Enabled = true; };
  const struct {
    const char* name;
    std::function<void(TjxoWebSocketServer&)> setup;
    std::string request;
    size_t cut;
    std::string expect;
  } rows[] = {
      {"post body", {}, post, post.size() - 6, "path=a body=body under test"},
      {"Hixie-76 key3", {}, hixie, hixie.size() - 5, "8jKS'y:G*Co,Wxa-"},
      // The server's own SETTINGS frame (type 4 on stream 0) answers the preface.
      {"HTTP/2 preface", http2, preface, 10, std::string("\x04\x00\x00\x00\x00\x00", 6)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Echo echo;  // outlives the server that uses it
    TjxoWebSocketServer server;
    server.RegisterProtocol(&echo);
    if (row.setup) row.setup(server);
    server.Options().ReadTimeOut = 10;
    Listen(server);
    RawClient client(server.BoundPort());
    client.Send(row.request.substr(0, row.cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the pause under test
    EXPECT_FALSE(client.WaitClosed(20));  // neither refused nor answered half-way
    EXPECT_EQ(client.Data(), "");
    client.Send(row.request.substr(row.cut));
    EXPECT_TRUE(client.ReadUntil(row.expect)) << client.Data();
  }
}

// The head ends at its blank line: two segments further apart than
// ReadTimeOut make one request, and a complete head is answered at once.
TEST(Server, HeadInTwoSegmentsIsClassifiedOnceComplete) {
  Echo echo;  // outlives the server that uses it
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.RegisterProtocol(&echo);  server.OnConnect = [&](TjxoWSConnection*) { log.Add("connect"); };
  echo.OnConnect = server.OnConnect;
  server.OnError = [&](TjxoWSConnection*, const std::string& e) { log.Add("error " + e); };
  server.Options().ReadTimeOut = 10;
  Listen(server);
  RawClient client(server.BoundPort());
  const std::string request = Upgrade();
  client.Send(request.substr(0, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the pause under test
  client.Send(request.substr(30));
  EXPECT_TRUE(client.ReadUntil("\r\n\r\n")) << client.Data();
  EXPECT_EQ(client.Data().rfind("HTTP/1.1 101", 0), 0u) << client.Data();
  EXPECT_TRUE(log.WaitFor("connect"));
  EXPECT_EQ(log.Count("error"), 0u) << log.All();
}

TEST(Server, FlashPolicyIsFollowedByTheHandshakeError) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.FallBack().Flash.Enabled = true;  server.OnError = [&](TjxoWSConnection*, const std::string& e) { log.Add(e); };
  Listen(server);
  RawClient client(server.BoundPort());
  client.Send(std::string("<policy-file-request/>") + '\0');
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Error Decoding Header: WebSocket-Key")) << log.All();
}

// The event stream sends its GUID twice; a post of exactly Content-Length
// bytes to that GUID from the same client arrives as a message; a post to a
// WebSocket connection's GUID is refused.
TEST(Server, XHRPostDeliversIntoTheEventStream) {
  Echo echo;  // outlives the server that uses it
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.RegisterProtocol(&echo);
  server.FallBack().ServerSentEvents.Enabled = true;  server.OnMessage = [&](TjxoWSConnection* c, const std::string& t) { log.Add(c->Guid() + " " + t); };
  server.OnConnect = [&](TjxoWSConnection* c) { log.Add("connect " + c->Guid()); };
  Listen(server);

  RawClient stream(server.BoundPort());
  stream.Send("GET /room HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(log.WaitFor("connect "));
  const std::string guid = log.Find("connect ").substr(8);
  ASSERT_TRUE(stream.ReadUntil("data: " + guid + "\r\n\r\n"));
  EXPECT_TRUE(stream.ReadUntil("data: " + guid + "\r\n", 5000));

  RawClient post(server.BoundPort());
  post.Send("POST /jxo/xhr/" + guid + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcdeEXTRA");
  EXPECT_TRUE(post.WaitClosed());
  EXPECT_NE(post.Data().find("HTTP/1.1 200 OK"), std::string::npos) << post.Data();
  EXPECT_EQ(post.Data().substr(post.Data().size() - 4), "\r\n\r\n") << "no body expected";
  EXPECT_TRUE(log.WaitFor(guid + " abcde"));
  EXPECT_EQ(log.Count(guid + " abcdeE"), 0u);

  RawClient ws(server.BoundPort());
  ws.Send(Upgrade("/chat", ""));
  ASSERT_TRUE(ws.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(log.WaitFor("connect ", 2));
  std::string wsGuid;
  for (const auto& l : log.Lines())
    if (l.starts_with("connect ") && l != "connect " + guid) wsGuid = l.substr(8);
  RawClient post2(server.BoundPort());
  post2.Send(Post("/jxo/xhr/" + wsGuid, "intrude"));
  EXPECT_TRUE(post2.WaitClosed());
  EXPECT_EQ(post2.Data(), "");
  EXPECT_EQ(log.Count(wsGuid + " intrude"), 0u);
}

TEST(Server, WriteDataByGuidAndConnectionList) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.OnConnect = [&](TjxoWSConnection* c) { log.Add("g " + c->Guid()); };
  Listen(server);
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", ""));
  ASSERT_TRUE(log.WaitFor("g "));
  const std::string guid = log.Lines().front().substr(2);
  EXPECT_EQ(server.Count(), 1);
  ASSERT_NE(server.GetConnectionByGuid(guid), nullptr);
  EXPECT_EQ(server.GetConnectionByIndex(0)->Guid(), guid);
  EXPECT_EQ(server.GetConnectionByIndex(1), nullptr);
  EXPECT_FALSE(server.WriteData("{00000000-0000-0000-0000-000000000000}", "x"));
  EXPECT_TRUE(server.WriteData(guid, "hi"));
  EXPECT_TRUE(client.ReadUntil(std::string("\x81\x02hi", 4)));
  jxo::plat::MemoryStream data(std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(server.WriteData(guid, data));
  EXPECT_TRUE(client.ReadUntil(std::string("\x82\x03\x01\x02\x03", 5)));
}

// TCPKeepAlive switches keep-alive on for every accepted socket (the kernel
// then keeps a keep-alive timer on it), and off leaves it off.
TEST(Server, TCPKeepAliveReachesAcceptedSockets) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    TjxoWebSocketServer server;
    server.TCPKeepAlive().Enabled = enabled;
    Listen(server);
    RawClient client(server.BoundPort());
    client.Send(Upgrade("/", ""));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));  // accepted and set up
    std::string table;
    ASSERT_EQ(jxo::test::RunProgram({"ss", "-Htno", "state", "established", "sport", "=",
                                     ":" + std::to_string(server.BoundPort())},
                                    &table),
              0);
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.find("keepalive") != std::string::npos, enabled) << table;
  }
}

TEST(Server, BroadcastSelectsByProtocolAndLists) {
  Echo echo, chat("Chat");
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.RegisterProtocol(&echo);
  server.RegisterProtocol(&chat);  auto connected = [&](TjxoWSConnection* c) { log.Add(c->Protocol + " " + c->Guid()); };
  echo.OnConnect = connected;
  chat.OnConnect = connected;
  server.OnConnect = connected;
  Listen(server);
  RawClient a(server.BoundPort()), b(server.BoundPort()), n(server.BoundPort());
  a.Send(Upgrade("/", "echo"));
  b.Send(Upgrade("/", "chat"));
  n.Send(Upgrade("/", ""));
  ASSERT_TRUE(log.WaitCount(3));
  for (auto* c : {&a, &b, &n}) ASSERT_TRUE(c->ReadUntil("\r\n\r\n"));
  const std::string bGuid = log.Find("chat ").substr(5);

  server.Broadcast("to-none");
  server.Broadcast("to-chat", {}, "CHAT");
  server.Broadcast("to-chat-excluded", {}, "chat", {bGuid});
  server.Broadcast("to-echo-included", {}, "echo", {}, {bGuid});
  server.Ping("p1");
  EXPECT_TRUE(n.ReadUntil("to-none"));
  EXPECT_TRUE(b.ReadUntil("to-chat"));
  for (auto* c : {&a, &b, &n}) EXPECT_TRUE(c->ReadUntil(std::string("\x89\x02p1", 4)));
  EXPECT_EQ(a.Data().find("to-"), std::string::npos);
  EXPECT_EQ(b.Data().find("to-none"), std::string::npos);
  EXPECT_EQ(b.Data().find("excluded"), std::string::npos);
  EXPECT_EQ(n.Data().find("to-chat"), std::string::npos);

  // A channel reaches its subscribers only.
  server.GetConnectionByGuid(bGuid)->DoSubscribe("room");
  server.Broadcast("to-room", "room", "chat");
  server.Broadcast("to-room-none", "room");
  server.Broadcast("to-hall", "hall", "chat");
  EXPECT_TRUE(b.ReadUntil("to-room"));
  server.Ping("p2");
  EXPECT_TRUE(b.ReadUntil(std::string("\x89\x02p2", 4)));
  EXPECT_EQ(b.Data().find("to-room-none"), std::string::npos);
  EXPECT_EQ(b.Data().find("to-hall"), std::string::npos);
  EXPECT_TRUE(a.ReadUntil(std::string("\x89\x02p2", 4)));
  EXPECT_EQ(a.Data().find("to-room"), std::string::npos);

  // Leaving may name the channel in another case, as joining compares it.
  server.GetConnectionByGuid(bGuid)->DoUnSubscribe("ROOM");
  server.Broadcast("after-leaving", "room", "chat");
  server.Ping("p3");
  EXPECT_TRUE(b.ReadUntil(std::string("\x89\x02p3", 4)));
  EXPECT_EQ(b.Data().find("after-leaving"), std::string::npos);
  // A broadcast names the channel in any case, as the connection's own list compares it.
  server.GetConnectionByGuid(bGuid)->DoSubscribe("Hall");
  server.Broadcast("to-hall-any-case", "HALL", "chat");
  EXPECT_TRUE(b.ReadUntil("to-hall-any-case"));
}

// A raw client that never answers pings is closed by the time-out; one whose
// heartbeat the application handles is neither pinged nor closed, and neither
// is a Hixie-76 one, which has no ping frame to answer.
TEST(Server, HeartBeatTimeoutClosesASilentPeer) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.TimerUnitMs = 100;  // heartbeat "seconds" of 100 ms
  server.HeartBeat().Enabled = true;
  server.HeartBeat().Interval = 1;
  server.HeartBeat().Timeout = 2;  server.OnException = [&](TjxoWSConnection* c, const std::exception& e) { log.Add(c->GetURL() + " " + e.what()); };
  server.OnBeforeHeartBeat = [](TjxoWSConnection* c, bool& Handled) { Handled = c->GetURL() == "/custom"; };
  Listen(server);
  RawClient silent(server.BoundPort()), custom(server.BoundPort()), hixie(server.BoundPort());
  hixie.Send(
      "GET /hixie HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
      "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
  ASSERT_TRUE(hixie.ReadUntil("8jKS'y:G*Co,Wxa-"));
  silent.Send(Upgrade("/silent", ""));
  custom.Send(Upgrade("/custom", ""));
  ASSERT_TRUE(custom.ReadUntil("\r\n\r\n"));
  EXPECT_TRUE(silent.ReadUntil(std::string("\x89", 1)));  // a ping came
  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_TRUE(log.WaitFor("/silent HeartBeat Timeout exceeded.")) << log.All();
  // Both were pinged since before the silent one's first ping: a time-out would have come by now.
  EXPECT_FALSE(custom.WaitClosed(300));
  EXPECT_FALSE(hixie.WaitClosed(300));
  EXPECT_EQ(custom.Data().find('\x89'), std::string::npos);
  EXPECT_EQ(log.Count("/custom"), 0u);
  EXPECT_EQ(log.Count("/hixie"), 0u) << log.All();
}

// Answered pings keep a connection: each pong resets the time-out.
TEST(Server, HeartBeatKeepsAPeerThatAnswers) {
  TjxoWebSocketServer server;
  server.TimerUnitMs = 100;
  server.HeartBeat().Enabled = true;
  server.HeartBeat().Interval = 1;
  server.HeartBeat().Timeout = 2;
  Listen(server);
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", ""));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  const uint64_t until = jxo::plat::TickCount64() + 800;
  size_t seen = 0;
  while (jxo::plat::TickCount64() < until && !client.Closed()) {
    client.ReadCount(client.Data().size() + 1, 100);
    // Answer every ping: its payload is 17 digits.
    for (size_t p; (p = client.Data().find('\x89', seen)) != std::string::npos && client.Data().size() >= p + 19;) {
      client.Send(Frame(0xA, client.Data().substr(p + 2, 17)));
      seen = p + 19;
    }
  }
  EXPECT_FALSE(client.Closed());
  EXPECT_GT(seen, 0u);
}

// Reads every socket at once until each has delivered aBytes more bytes;
// counts them without keeping them.
bool DrainAll(const std::vector<int>& aFds, size_t aBytes, int aTimeoutMs) {
  std::vector<size_t> got(aFds.size(), 0);
  std::vector<pollfd> p(aFds.size());
  const uint64_t deadline = jxo::plat::TickCount64() + uint64_t(aTimeoutMs);
  static char scratch[1 << 16];
  for (;;) {
    size_t open = 0;
    for (size_t i = 0; i < aFds.size(); ++i) {
      p[i] = {got[i] < aBytes ? aFds[i] : -1, POLLIN, 0};
      open += got[i] < aBytes;
    }
    if (open == 0) return true;
    if (jxo::plat::TickCount64() > deadline) return false;
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < aFds.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(aFds[i], scratch, sizeof scratch, 0);
      if (n <= 0) return false;
      got[i] += size_t(n);
    }
  }
}

// One client that never reads: the other 99 still get every message (the
// silent one is dropped at its send time-out, once its buffers are full), and
// switching off returns at once even while a write to such a peer is blocked.
TEST(Server, BroadcastPassesAPeerThatStopsReading) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.Options().WriteTimeOut = 300;
  server.OnConnect = [&](TjxoWSConnection*) { log.Add("c"); };
  server.OnException = [&](TjxoWSConnection*, const std::exception& e) { log.Add(std::string("x ") + e.what()); };
  Listen(server);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> readers;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(i == 42 ? RawClient::Narrow(server.BoundPort()) : std::make_unique<RawClient>(server.BoundPort()));
    clients.back()->Send(Upgrade("/", ""));
    ASSERT_TRUE(clients.back()->ReadUntil("\r\n\r\n"));
    if (i != 42) readers.push_back(clients.back()->Fd());
  }
  ASSERT_TRUE(log.WaitFor("c", 100));

  // More than the kernel buffers of the silent peer hold (a few MB).
  const std::string message(60000, 'm');
  constexpr int kCount = 110;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) server.Broadcast(message);
  });
  // 60000 bytes travel with a 4-byte frame header each.
  EXPECT_TRUE(DrainAll(readers, kCount * 60004u, 60000));
  sender.join();
  EXPECT_TRUE(log.WaitFor("x ")) << "the silent peer's send time-out";
  EXPECT_EQ(log.Count("x "), 1u) << log.All();
  EXPECT_EQ(server.Count(), 99);

  // A new silent peer with a long send time-out: a broadcast blocks on it.
  server.Options().WriteTimeOut = 20000;
  clients.clear();
  auto stuck = RawClient::Narrow(server.BoundPort());
  stuck->Send(Upgrade("/", ""));
  ASSERT_TRUE(log.WaitFor("c", 101));
  std::atomic<int> sent{0};
  std::thread blocked([&] {
    while (server.Active()) {
      server.Broadcast(message);
      ++sent;
    }
  });
  int last = -1;
  for (int i = 0; i < 100 && sent.load() != last; ++i) {  // until the sends stop moving
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto t0 = std::chrono::steady_clock::now();
  server.SetActive(false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  blocked.join();
  EXPECT_LT(ms, 1000 * jxo::test::kSlowFactor);
  EXPECT_FALSE(server.Active());
}

// With authentication on, an upgrade that no handler accepts is dropped
// without a reply; one refused with a close code gets the 101 and that close,
// and counts as neither connected nor disconnected.
TEST(Server, RefusedAuthenticationDropsOrClosesWithItsCode) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.Authentication().Enabled = true;  server.OnConnect = [&](TjxoWSConnection*) { log.Add("connect"); };
  server.OnDisconnect = [&](TjxoWSConnection*, int) { log.Add("disconnect"); };
  Listen(server);
  {
    RawClient client(server.BoundPort());
    client.Send(Upgrade("/", ""));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Data(), "");
  }
  server.OnAuthentication = [](TjxoWSConnection* c, const std::string&, const std::string&, bool& Authenticated) {
    Authenticated = false;
    static_cast<TjxoWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
  };
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", ""));
  EXPECT_TRUE(client.ReadUntil(std::string("\x88\x02\x0f\xa1", 4))) << client.Data();  // close 4001
  EXPECT_EQ(client.Data().rfind("HTTP/1.1 101", 0), 0u);
  client.Close();
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return server.Count() == 0; }, 5000));
  EXPECT_EQ(log.Lines().size(), 0u) << log.All();

  server.OnAuthentication = [](TjxoWSConnection*, const std::string&, const std::string&, bool& Authenticated) {
    Authenticated = true;
  };
  RawClient accepted(server.BoundPort());
  accepted.Send(Upgrade("/", ""));
  EXPECT_TRUE(log.WaitFor("connect"));
}

// The watchdog's self-test connects through the listener with the secret
// path: the server sees the TCP connection but raises no connect event for it.
TEST(Server, WatchDogMonitorConnectsUnseen) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.TimerUnitMs = 100;
  server.WatchDog().Enabled = true;
  server.WatchDog().Interval = 1;
  server.WatchDog().Monitor().Enabled = true;
  server.WatchDog().Monitor().Timeout = 20;  server.OnTCPConnect = [&](TjxoWSConnection*, bool&) { log.Add("tcp"); };
  server.OnConnect = [&](TjxoWSConnection*) { log.Add("connect"); };
  server.OnShutdown = [&](void*) { log.Add("shutdown"); };
  Listen(server);
  EXPECT_TRUE(log.WaitFor("tcp", 2, 5000));
  EXPECT_EQ(log.Count("connect"), 0u);
  EXPECT_EQ(log.Count("shutdown"), 0u) << "a passing self-test restarts nothing";
  // An upgrade to the secret path from a client is an ordinary one without the watchdog.
  const std::string secret = server.WatchDogMonitorSecret();
  server.WatchDog().Monitor().Enabled = false;
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/" + secret, ""));
  EXPECT_TRUE(log.WaitFor("connect"));
}

// A server at its connection limit turns the monitor away like anyone else:
// that is no dead listener, and a restart would drop every client.
TEST(Server, WatchDogMonitorKeepsAFullServerRunning) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.TimerUnitMs = 100;
  server.MaxConnections = 1;
  server.WatchDog().Interval = 1;
  server.WatchDog().Attempts = 3;
  server.WatchDog().Monitor().Enabled = true;
  server.WatchDog().Monitor().Timeout = 20;
  server.OnConnect = [&](TjxoWSConnection*) { log.Add("connect"); };
  server.OnShutdown = [&](void*) { log.Add("shutdown"); };
  Listen(server);
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", ""));
  ASSERT_TRUE(log.WaitFor("connect"));
  // Started once the one place is taken, so no self-test can take it first.
  server.WatchDog().Enabled = true;
  server.StartWatchDog();
  // Three self-tests ran, each refused at the limit.
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return server.WatchDogAttempts() >= 3; }, 10000));
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return server.ServerThreadsIdle(); }, 5000));
  EXPECT_EQ(log.Count("shutdown"), 0u);
  EXPECT_TRUE(server.Active());
  EXPECT_FALSE(client.WaitClosed(100));
}

// The self-test goes where the first binding listens: an any-address binding
// is reached over loopback of its own IP version (an IPv6 listener takes no IPv4).
TEST(Server, WatchDogMonitorAddressFollowsTheBinding) {
  struct Probe : TjxoWebSocketServer {
    using TjxoWSServer::MonitorHost;
  };
  const struct {
    const char* ip;
    jxo::plat::IpVersion version;
    const char* host;
  } cases[] = {
      {"", jxo::plat::IpVersion::V4, "127.0.0.1"},  {"0.0.0.0", jxo::plat::IpVersion::V4, "127.0.0.1"},
      {"", jxo::plat::IpVersion::V6, "::1"},        {"::", jxo::plat::IpVersion::V6, "::1"},
      {"0:0:0:0:0:0:0:0", jxo::plat::IpVersion::V6, "::1"}, {"192.0.2.7", jxo::plat::IpVersion::V4, "192.0.2.7"},
      {"::1", jxo::plat::IpVersion::V6, "::1"},
  };
  for (const auto& c : cases) {
    Probe server;
    server.ClearBindings();
    server.AddBinding(c.ip, 0, c.version);
    EXPECT_EQ(server.MonitorHost(), c.host) << "binding '" << c.ip << "'";
  }
}

// Switching off from a handler on a connection's own thread cannot wait for
// that thread: it happens on a server thread instead.
TEST(Server, SwitchingOffFromAConnectionHandler) {
  TjxoWebSocketServer server;
  server.OnMessage = [&](TjxoWSConnection*, const std::string&) { server.SetActive(false); };
  Listen(server);
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", "") + Frame(0x1, "off"));  // a frame right behind the head is kept
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] { return !server.Active() && server.ServerThreadsIdle(); }, 5000));
}

// Switching off on the main thread runs queued steps while it waits; one of
// them that switches the same server off again returns at once.
TEST(Server, SwitchingOffAgainWhileSwitchingOff) {
  int nested = 0;
  TjxoWebSocketServer server;
  server.OnConnect = [](TjxoWSConnection*) {};
  server.OnDisconnect = [&](TjxoWSConnection*, int) {
    ++nested;
    server.SetActive(false);
  };
  Listen(server);
  server.SetNotifyEvents(neAsynchronous);
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", ""));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return server.Count() == 1; }, 5000));
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  jxo::plat::Application::Instance().WaitPumping([&] { return nested > 0; }, 2000);
  EXPECT_FALSE(server.Active());
}

// With the thread pool, connections one after another reuse pooled threads.
TEST(Server, ThreadPoolServesConnectionsOnPooledThreads) {
  if (TestEngineIsIOCP()) GTEST_SKIP() << "the completion-port engine replaces the pool";
  TjxoWebSocketServer server;
  server.SetThreadPool(true);
  server.ThreadPoolOptions().PoolSize = 4;
  Listen(server);
  EXPECT_TRUE(server.TCPServer().UseThreadPool);
  for (int i = 0; i < 10; ++i) {
    RawClient client(server.BoundPort());
    client.Send(Upgrade("/", ""));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    client.Close();
    ASSERT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return server.Count() == 0; }, 5000));
  }
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping(
      [&] { return server.TCPServer().IdleThreadCount() >= 1; }, 5000));
  EXPECT_LE(server.TCPServer().ThreadCount(), 4u);
}

// With the log on, received frames are written decoded with the connection's prefix.
TEST(Server, LogFileWritesReceivedFramesDecoded) {
  char dir[] = "/tmp/jxo-srvlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/server.log";
  {
    jxo::test::EventLog log;  // outlives the server's handlers
    TjxoWebSocketServer server;
    server.LogFile().Enabled = true;
    server.LogFile().FileName = file;    server.OnMessage = [&](TjxoWSConnection*, const std::string& t) { log.Add(t); };
    Listen(server);
    RawClient client(server.BoundPort());
    client.Send(Upgrade("/", "") + Frame(0x1, "hello log"));
    ASSERT_TRUE(log.WaitFor("hello log"));
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<<-- "), std::string::npos) << text;
  EXPECT_NE(text.find("[text] hello log"), std::string::npos) << text;
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(Server, StartStopAndReStartRunOnTheirOwnThreads) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.OnStartup = [&](void*) { log.Add("startup"); };
  server.OnShutdown = [&](void*) { log.Add("shutdown"); };
  server.SetNotifyEvents(neNoSync);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  auto wait = [&](bool aActive) {
    return jxo::plat::Application::Instance().WaitPumping(
        [&] { return server.Active() == aActive && server.ServerThreadsIdle(); }, 5000);
  };
  server.ReStart();  // on an inactive server: starts it
  EXPECT_TRUE(wait(true));
  EXPECT_FALSE(server.WatchDogMonitorSecret().empty());
  server.Stop();
  EXPECT_TRUE(wait(false));
  EXPECT_TRUE(server.WatchDogMonitorSecret().empty());
  server.Start();
  EXPECT_TRUE(wait(true));
  const int before = server.BoundPort();
  server.ReStart();
  EXPECT_TRUE(log.WaitFor("startup", 3));
  EXPECT_TRUE(wait(true));
  EXPECT_GT(before, 0);
  EXPECT_EQ(log.Count("shutdown"), 2u);
}

// A refused TCP connection reports the reason and is closed; an allowed
// origins list refuses other origins.
TEST(Server, RefusalsCloseTheSocket) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.OnError = [&](TjxoWSConnection*, const std::string& e) { log.Add(e); };
  server.OnTCPConnect = [](TjxoWSConnection*, bool& Accept) { Accept = false; };
  Listen(server);
  {
    RawClient client(server.BoundPort());
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(log.WaitFor("Connection rejected by server."));
  }
  server.SetActive(false);
  server.OnTCPConnect = nullptr;
  server.SecurityOptions().OriginsAllowed = "http://good.example";
  server.SetActive(true);
  RawClient bad(server.BoundPort()), good(server.BoundPort());
  bad.Send(Upgrade("/", "", "Origin: http://evil.example\r\n"));
  good.Send(Upgrade("/", "", "Origin: http://good.example\r\n"));
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_EQ(bad.Data().find("101"), std::string::npos);
  EXPECT_TRUE(good.ReadUntil("HTTP/1.1 101"));
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

bool Pump(const std::function<bool()>& aDone, int64_t aTimeoutMs = 10000) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aTimeoutMs);
}

// A request that is no upgrade closes its socket as soon as it is answered or
// refused: only the connection object waits in the delayed-free list.
TEST(Server, RequestsThatAreNoUpgradeCloseTheirSocketAtOnce) {
  Echo echo;  // outlives the server that uses it
  TjxoWebSocketServer server;
  server.RegisterProtocol(&echo);
  server.RequestHeadTimeOut = 300;
  Listen(server);
  {
    // A first connection, so that what an engine opens once (the completion
    // port's descriptors) is counted before.
    RawClient warm(server.BoundPort());
    warm.Send("garbage\n");
    EXPECT_TRUE(warm.WaitClosed());
  }
  const size_t before = OpenDescriptors();
  const std::vector<std::string> requests = {
      "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /js/jxoWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n",
      Post("/jxo/protocol/echo/a", "xyz"),
      "GET /chat HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "garbage, no request\n",
      "GET /chat HTTP/1.1\r\nHost: x\r\n",  // never finished
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& r : requests) {
      RawClient client(server.BoundPort());
      client.Send(r);
      EXPECT_TRUE(client.WaitClosed()) << r;
    }
  EXPECT_TRUE(Pump([&] { return OpenDescriptors() <= before; })) << OpenDescriptors() - before << " sockets kept";
  EXPECT_GE(server.ConnectionsFreeCount(), 3 * requests.size());
}

size_t KeptBytes(const std::string& aLine) { return std::stoul(aLine.substr(aLine.rfind(' ') + 1)); }

// Once a big message has been handed on, its connection keeps no buffer of
// that size: measured on the connection's thread while it takes the next one.
TEST(Server, ABigMessageLeavesNoBigBufferBehind) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.OnMessage = [&](TjxoWSConnection* c, const std::string& t) {
    log.Add("text " + std::to_string(t.size()) + " kept " + std::to_string(c->MsgReceived.capacity()));
  };
  server.OnBinary = [&](TjxoWSConnection* c, jxo::plat::MemoryStream& m) {
    log.Add("binary " + std::to_string(m.Size()) + " kept " +
            std::to_string(c->MsgBinaryReceived().Bytes().capacity()));
  };
  Listen(server);
  RawClient client(server.BoundPort());
  const std::string big(2 << 20, 'b');
  client.Send(Upgrade("/", "") + Frame(0x1, big) + Frame(0x1, "x") + Frame(0x2, big) + Frame(0x2, "y"));
  ASSERT_TRUE(log.WaitCount(4)) << log.All();
  const auto lines = log.Lines();
  EXPECT_EQ(lines[0].rfind("text 2097152 kept ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("text 1 kept ", 0), 0u) << lines[1];
  EXPECT_LT(KeptBytes(lines[1]), 65536u) << lines[1];
  EXPECT_EQ(lines[3].rfind("binary 1 kept ", 0), 0u) << lines[3];
  EXPECT_LT(KeptBytes(lines[3]), 65536u) << lines[3];
}

// A connection that waits for its next message holds no input buffer, after
// small messages and after one larger than a read.
TEST(Server, AnIdleConnectionHoldsNoInputBuffer) {
  TjxoWebSocketServer server;
  server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
  Listen(server);
  RawClient client(server.BoundPort());
  client.Send(Upgrade("/", ""));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return server.TCPServer().ConnectionCount() == 1; }, 5000));
  auto conn = server.TCPServer().Connections().at(0);
  for (size_t size : {size_t(10), size_t(100000)}) {
    const size_t before = client.Data().size();
    client.Send(Frame(0x1, std::string(size, 'i')));
    ASSERT_TRUE(client.ReadCount(before + size));
    EXPECT_TRUE(jxo::test::WaitUntil([&] { return conn->Io().InputBufferCapacity() == 0; }, 5000))
        << size << ": " << conn->Io().InputBufferCapacity();
  }
}

// What one connection may hold: a message over MaxMessageSize closes with
// 1009, and queued sends past MaxQueuedBytes drop a peer that does not read.
TEST(Server, OneConnectionHoldsNoMoreThanItsBounds) {
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  server.MaxMessageSize = 1000;
  server.MaxQueuedBytes = 200000;
  server.Options().CleanDisconnect = true;  // the close frame shows the code
  server.QueueOptions().Text.Level = qmLevel1;
  server.OnConnect = [&](TjxoWSConnection*) { log.Add("c"); };
  server.OnException = [&](TjxoWSConnection*, const std::exception& e) { log.Add(std::string("x ") + e.what()); };
  Listen(server);
  {
    RawClient big(server.BoundPort());
    big.Send(Upgrade("/", "") + Frame(0x1, std::string(1000, 'a')) + Frame(0x1, std::string(1001, 'a')));
    EXPECT_TRUE(big.ReadUntil(std::string("\x88\x02\x03\xf1", 4))) << big.Data().substr(0, 200);  // close 1009
  }
  auto slow = RawClient::Narrow(server.BoundPort());
  slow->Send(Upgrade("/", ""));
  ASSERT_TRUE(log.WaitFor("c", 2));
  // The connection's thread is stuck writing the first queued ones; the rest wait in its queue.
  const std::string message(60000, 'q');
  for (int i = 0; i < 400 && log.Count("x ") == 0; ++i) server.Broadcast(message);
  EXPECT_TRUE(log.WaitFor("x Send queue full")) << log.All();
  EXPECT_TRUE(Pump([&] { return server.Count() == 0; }));
}

}  // namespace
