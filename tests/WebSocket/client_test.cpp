// The WebSocket client against a scripted in-process peer: the upgrade
// request it writes, the checks of the reply, redirects, time-outs, the
// socket's local port and linger, and the raw TCP mode.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <mutex>

#include "client_test_util.h"
#include "jxoBase_Helpers.h"
#include "jxoPlatform_Ticks.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Extensions.h"
#include "test_process.h"

using namespace clienttest;

namespace {

// Collects a client's events for the test to poll. The handlers run on the reading thread while
// the test thread looks on, so both sides take the lock. Attach hands out handlers that capture
// this, so a Recorder must outlive its client; the tests declare it first, which destroys it last.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> exceptions;
  std::vector<int> disconnects;
  int connects = 0;
  void Attach(TjxoWSClient& c) {
    c.OnException = [this](TjxoWSConnection*, const std::exception& e) {
      std::lock_guard g(lock);
      exceptions.push_back(e.what());
    };
    c.OnConnect = [this](TjxoWSConnection*) {
      std::lock_guard g(lock);
      ++connects;
    };
    c.OnDisconnect = [this](TjxoWSConnection*, int code) {
      std::lock_guard g(lock);
      disconnects.push_back(code);
    };
  }
  // OnConnect runs on the reading thread (neNoSync) and may follow Connect's return.
  int Connects() {
    std::lock_guard g(lock);
    return connects;
  }
  size_t Disconnects() {
    std::lock_guard g(lock);
    return disconnects.size();
  }
  // Joins the texts, each ended by a line feed, so that a test can search them with find and print
  // them all when it fails.
  std::string Exceptions() {
    std::lock_guard g(lock);
    std::string all;
    for (auto& e : exceptions) all += e + "\n";
    return all;
  }
};

// Attaches the handlers before the client is returned, so no event of a later Connect can be
// missed. The caller keeps rec alive for as long as the client.
std::unique_ptr<TjxoWSClient> NewClient(Recorder& rec) {
  auto c = std::make_unique<TjxoWSClient>();
  c->SetNotifyEvents(neNoSync);
  rec.Attach(*c);
  return c;
}

// Needs no socket: the connection's fields are set directly and BuildUpgradeRequest leaves its
// lines in HeadersResponse. The port is left out of Host only when it is the default of the scheme
// in use, so 443 is dropped with TLS and kept without it. A path without a leading slash gets one
// ("chat" gives /chat), and an empty one becomes "/".
TEST(ClientRequest, UpgradeRequestLines) {
  struct Case {
    std::string host;
    int port;
    bool tls;
    std::string params, protocols, hostLine, requestLine;
  } cases[] = {
      {"example.org", 80, false, "chat", "", "Host: example.org", "GET /chat HTTP/1.1"},
      {"example.org", 443, true, "/a?b=1", "x,y", "Host: example.org", "GET /a?b=1 HTTP/1.1"},
      {"example.org", 8443, true, "", "", "Host: example.org:8443", "GET / HTTP/1.1"},
      // The default port of the other scheme is no default here.
      {"example.org", 443, false, "/", "", "Host: example.org:443", "GET / HTTP/1.1"},
      {"::1", 8080, false, "/", "", "Host: [::1]:8080", "GET / HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostLine);
    TjxoWSConnectionClient conn;
    conn.FHost = c.host;
    conn.FPort = c.port;
    conn.FTLS = c.tls;
    conn.FProtocols = c.protocols;
    conn.FOptions.SetParameters(c.params);
    conn.BuildUpgradeRequest();
    std::vector<std::string> lines(conn.HeadersResponse().begin(), conn.HeadersResponse().end());
    // Seven lines are the least a request has when no protocol is offered; stopping here keeps the
    // indexes below in range.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], c.requestLine);
    EXPECT_EQ(lines[1], c.hostLine);
    EXPECT_EQ(lines[2], "Upgrade: websocket");
    EXPECT_EQ(lines[3], "Connection: Upgrade");
    EXPECT_EQ(lines[4], "Sec-WebSocket-Key: " + conn.FKey);
    // The key line was compared with FKey itself, so this is the check on the key's own form: it
    // must decode to 16 bytes.
    EXPECT_EQ(jxoDecodeBase64(conn.FKey).size(), 16u);
    EXPECT_EQ(lines[5], "Origin: " + c.host);
    // With an offer the protocol line takes index 6 and pushes the version line on, which is why
    // the version is looked up at the back.
    if (!c.protocols.empty()) {
      EXPECT_EQ(lines[6], "Sec-WebSocket-Protocol: " + c.protocols);
    }
    EXPECT_EQ(lines.back(), "Sec-WebSocket-Version: 13");
  }
}

// The extended CONNECT's header list: the order, the authority without the
// https default port (IPv6 in brackets), a token credential and the offer.
TEST(ClientRequest, HTTP2ConnectLines) {
  const struct {
    std::string host;
    int port;
    std::string authority;
  } cases[] = {{"example.org", 443, "example.org"}, {"example.org", 8443, "example.org:8443"},
               {"example.org", 80, "example.org:80"}, {"::1", 443, "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    TjxoWSConnectionClient conn;
    conn.FHost = c.host;
    conn.FPort = c.port;
    conn.FTLS = true;
    conn.FProtocols = "a, b";
    conn.FOptions.SetParameters("chat?x=1");
    conn.FAuthentication.Enabled = true;
    conn.FAuthentication.Token.Enabled = true;
    conn.FAuthentication.Token.AuthToken = "tok";
    TjxoWSExtensions ext;
    ext.SetMode(appClient);
    ext.PerMessage_Deflate().Enabled = true;
    conn.SetExtensions(ext);
    conn.DoWriteHTTP2Headers();
    const std::vector<std::string> lines(conn.HeadersResponse().begin(), conn.HeadersResponse().end());
    // The exact count makes an additional or missing header fail here, before the lines are
    // compared by position.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], ":method = CONNECT");
    EXPECT_EQ(lines[1], ":protocol = websocket");
    EXPECT_EQ(lines[2], ":scheme = https");
    EXPECT_EQ(lines[3], ":path = /chat?x=1");
    EXPECT_EQ(lines[4], ":authority = " + c.authority);
    // The origin is the bare host: no port even for 8443, and no brackets around ::1, unlike the
    // authority above.
    EXPECT_EQ(lines[5], "origin = " + c.host);
    EXPECT_EQ(lines[6], "sec-websocket-protocol = a, b");
    EXPECT_EQ(lines[7], "Authorization: Bearer tok");
    // Calling rfind with position 0 tests for a prefix. The rest of the offer is left open, since
    // parameters may follow the extension's name.
    EXPECT_EQ(lines[8].rfind("sec-websocket-extensions = permessage-deflate", 0), 0u) << lines[8];
    EXPECT_EQ(lines[9], "sec-webSocket-version = 13");
  }
}

// Basic credentials go out only while Basic.Enabled, FAuthentication.Enabled and FSendCredentials
// are all set. The test begins with the second one unset, then sets it, then clears the third. The
// expected value is the base64 form of "u:p".
TEST(ClientRequest, CredentialsOnlyWhenEnabled) {
  TjxoWSConnectionClient conn;
  conn.FHost = "h";
  conn.FAuthentication.User = "u";
  conn.FAuthentication.Password = "p";
  conn.FAuthentication.Basic.Enabled = true;
  conn.BuildUpgradeRequest();
  // Searches the list as it stands at the time of the call, so every change of a field needs
  // another BuildUpgradeRequest before has can show its effect.
  auto has = [&](const std::string& line) {
    for (const auto& l : conn.HeadersResponse())
      if (l == line) return true;
    return false;
  };
  EXPECT_FALSE(has("Authorization: Basic dTpw"));
  conn.FAuthentication.Enabled = true;
  conn.BuildUpgradeRequest();
  EXPECT_TRUE(has("Authorization: Basic dTpw"));
  conn.FSendCredentials = false;
  conn.BuildUpgradeRequest();
  // This also proves that a rebuild starts from an empty list: the line of the previous build
  // would still be found otherwise.
  EXPECT_FALSE(has("Authorization: Basic dTpw"));
  // A non-ASCII password travels as UTF-8 (the example of RFC 7617, 2.1).
  conn.FSendCredentials = true;
  conn.FAuthentication.User = "test";
  conn.FAuthentication.Password = "123\u00a3";
  conn.BuildUpgradeRequest();
  EXPECT_TRUE(has("Authorization: Basic dGVzdDoxMjPCow=="));
}

// SetURL spreads one URL over Host, Port, TLS, the RFC6455 switch and the parameters. The scheme
// is matched without regard to case, a missing port comes from the scheme (80 or 443), a missing
// path becomes "/", and the tcp and tcps schemes turn RFC6455 off.
TEST(ClientURL, SchemesPortsAndPaths) {
  struct Case {
    std::string url, host;
    int port;
    bool tls, rfc6455;
    std::string params;
  } cases[] = {
      {"ws://h/x", "h", 80, false, true, "/x"},
      {"wss://h", "h", 443, true, true, "/"},
      {"WSS://h:8443/a?b=1", "h", 8443, true, true, "/a?b=1"},
      {"tcp://h:9000", "h", 9000, false, false, "/"},
      {"tcps://h:9001", "h", 9001, true, false, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new client for each case, so that a setting left by one URL cannot make the next case
    // pass.
    TjxoWSClient client;
    client.SetURL(c.url);
    EXPECT_EQ(client.Host, c.host);
    EXPECT_EQ(client.Port, c.port);
    EXPECT_EQ(client.TLS, c.tls);
    EXPECT_EQ(client.Specifications().RFC6455, c.rfc6455);
    EXPECT_EQ(client.Options().GetParameters(), c.params);
  }
}

TEST(ClientConnect, ReachesOpenAndSendsTheRequestItBuilt) {
  ScriptedServer server([](const std::string& r) { return Accept101(r, "Sec-WebSocket-Protocol: chat\r\n"); });
  Recorder rec;
  auto client = NewClient(rec);
  client->RegisterProtocol("chat");
  client->RegisterProtocol("other");
  client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/room?x=1");
  ASSERT_TRUE(client->Connect(3000)) << rec.Exceptions();
  EXPECT_TRUE(client->Active());
  EXPECT_EQ(client->Connection()->Protocol, "chat");
  // The server stores a request head before it sends the reply, so once Connect has succeeded the
  // first request is certain to be there.
  const std::string req = server.Requests().at(0);
  EXPECT_EQ(req.rfind("GET /room?x=1 HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << req;
  // Both registered names are offered, in the order of registration and joined by a comma without
  // a space, although the server picks just one.
  EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Protocol"), "chat,other");
  EXPECT_TRUE(WaitFor([&] { return rec.Connects() == 1; }));
  EXPECT_TRUE(client->Disconnect(2000));
  EXPECT_FALSE(client->Active());
  EXPECT_TRUE(WaitFor([&] { return rec.Disconnects() == 1; }));
}

// Each reply is wrong in one respect, and the client must report the matching error, become
// inactive and never fire OnConnect. A protocol is an error in both directions: one that was
// offered but not answered, and one that was answered but not offered.
TEST(ClientConnect, RefusedReplies) {
  struct Case {
    std::string name;
    ScriptedServer::Reply reply;
    std::string offer, error;
  } cases[] = {
      {"status", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); }, "",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 403 Forbidden]"},
      {"accept",
       [](const std::string&) {
         // The status and the other headers are as they should be, so only the check of the accept
         // key can refuse this reply.
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
       },
       "", "Handshake Error: Invalid Accept Key"},
      {"upgrade",
       [](const std::string& r) {
         // Starts from a valid reply with the right accept key and swaps one header; 18 is the
         // length of "Upgrade: websocket".
         std::string a = Accept101(r);
         a.replace(a.find("Upgrade: websocket"), 18, "Upgrade: h2c");
         return a;
       },
       "", "Error Decoding Header: Upgrade"},
      {"no protocol", [](const std::string& r) { return Accept101(r); }, "chat", "Protocol not supported ."},
      {"other protocol", [](const std::string& r) { return Accept101(r, "Sec-WebSocket-Protocol: x\r\n"); }, "chat",
       "Protocol not supported x."},
      {"unoffered protocol", [](const std::string& r) { return Accept101(r, "Sec-WebSocket-Protocol: x\r\n"); }, "",
       "Protocol not supported x."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so the peer stays up until the client has been destroyed.
    ScriptedServer server(c.reply);
    Recorder rec;
    auto client = NewClient(rec);
    if (!c.offer.empty()) client->RegisterProtocol(c.offer);
    client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_FALSE(client->Connect(3000));
    // The report may come after Connect has returned, hence the wait instead of a direct check.
    EXPECT_TRUE(WaitFor([&] { return rec.Exceptions().find(c.error) != std::string::npos; })) << rec.Exceptions();
    EXPECT_TRUE(WaitFor([&] { return !client->Active(); }));
    EXPECT_EQ(rec.Connects(), 0);
  }
}

// An empty reply makes the peer keep the connection open without a word. The client must then give
// up at its time-out, and must let itself be deactivated within a second while it still waits for
// the answer.
TEST(ClientConnect, SilentServerTimesOutAndDeactivatesPromptly) {
  ScriptedServer server([](const std::string&) { return std::string(); });
  Recorder rec;
  auto client = NewClient(rec);
  client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_FALSE(client->Connect(0));  // starts and returns at once
  // False from Connect(0) means not open yet, not failed: the attempt goes on and the client
  // counts as active.
  EXPECT_TRUE(client->Active());
  uint64_t t0 = jxo::plat::TickCount64();
  client->SetActive(false);
  EXPECT_LT(jxo::plat::TickCount64() - t0, 1000u);
  EXPECT_FALSE(client->Active());

  t0 = jxo::plat::TickCount64();
  EXPECT_FALSE(client->Connect(1000));
  // The time-out is 1000 ms; the other two seconds are slack for a slow machine.
  EXPECT_LT(jxo::plat::TickCount64() - t0, 3000u);
  t0 = jxo::plat::TickCount64();
  client->SetActive(false);
  EXPECT_LT(jxo::plat::TickCount64() - t0, 1000u);
  EXPECT_FALSE(client->Active());
}

TEST(ClientConnect, NothingListeningIsReported) {
  int port;
  {
    // Serves only to get a free port: the destructor closes the listener at the end of the block,
    // so that the later connect is refused.
    ScriptedServer closed([](const std::string&) { return std::string(); });
    port = closed.Port();
  }
  Recorder rec;
  auto client = NewClient(rec);
  client->SetURL("ws://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(client->Connect(1000));
  EXPECT_FALSE(client->Active());
  // Read without waiting, so the failure has to be reported by the time Connect returns.
  EXPECT_FALSE(rec.Exceptions().empty());
}

// The socket binds inside BoundPortMin..BoundPortMax.
TEST(ClientConnect, LocalPortRange) {
  ScriptedServer server([](const std::string& r) { return Accept101(r); });
  Recorder rec;
  auto client = NewClient(rec);
  const uint16_t local = jxo::test::FreeTcpPort();
  // Equal bounds leave a single port to bind, which lets the socket be looked up by that number
  // below.
  client->BoundPortMin = client->BoundPortMax = local;
  client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(client->Connect(3000)) << rec.Exceptions();
  std::string table;
  // Asks the system's socket table rather than the client. The filter on the source port matches
  // the client's end alone, since the server's end has this port as its destination; the row must
  // then name the server's port as the peer.
  ASSERT_EQ(jxo::test::RunProgram({"ss", "-Htn", "state", "established", "sport", "=", ":" + std::to_string(local)},
                                  &table),
            0);
  EXPECT_NE(table.find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos) << table;
  EXPECT_TRUE(client->Disconnect(2000));
}

// MaxMessageSize bounds what the client takes from the server, as the
// server's bounds what it takes from clients.
TEST(ClientConnect, MessageOverTheLimitIsRefused) {
  // An unmasked final binary frame: 0x82 is FIN with opcode 2, 0x7e announces a 16-bit length, and
  // 0x00c8 is 200. The explicit count of 4 is needed because the header contains a zero byte,
  // which would otherwise end the string early.
  const std::string frame = std::string("\x82\x7e\x00\xc8", 4) + std::string(200, 'x');
  ScriptedServer server([&](const std::string& r) { return Accept101(r) + frame; });
  // The payload has 200 bytes, so 100 must refuse it and 200 must let it through: the limit itself
  // is still allowed.
  for (const uint64_t limit : {uint64_t(100), uint64_t(200)}) {
    SCOPED_TRACE(limit);
    Recorder rec;
    auto client = NewClient(rec);
    std::atomic<int> binaries{0};
    client->OnBinary = [&](TjxoWSConnection*, jxo::plat::MemoryStream&) { ++binaries; };
    // Has to be set before Connect, because the frame follows directly on the upgrade reply.
    client->MaxMessageSize = limit;
    client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
    client->Connect(3000);  // the frame may end the connection before Connect sees it open
    if (limit < 200) {
      EXPECT_TRUE(WaitFor([&] { return rec.Exceptions().find("Message too big") != std::string::npos; }))
          << rec.Exceptions();
      EXPECT_TRUE(WaitFor([&] { return !client->Active(); }));
      EXPECT_EQ(binaries.load(), 0);
    } else {
      EXPECT_TRUE(WaitFor([&] { return binaries.load() == 1; })) << rec.Exceptions();
      client->Disconnect(2000);
    }
  }
}

// The component's TCPKeepAlive reaches the client's socket, its times rounded
// up to whole seconds; off leaves the system's default (off).
TEST(ClientConnect, TCPKeepAliveReachesTheSocket) {
  // Uses the SetProxy override as a hook to get hold of the TCP client, after the inherited work
  // is done. The pointer is not owned and is read only once Connect has succeeded.
  struct SocketClient : TjxoWSClient {
    std::atomic<TjxoIdTCPClient*> socket{nullptr};
    void SetProxy(TjxoIdTCPClient& aSocket) override {
      TjxoWSClient::SetProxy(aSocket);
      socket = &aSocket;
    }
  };
  // Times are given in milliseconds and expected in seconds: 1500 becomes 2 and 200 becomes 1,
  // while 7200000 is exactly 7200. The expected seconds of the disabled row are not compared.
  struct Case {
    bool enabled;
    int time, interval;
    int idle, intvl;  // seconds expected
  } cases[] = {{false, 7200000, 1000, 0, 0}, {true, 7200000, 1000, 7200, 1}, {true, 1500, 200, 2, 1}};
  ScriptedServer server([](const std::string& r) { return Accept101(r); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Recorder rec;
    SocketClient client;
    client.SetNotifyEvents(neNoSync);
    rec.Attach(client);
    client.TCPKeepAlive().Enabled = c.enabled;
    client.TCPKeepAlive().Time = c.time;
    client.TCPKeepAlive().Interval = c.interval;
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(client.Connect(3000)) << rec.Exceptions();
    // The options are read back from the descriptor, so the test sees what the system has taken
    // over and not just what the component stores.
    const int fd = client.socket.load()->IOHandler()->Handle();
    int on = -1, idle = 0, intvl = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on != 0, c.enabled);
    if (c.enabled) {
      len = sizeof idle;
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
      ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len), 0);
      EXPECT_EQ(idle, c.idle);
      EXPECT_EQ(intvl, c.intvl);
    }
    EXPECT_TRUE(client.Disconnect(2000));
  }
}

// With a tcp URL, Connect succeeds although the peer never answers, as there is no handshake to
// wait for.
TEST(ClientConnect, RawTCPOpensWithoutUpgrade) {
  ScriptedServer server([](const std::string&) { return std::string(); });
  Recorder rec;
  auto client = NewClient(rec);
  client->SetURL("tcp://127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(client->Connect(2000)) << rec.Exceptions();
  EXPECT_TRUE(WaitFor([&] { return rec.Connects() == 1; }));
  // The blank line at the end is needed: the server records a request only when it has seen CR LF
  // CR LF. As this text is the first request in full, nothing was sent ahead of it.
  client->WriteData("hello\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }));
  EXPECT_EQ(server.Requests()[0], "hello\r\n\r\n");
}

// The first server sees the credentials and the target must not, while the client moves on by
// itself. The target is created first because its port is part of the Location that the first
// server sends.
TEST(ClientRedirect, FollowedToAnotherServerWithoutCredentials) {
  ScriptedServer target([](const std::string& r) { return Accept101(r); });
  const std::string location = "ws://localhost:" + std::to_string(target.Port()) + "/x";
  ScriptedServer first([&](const std::string&) { return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"; });
  Recorder rec;
  auto client = NewClient(rec);
  client->Authentication().Enabled = true;
  client->Authentication().Basic.Enabled = true;
  client->Authentication().User = "u";
  client->Authentication().Password = "p";
  client->SetURL("ws://127.0.0.1:" + std::to_string(first.Port()) + "/start");
  // Returns at once; the wait for OnConnect below covers both hops, and its count of 1 shows that
  // the redirecting server was not reported as a connection.
  client->Connect(0);
  ASSERT_TRUE(WaitFor([&] { return rec.Connects() == 1; }, 10000)) << rec.Exceptions();
  // Following the redirect rewrites the client's own Host.
  EXPECT_EQ(client->Host, "localhost");
  EXPECT_EQ(HeaderValue(first.Requests().at(0), "Authorization"), "Basic dTpw");
  const std::string second = target.Requests().at(0);
  EXPECT_EQ(second.rfind("GET /x HTTP/1.1", 0), 0u);
  EXPECT_EQ(HeaderValue(second, "Authorization"), "");
}

TEST(ClientRedirect, LoopEndsAfterFiveHops) {
  std::string self;
  ScriptedServer loop([&](const std::string&) { return "HTTP/1.1 302 Found\r\nLocation: " + self + "\r\n\r\n"; });
  // Filled in after the server is up, since the port is unknown before. The reply function holds
  // self by reference and reads it only when a request arrives, which is after this assignment.
  self = "ws://127.0.0.1:" + std::to_string(loop.Port()) + "/again";
  Recorder rec;
  auto client = NewClient(rec);
  client->SetURL(self);
  client->Connect(0);
  ASSERT_TRUE(WaitFor([&] { return rec.Exceptions().find("too many redirects") != std::string::npos; }, 10000))
      << rec.Exceptions();
  // Each hop opens a connection of its own, so the accepted connections count the requests.
  EXPECT_EQ(loop.Accepted(), 6);  // the first request and five redirects
  EXPECT_EQ(rec.Connects(), 0);
}

}  // namespace

namespace {

// The socket layer alone: a peer that closes ends the reading thread with the
// silent exception (default mode) or only switches reading off (commands mode,
// where the next Connect switches it on again).
// LingerState reaches the socket; -1 leaves the system's default (off).
TEST(ClientSocket, LingerState) {
  ScriptedServer server([](const std::string&) { return std::string(); });
  // Zero is a real setting, linger on with no seconds, and must not be mistaken for the -1 that
  // leaves the option alone.
  for (const int state : {-1, 0, 7}) {
    SCOPED_TRACE(state);
    TjxoIdTCPClient tcp;
    tcp.Host = "127.0.0.1";
    tcp.Port = uint16_t(server.Port());
    tcp.LingerState = state;
    tcp.Connect();
    linger l{};
    socklen_t len = sizeof l;
    ASSERT_EQ(getsockopt(tcp.IOHandler()->Handle(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, state >= 0 ? 1 : 0);
    EXPECT_EQ(l.l_linger, state >= 0 ? state : 0);
    tcp.Disconnect(false);
  }
}

TEST(ClientSocket, PeerCloseByMode) {
  for (TjxoTCPMode mode : {tcpmDefault, tcpmCommands}) {
    SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
    // Answers the first "request" with text, then the test closes by stopping it.
    auto server = std::make_unique<ScriptedServer>([](const std::string&) { return std::string("hi"); });
    // Declared before tcp, so they are destroyed after it.
    std::mutex lock;  // these outlive the client's handlers
    std::string got, error;
    std::atomic<int> reads{0}, errors{0};
    TjxoIdTCPClient tcp;
    tcp.FTCPMode = mode;
    tcp.Host = "127.0.0.1";
    tcp.Port = uint16_t(server->Port());
    // The handlers are set before Connect, since data can arrive as soon as the connection is up.
    tcp.OnRead = [&] {
      auto io = tcp.IOHandler();
      const auto b = io->ReadAvailable();
      std::lock_guard g(lock);
      got.append(b.begin(), b.end());
      ++reads;
    };
    tcp.OnReadException = [&](const std::exception& e) {
      std::lock_guard g(lock);
      error = e.what();
      ++errors;
    };
    tcp.Connect();
    tcp.IOHandler()->Write(std::string("x\r\n\r\n"));
    // Makes sure that the first reply has been read before the peer goes away, so that "hi" is
    // certain to be in got.
    ASSERT_TRUE(WaitFor([&] { return reads.load() > 0; }));
    // The destructor joins the serving threads, and each closes its socket on the way out.
    server.reset();  // closes the peer's side
    ASSERT_TRUE(WaitFor([&] { return errors.load() == 1; }));
    EXPECT_EQ(error, "Connection Closed Gracefully.");
    EXPECT_FALSE(tcp.Connected());
    // The same object connects to a second server. The text is appended to what the first one
    // sent, so "hiagain" shows that reading has resumed and nothing was lost.
    if (mode == tcpmCommands) {
      ScriptedServer again([](const std::string&) { return std::string("again"); });
      tcp.Port = uint16_t(again.Port());
      tcp.Connect();
      tcp.IOHandler()->Write(std::string("y\r\n\r\n"));
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard g(lock);
        return got == "hiagain";
      }));
      // Must come before again leaves its scope, or the peer's close would count as a second
      // error.
      tcp.Disconnect(false);
    }
    // The close is reported once, and the test's own Disconnect in commands mode adds no error.
    EXPECT_EQ(errors.load(), 1);
  }
}

}  // namespace
