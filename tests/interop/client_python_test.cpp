// The WebSocket client against python3-websockets servers on loopback: ws and
// wss (test CA, certificate and host-name checks on), text and binary, the
// chosen sub-protocol, the peer's close code and a redirect to a second server;
// the server's pings answered (node-ws servers too), an IPv6 literal URL, a
// refused upgrade, and an openssl s_server that takes the request and never answers.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "jxoPlatform_Ticks.h"
#include "test_certs.h"
#include "test_openssl.h"
#include "test_process.h"
#include "test_pyscript.h"

namespace {

// The script and the port it printed.
class PyServer : public jxo::test::PyScript {
 public:
  explicit PyServer(const std::vector<std::string>& aArgs) : PyScript("client/ws_server.py", aArgs) {}
};

bool HavePythonWebsockets() { return jxo::test::HavePythonModule("websockets"); }

// Waits by pumping the application, so events queued for this thread can arrive meanwhile. The
// predicates here take the Events lock themselves, and std::mutex is not recursive, so a caller
// must not hold that lock.
bool WaitFor(const std::function<bool()>& aPred, int64_t aTimeoutMs = 10000) {
  return jxo::plat::Application::Instance().WaitPumping(aPred, aTimeoutMs);
}

// Records what the client's handlers report. Handlers and test body both use the lists, hence the
// lock. The handlers capture this, so the object must outlive the client: each test declares
// Events first, which destroys it last.
struct Events {
  std::mutex lock;
  std::vector<std::string> texts, errors;
  std::vector<std::vector<uint8_t>> binaries;
  std::vector<int> closes;
  int connects = 0;
  // Also sets the client's notify mode.
  void Attach(TjxoWSClient& c, TwsNotifyEvent aMode = neNoSync) {
    c.SetNotifyEvents(aMode);
    c.OnMessage = [this](TjxoWSConnection*, const std::string& t) {
      std::lock_guard g(lock);
      texts.push_back(t);
    };
    c.OnBinary = [this](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      std::lock_guard g(lock);
      // The read starts at the current position, so the stream is rewound first. An empty message
      // is recorded as an empty vector, without a read through data(), which may be null then.
      s.SetPosition(0);
      std::vector<uint8_t> b(size_t(s.Size()));
      if (!b.empty()) s.ReadBuffer(b.data(), b.size());
      binaries.push_back(b);
    };
    c.OnException = [this](TjxoWSConnection*, const std::exception& e) {
      std::lock_guard g(lock);
      errors.push_back(e.what());
    };
    c.OnConnect = [this](TjxoWSConnection*) {
      std::lock_guard g(lock);
      ++connects;
    };
    // A list rather than a last value, so that comparing it with a one-element vector checks both
    // the code and that a single disconnect was reported.
    c.OnDisconnect = [this](TjxoWSConnection*, int code) {
      std::lock_guard g(lock);
      closes.push_back(code);
    };
  }
  size_t TextCount() {
    std::lock_guard g(lock);
    return texts.size();
  }
  bool Closed() {
    std::lock_guard g(lock);
    return !closes.empty();
  }
  // Takes the lock, so it must not be streamed into an assertion while the test holds that lock.
  // One error per line; tests search the joined text for a fragment.
  std::string Errors() {
    std::lock_guard g(lock);
    std::string all;
    for (auto& e : errors) all += e + "\n";
    return all;
  }
};

// TEST_P bodies run once per notify mode. TEST_F bodies on this fixture run once and must not call
// GetParam, which has no value there. A skip in SetUp keeps the body from running, so no script is
// started.
class ClientPython : public ::testing::TestWithParam<TwsNotifyEvent> {
 protected:
  void SetUp() override {
    if (!HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  }
};

// Text, binary and the chosen sub-protocol over ws and over wss.
void ExchangeOn(TjxoWSClient& client, Events& ev) {
  // The caller must have registered "chat" and set the URL. A fatal assertion in this helper
  // returns from the helper alone, not from the calling test.
  ASSERT_TRUE(client.Connect(10000)) << ev.Errors();
  EXPECT_EQ(client.Connection()->Protocol, "chat");
  client.WriteData("hello");
  // 70000 bytes is past 65535, the most that the 16-bit length field of a WebSocket frame can
  // hold, so a single frame of this size needs the 64-bit form.
  client.WriteData(std::string(70000, 'x'));
  jxo::plat::MemoryStream bin;
  const uint8_t bytes[] = {0, 1, 2, 255, 128};
  bin.WriteBuffer(bytes, sizeof bytes);
  bin.SetPosition(0);
  client.WriteData(bin);
  // The counts are awaited before anything is indexed. The guard lives inside the predicate, so it
  // is released between polls and the handlers can add their entries. On success two texts are
  // recorded, and callers count on from there.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard g(ev.lock);
    return ev.texts.size() == 2 && ev.binaries.size() == 1;
  })) << ev.Errors();
  std::lock_guard g(ev.lock);
  EXPECT_EQ(ev.texts[0], "hello");
  EXPECT_EQ(ev.texts[1], std::string(70000, 'x'));
  EXPECT_EQ(ev.binaries[0], std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

TEST_P(ClientPython, WsExchangeAndPeerCloseCode) {
  PyServer server({"--protocols", "chat"});
  Events ev;
  TjxoWSClient client;
  ev.Attach(client, GetParam());
  // The server is started with "chat" alone, so offering another name first shows that the result
  // is the server's choice and not simply the first name offered.
  client.RegisterProtocol("nope");
  client.RegisterProtocol("chat");
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/room");
  ExchangeOn(client, ev);
  client.WriteData("path?");
  // ExchangeOn left two echoes, so this answer is the third text, at index 2.
  ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 3; }));
  EXPECT_EQ(ev.texts[2], "path:/room");
  // Asks the script to close with this code; 4000 to 4999 is the range that RFC 6455 leaves to
  // private use, so the number cannot come from the protocol itself.
  client.WriteData("close:4001");
  ASSERT_TRUE(WaitFor([&] { return ev.Closed(); })) << ev.Errors();
  EXPECT_EQ(ev.closes, std::vector<int>{4001});
  EXPECT_TRUE(WaitFor([&] { return !client.Active(); }));
}

// A server that breaks the rules: the client ends the connection with the
// close code that names the fault (and the server reads it), or, with
// CleanDisconnect off, drops the socket (the server reads 1006).
TEST_F(ClientPython, BadFramesFromTheServerEndTheConnectionWithTheirCode) {
  // One server handles all the rows, so its output accumulates across them.
  PyServer server({});
  // In RFC 6455, 1002 is a protocol error, 1007 is data that does not fit the message type, such
  // as bad UTF-8 in a text, and 1009 is a message too big. 1006 is not sent in a frame: an
  // endpoint reports it locally when the connection ended without a close frame.
  struct Case {
    const char* name;
    bool clean;
    const char* seen;  // the close code the server reads
  } cases[] = {
      {"utf8", true, "1007"},       {"opcode3", true, "1002"},   {"rsv1", true, "1002"},
      {"longping", true, "1002"},   {"fragping", true, "1002"},  {"orphan", true, "1002"},
      {"close999", true, "1002"},   {"close1005", true, "1002"}, {"close1byte", true, "1002"},
      {"closeutf8", true, "1007"},  {"big", true, "1009"},       {"bomb", true, "1009"},
      {"utf8", false, "1006"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.clean ? "" : " without CleanDisconnect"));
    Events ev;
    TjxoWSClient client;
    client.SetNotifyEvents(neNoSync);
    ev.Attach(client);
    client.Options().CleanDisconnect = c.clean;
    client.Options().ValidateUTF8 = true;
    // Compression only where the fault needs it: RSV1 is then no fault.
    client.Extensions().PerMessage_Deflate().Enabled = std::string(c.name) == "bomb";
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(client.Connect(10000)) << ev.Errors();
    // The limit belongs to the connection object, so it can be set only once connected, and it
    // must be in place before the server is told to send its frame. The two rows that expect 1009
    // depend on it.
    client.Connection()->MaxMessageSize = 65536;
    // Confirms that compression was negotiated for "bomb" and for no other row. The cast to a
    // reference throws std::bad_cast if the connection holds another kind of extensions object.
    EXPECT_EQ(dynamic_cast<TjxoWSExtensions&>(client.Connection()->Extensions()).PerMessage_Deflate().Active,
              std::string(c.name) == "bomb");
    // Taken before the command is sent, so the search skips earlier rows. "utf8" appears twice:
    // searching from the start, the last row would find the first row's "SEEN utf8 1007" instead
    // of its own 1006.
    const size_t before = server.Output().size();
    client.WriteData(std::string("raw:") + c.name);
    const std::string seen = std::string("SEEN ") + c.name + " ";
    ASSERT_TRUE(WaitFor([&] { return server.Output().find(seen, before) != std::string::npos; }))
        << server.Output();
    // Cuts the code out of the line: from "SEEN utf8 1007" and a line break, the text after the
    // name is kept up to the break, giving "1007".
    std::string out = server.Output();
    out = out.substr(out.find(seen, before) + seen.size());
    EXPECT_EQ(out.substr(0, out.find('\n')), c.seen) << ev.Errors();
    EXPECT_TRUE(WaitFor([&] { return !client.Active(); }));
    // Locked only now, because the failure message above calls Errors(), which takes the same
    // lock. Neither kind of message may have reached a handler from the bad frame.
    std::lock_guard g(ev.lock);
    EXPECT_TRUE(ev.texts.empty() && ev.binaries.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientPython, ::testing::Values(neNoSync, neAsynchronous),
                         [](const auto& info) { return std::string(info.param == neNoSync ? "NoSync" : "Async"); });

TEST_F(ClientPython, WssVerifiesCertificateAndHostName) {
  const auto& certs = jxo::test::GetTestCerts();
  PyServer server({"--protocols", "chat", "--cert", certs.serverCert, "--key", certs.serverKey});
  Events ev;
  TjxoWSClient client;
  ev.Attach(client);
  client.RegisterProtocol("chat");
  client.TLSOptions().RootCertFile = certs.caCert;
  // Checks the default. With verification off, the successful exchange below would prove nothing
  // about the certificate.
  ASSERT_TRUE(client.TLSOptions().VerifyCertificate);
  // URL schemes are case-insensitive, so the capitals must still turn TLS on. The host is
  // "localhost" because that name is checked against the certificate.
  client.SetURL("WSS://localhost:" + std::to_string(server.Port()) + "/");
  EXPECT_TRUE(client.TLS);
  ExchangeOn(client, ev);
  client.Disconnect(2000);
}

// The client's pinned TLS version against a server that offers up to 1.3 or
// only up to 1.2.
TEST_F(ClientPython, WssTLSVersionAsTheServerSeesIt) {
  const auto& certs = jxo::test::GetTestCerts();
  PyServer any({"--cert", certs.serverCert, "--key", certs.serverKey});
  PyServer upTo12({"--cert", certs.serverCert, "--key", certs.serverKey, "--tls-max", "1.2"});
  // With no version pinned, the handshake settles on the highest both sides support: 1.3 with the
  // first server, 1.2 with the capped one. Pinning 1.2 holds it down against a server that offers
  // 1.3. Pinning 1.3 against the capped server leaves no common version, so the handshake fails.
  const struct {
    TwsTLSVersions version;
    bool upTo12;
    const char* seen;  // null: refused
  } cases[] = {
      {tlsUndefined, false, "TLSv1.3"}, {tlsUndefined, true, "TLSv1.2"}, {tls1_2, false, "TLSv1.2"},
      {tls1_3, false, "TLSv1.3"},       {tls1_3, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.version)) + (c.upTo12 ? " against a 1.2 server" : ""));
    Events ev;
    TjxoWSClient client;
    ev.Attach(client);
    client.TLSOptions().RootCertFile = certs.caCert;
    client.TLSOptions().Version = c.version;
    client.SetURL("wss://localhost:" + std::to_string((c.upTo12 ? upTo12 : any).Port()) + "/");
    if (!c.seen) {
      EXPECT_FALSE(client.Connect(5000));
      EXPECT_NE(ev.Errors().find("TLS handshake failed: "), std::string::npos) << ev.Errors();
      EXPECT_EQ(ev.connects, 0);
      continue;
    }
    ASSERT_TRUE(client.Connect(10000)) << ev.Errors();
    // The version is asked of the server, so the check rests on what was negotiated and not on the
    // client's own settings.
    client.WriteData("tls?");
    ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 1; })) << ev.Errors();
    EXPECT_EQ(ev.texts[0], std::string("tls:") + c.seen);
    client.Disconnect(2000);
  }
}

TEST_F(ClientPython, WssRefusesWrongHostAndUnknownCA) {
  const auto& certs = jxo::test::GetTestCerts();
  // Both rows trust the same root. The first certificate fails on its name, the second because it
  // is self-signed and does not chain to that root, so the two checks are told apart by their
  // error texts.
  struct Case {
    std::string name, cert, key, root, error;
  } cases[] = {
      {"wrong host", certs.wrongHostCert, certs.wrongHostKey, certs.caCert, "hostname mismatch"},
      {"unknown CA", certs.selfSignedCert, certs.selfSignedKey, certs.caCert, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PyServer server({"--cert", c.cert, "--key", c.key});
    Events ev;
    TjxoWSClient client;
    ev.Attach(client);
    client.TLSOptions().RootCertFile = c.root;
    client.SetURL("wss://localhost:" + std::to_string(server.Port()));
    EXPECT_FALSE(client.Connect(5000));
    EXPECT_FALSE(client.Active());
    const std::string errors = ev.Errors();
    EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    EXPECT_EQ(ev.connects, 0);
  }
}

TEST_F(ClientPython, RedirectFollowedToSecondServer) {
  // Started first, because its port goes into the location that the other server hands out.
  PyServer target({"--protocols", "chat"});
  PyServer first({"--mode", "redirect", "--location",
                  "ws://127.0.0.1:" + std::to_string(target.Port()) + "/moved"});
  Events ev;
  TjxoWSClient client;
  ev.Attach(client);
  client.RegisterProtocol("chat");
  client.SetURL("ws://127.0.0.1:" + std::to_string(first.Port()) + "/old");
  // The return value is not used; the connect event is awaited instead. A count of exactly 1 also
  // shows that the redirecting answer did not raise a connect event of its own.
  client.Connect(0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard g(ev.lock);
    return ev.connects == 1;
  })) << ev.Errors();
  EXPECT_EQ(client.Port, target.Port());
  client.WriteData("path?");
  ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 1; }));
  EXPECT_EQ(ev.texts[0], "path:/moved");
}

// Both servers' own pings are answered (each pong awaited before the next
// ping), and their close codes reach the client.
TEST_F(ClientPython, ServersOfBothLibrariesPingAndCloseWithTheirCode) {
  if (!jxo::test::HaveNodeModule("ws")) GTEST_SKIP() << "node-ws missing";
  PyServer python({"--protocols", "chat"});
  jxo::test::NodeScript node("client/ws_server.js", {"chat"});
  for (const auto& [name, port] : {std::pair{"python3-websockets", python.Port()}, std::pair{"node-ws", node.Port()}}) {
    SCOPED_TRACE(name);
    Events ev;
    TjxoWSClient client;
    ev.Attach(client);
    client.RegisterProtocol("nope");
    client.RegisterProtocol("chat");
    client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/room?a=1");
    ExchangeOn(client, ev);
    client.WriteData("ping-me:3");
    // ExchangeOn accounts for the first two texts, the pong report is the third and the path
    // answer the fourth.
    ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 3; })) << ev.Errors();
    EXPECT_EQ(ev.texts[2], "pongs:3");
    client.WriteData("path?");
    ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 4; })) << ev.Errors();
    EXPECT_EQ(ev.texts[3], "path:/room?a=1");
    client.WriteData("close:4002");
    ASSERT_TRUE(WaitFor([&] { return ev.Closed(); })) << ev.Errors();
    EXPECT_EQ(ev.closes, std::vector<int>{4002});
  }
}

// An IPv6 literal in the URL: the client connects to it and names it in
// brackets in its Host header.
TEST_F(ClientPython, IPv6LiteralURL) {
  // Held by pointer so that the constructor can run inside the try block while the server lives on
  // to the end of the test. If the script cannot start on ::1, the test is skipped, not failed.
  std::unique_ptr<PyServer> server;
  try {
    server = std::make_unique<PyServer>(std::vector<std::string>{"--host", "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Events ev;
  TjxoWSClient client;
  ev.Attach(client);
  const std::string port = std::to_string(server->Port());
  client.SetURL("ws://[::1]:" + port + "/v6");
  ASSERT_TRUE(client.Connect(10000)) << ev.Errors();
  client.WriteData("host?");
  ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 1; })) << ev.Errors();
  EXPECT_EQ(ev.texts[0], "host:[::1]:" + port);
  client.Disconnect(2000);
}

// A server that refuses the upgrade (always, or for the Origin the client
// names) is reported with its status line; the Origin set reaches it as set.
TEST_F(ClientPython, RefusedUpgradeIsReportedWithTheStatusLine) {
  // The last two rows use the same server arguments and differ only in the client's Origin, so the
  // refusal can be put down to that header.
  const struct {
    std::vector<std::string> args;
    const char* origin;
    bool refused;
  } cases[] = {
      {{"--mode", "forbid"}, "", true},
      {{"--origins", "https://app.example"}, "https://evil.example", true},
      {{"--origins", "https://app.example"}, "https://app.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " / " + c.origin);
    PyServer server(c.args);
    Events ev;
    TjxoWSClient client;
    ev.Attach(client);
    client.Options().Origin = c.origin;
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
    EXPECT_EQ(client.Connect(5000), !c.refused) << ev.Errors();
    if (c.refused) {
      EXPECT_FALSE(client.Active());
      EXPECT_NE(ev.Errors().find("Error Decoding Header: Switching Protocols [HTTP/1.1 403 Forbidden]"),
                std::string::npos)
          << ev.Errors();
      EXPECT_EQ(ev.connects, 0);
    } else {
      client.Disconnect(2000);
    }
  }
}

}  // namespace

namespace {

// A peer that completes TLS and reads the upgrade request but never answers:
// the connect gives up at its time-out and the client stops at once.
TEST_F(ClientPython, SilentServerTimesOutTheConnect) {
  const auto& certs = jxo::test::GetTestCerts();
  jxo::test::ChildProcess peer;
  // Port 0 means the server did not start. The process object is declared before the client, so it
  // is destroyed after it.
  const uint16_t port = jxo::test::StartSServer(peer, {"-cert", certs.serverCert, "-key", certs.serverKey});
  ASSERT_NE(port, 0);
  Events ev;
  TjxoWSClient client;
  ev.Attach(client);
  client.TLSOptions().RootCertFile = certs.caCert;
  client.SetURL("wss://localhost:" + std::to_string(port) + "/silent");
  const uint64_t start = jxo::plat::TickCount64();
  EXPECT_FALSE(client.Connect(1000));
  const uint64_t gaveUp = jxo::plat::TickCount64();
  // The time-out is 1000 ms, with 100 ms of slack for the clock. A connect that failed early for
  // another reason would fall short of this bound.
  EXPECT_GE(gaveUp - start, 900u);
  // Seeing the request in the peer's output proves that TLS was completed and that the client was
  // waiting for the answer.
  EXPECT_TRUE(peer.WaitForOutput("GET /silent HTTP/1.1", 5000)) << peer.Output();
  client.SetActive(false);
  // Measured from the moment Connect returned, so the time spent waiting for the peer's output
  // counts towards the 2000 ms too.
  EXPECT_LT(jxo::plat::TickCount64() - gaveUp, 2000u) << "stopping waited for the blocked handshake read";
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(ev.connects, 0);
}

// A location relative to the URL asked for (RFC 7231 allows any reference)
// is resolved against it, and over wss stays on TLS.
TEST_F(ClientPython, RelativeRedirectsAreResolved) {
  const auto& certs = jxo::test::GetTestCerts();
  // With "/a/old?q=2" as the base, "moved" replaces the last segment and drops the query, giving
  // "/a/moved", while "?moved=1" keeps the path and replaces just the query. A location that
  // starts with a slash replaces path and query together.
  const struct {
    const char* location;
    bool tls;
    const char* from;
    const char* landed;
  } cases[] = {
      {"/moved?x=1", false, "/a/old", "/moved?x=1"},
      {"moved", false, "/a/old?q=2", "/a/moved"},
      {"?moved=1", false, "/a/old?q=2", "/a/old?moved=1"},
      {"/moved", true, "/old", "/moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    std::vector<std::string> args = {"--mode", "redirect", "--location", c.location};
    if (c.tls) args.insert(args.end(), {"--cert", certs.serverCert, "--key", certs.serverKey});
    PyServer server(args);
    Events ev;
    TjxoWSClient client;
    ev.Attach(client);
    client.TLSOptions().RootCertFile = certs.caCert;
    client.SetURL(std::string(c.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server.Port()) + c.from);
    client.Connect(0);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard g(ev.lock);
      return ev.connects == 1;
    })) << ev.Errors();
    // A relative location names no host, port or scheme, so the client must return to the same
    // server, which then accepts the upgrade at the new path.
    EXPECT_EQ(client.Port, server.Port());
    EXPECT_EQ(client.TLS, c.tls);
    client.WriteData("path?");
    ASSERT_TRUE(WaitFor([&] { return ev.TextCount() == 1; }));
    EXPECT_EQ(ev.texts[0], std::string("path:") + c.landed);
    client.Disconnect(2000);
  }
}

TEST_F(ClientPython, RedirectFromWssToWsIsRefused) {
  const auto& certs = jxo::test::GetTestCerts();
  // A working server stands behind the location, so following the redirect would succeed and raise
  // a connect event. The zero count below therefore shows that the client itself declined.
  PyServer plain({});
  PyServer first({"--mode", "redirect", "--cert", certs.serverCert, "--key", certs.serverKey, "--location",
                  "ws://127.0.0.1:" + std::to_string(plain.Port()) + "/"});
  Events ev;
  TjxoWSClient client;
  ev.Attach(client);
  client.TLSOptions().RootCertFile = certs.caCert;
  client.SetURL("wss://localhost:" + std::to_string(first.Port()) + "/");
  client.Connect(0);
  ASSERT_TRUE(WaitFor([&] { return ev.Errors().find("refused to leave TLS") != std::string::npos; })) << ev.Errors();
  EXPECT_EQ(ev.connects, 0);
  EXPECT_FALSE(client.Active());
}

}  // namespace
