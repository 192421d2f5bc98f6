// The WebSocket client over an HTTP/2 stream (extended CONNECT) against a
// python3-h2 server with TLS and ALPN "h2": texts and binaries both ways
// (small, fragmented, and larger than one DATA frame and than the windows),
// pings both ways, the request's header list as the server decoded it, a
// clean close; the fall-back to the HTTP/1.1 upgrade on a server that does
// not offer "h2" (ours, and python3-websockets); and the failures that end a
// connection.
#include <gtest/gtest.h>

#include <mutex>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Server.h"
#include "test_certs.h"
#include "test_pyscript.h"

namespace {

bool WaitFor(const std::function<bool()>& aPred, int64_t aTimeoutMs = 10000) {
  return jxo::plat::Application::Instance().WaitPumping(aPred, aTimeoutMs);
}

class H2Server : public jxo::test::PyScript {
 public:
  explicit H2Server(const std::string& aMode, const std::string& aProtocol = "")
      : PyScript("client/h2_ws_server.py", {"--mode", aMode, "--cert", jxo::test::GetTestCerts().serverCert, "--key",
                                            jxo::test::GetTestCerts().serverKey, "--protocol", aProtocol}) {}
};

struct Events {
  std::mutex lock;
  std::vector<std::string> texts, errors;
  std::vector<std::vector<uint8_t>> binaries;
  int connects = 0, disconnects = 0;

  void Attach(TjxoWSClient& c) {
    c.OnMessage = [this](TjxoWSConnection*, const std::string& t) { Add(texts, t); };
    c.OnBinary = [this](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      std::vector<uint8_t> b(size_t(s.Size()));
      s.SetPosition(0);
      if (!b.empty()) s.ReadBuffer(b.data(), b.size());
      std::lock_guard g(lock);
      binaries.push_back(std::move(b));
    };
    c.OnException = [this](TjxoWSConnection*, const std::exception& e) { Add(errors, e.what()); };
    c.OnError = [this](TjxoWSConnection* conn, const std::string&) { Add(errors, conn ? conn->MsgError.str() : ""); };
    c.OnConnect = [this](TjxoWSConnection*) { Count(connects); };
    c.OnDisconnect = [this](TjxoWSConnection*, int) { Count(disconnects); };
  }
  void Add(std::vector<std::string>& aList, const std::string& aText) {
    std::lock_guard g(lock);
    aList.push_back(aText);
  }
  void Count(int& aCounter) {
    std::lock_guard g(lock);
    ++aCounter;
  }
  template <class F>
  auto Read(F&& f) {
    std::lock_guard g(lock);
    return f();
  }
  std::string Errors() {
    return Read([&] {
      std::string all;
      for (const auto& e : errors) all += e + "\n";
      return all;
    });
  }
};

class ClientHTTP2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  }
  // An RFC 8441 client with the test CA for wss://localhost:aPort.
  static void Prepare(TjxoWSClient& aClient, Events& aEvents, int aPort, TwsNotifyEvent aMode = neNoSync) {
    aClient.SetNotifyEvents(aMode);
    aEvents.Attach(aClient);
    aClient.Specifications().RFC8441 = true;
    aClient.TLSOptions().RootCertFile = jxo::test::GetTestCerts().caCert;
    aClient.SetURL("wss://localhost:" + std::to_string(aPort) + "/chat?room=1");
  }
};

std::vector<uint8_t> Pattern(size_t aSize) {
  std::vector<uint8_t> b(aSize);
  for (size_t i = 0; i < aSize; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

void SendBinary(TjxoWSClient& aClient, const std::vector<uint8_t>& aBytes, int aFragment = 0) {
  jxo::plat::MemoryStream s;
  s.WriteBuffer(aBytes.data(), aBytes.size());
  s.SetPosition(0);
  aClient.WriteData(s, aFragment);
}

class ClientHTTP2Modes : public ClientHTTP2, public ::testing::WithParamInterface<TwsNotifyEvent> {};

TEST_P(ClientHTTP2Modes, ExchangesOverTheStreamAndClosesCleanly) {
  H2Server server("echo", "chat");
  Events ev;
  TjxoWSClient client;
  Prepare(client, ev, server.Port(), GetParam());
  client.RegisterProtocol("chat");
  client.Authentication().Enabled = true;
  client.Authentication().URL.Enabled = false;
  client.Authentication().Basic.Enabled = true;
  client.Authentication().User = "user";
  client.Authentication().Password = "secret";
  client.Options().CleanDisconnect = true;
  ASSERT_TRUE(client.Connect(10000)) << ev.Errors() << server.Output();
  const auto conn = client.Connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Transport(), trpRFC8441);
  EXPECT_EQ(conn->Protocol, "chat");
  EXPECT_EQ(client.TLSOptions().ALPNProtocols()[0], "h2");

  // The server's decoding of the request: lower-case names, the credential never indexed.
  client.WriteData("headers?");
  ASSERT_TRUE(WaitFor([&] { return ev.Read([&] { return ev.texts.size() == 1; }); })) << ev.Errors();
  const std::string seen = ev.Read([&] { return ev.texts[0]; });
  for (const std::string& line : std::vector<std::string>{":method=CONNECT|", ":protocol=websocket|", ":scheme=https|", ":path=/chat?room=1|",
       ":authority=localhost:" + std::to_string(server.Port()) + "|", "origin=localhost|",
        "sec-websocket-protocol=chat|", "sec-websocket-version=13|", "authorization=Basic dXNlcjpzZWNyZXQ=|never"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << " in\n" << seen;

  // Texts and binaries: small, fragmented by us, larger than a DATA frame
  // and than the 65535-octet windows (the server echoes binaries in three frames).
  const std::string big(200000, 'x');
  const std::vector<std::string> texts = {"hello", std::string(40000, 'f'), big, ""};
  client.WriteData(texts[0]);
  client.WriteData(texts[1], 1000);
  client.WriteData(texts[2]);
  client.WriteData(texts[3]);
  const std::vector<std::vector<uint8_t>> binaries = {{0, 1, 255}, Pattern(30000), Pattern(300000)};
  SendBinary(client, binaries[0]);
  SendBinary(client, binaries[1], 7000);
  SendBinary(client, binaries[2]);
  ASSERT_TRUE(WaitFor([&] {
    return ev.Read([&] { return ev.texts.size() == 1 + texts.size() && ev.binaries.size() == binaries.size(); });
  })) << ev.Errors() << server.Output();
  ev.Read([&] {
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ev.texts[1 + i], texts[i]) << i;
    for (size_t i = 0; i < binaries.size(); ++i) EXPECT_EQ(ev.binaries[i], binaries[i]) << i;
    return 0;
  });

  // Pings both ways: ours is answered, the server's gets our pong.
  EXPECT_TRUE(client.Ping(5000, "cli"));
  client.WriteData("ping?");
  ASSERT_TRUE(WaitFor([&] { return ev.Read([&] { return !ev.texts.empty() && ev.texts.back() == "pong:srv"; }); }))
      << ev.Errors();

  // A close frame in DATA, then END_STREAM: the server answers with its own close.
  ASSERT_TRUE(client.Disconnect(5000));
  EXPECT_TRUE(WaitFor([&] { return server.Output().find("stream ended cleanly") != std::string::npos; }))
      << server.Output();
  EXPECT_EQ(ev.Errors(), "");
  EXPECT_EQ(ev.Read([&] { return ev.disconnects; }), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientHTTP2Modes, ::testing::Values(neNoSync, neAsynchronous),
                         [](const auto& info) { return std::string(info.param == neNoSync ? "NoSync" : "Async"); });

// Our own server with TLS and without HTTP/2 does not agree on "h2": the
// client sends the HTTP/1.1 upgrade on the same connection.
TEST_F(ClientHTTP2, FallsBackToTheUpgradeWithoutH2) {
  const auto& certs = jxo::test::GetTestCerts();
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  server.SSLOptions().CertFile = certs.serverCert;
  server.SSLOptions().KeyFile = certs.serverKey;
  server.SetSSL(true);
  server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.SetActive(true);
  ASSERT_GT(server.BoundPort(0), 0);
  // python3-websockets' TLS answers no ALPN at all.
  jxo::test::PyScript python("client/ws_server.py", {"--cert", certs.serverCert, "--key", certs.serverKey});

  for (const auto& [name, port] : {std::pair{"our server", server.BoundPort(0)}, std::pair{"python", python.Port()}}) {
    SCOPED_TRACE(name);
    Events ev;
    TjxoWSClient client;
    Prepare(client, ev, port);
    ASSERT_TRUE(client.Connect(10000)) << ev.Errors();
    EXPECT_EQ(client.Connection()->Transport(), trpRFC6455);
    client.WriteData("over http/1.1");
    ASSERT_TRUE(WaitFor([&] { return ev.Read([&] { return ev.texts.size() == 1; }); })) << ev.Errors();
    EXPECT_EQ(ev.texts[0], "over http/1.1");
    client.Disconnect(5000);
  }
  server.SetActive(false);
}

// Each failure ends the attempt or the connection with the client's error
// event and a disconnect, never a hang.
TEST_F(ClientHTTP2, FailuresEndTheConnection) {
  const struct {
    const char* mode;
    const char* command;  // sent once connected; null: the CONNECT itself fails
    const char* error;
  } cases[] = {
      {"noconnect", nullptr, "Error reading Frame Settings: connect is not enabled."},
      {"refuse", nullptr, "Error reading Frame Headers: status <> 200"},
      {"reset", nullptr, "HTTP/2 stream reset by the server (error 8)."},
      {"echo", "reset!", "HTTP/2 stream reset by the server (error 8)."},
      {"echo", "goaway!", "HTTP/2 connection ended by the server (GOAWAY, error 0)."},
      {"echo", "badframe!", "WindowSizeIncrement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.command ? c.command : ""));
    H2Server server(c.mode);
    Events ev;
    TjxoWSClient client;
    Prepare(client, ev, server.Port());
    const bool connected = client.Connect(10000);
    EXPECT_EQ(connected, c.command != nullptr) << ev.Errors();
    if (connected) {
      client.WriteData(c.command);
    }
    ASSERT_TRUE(WaitFor([&] { return ev.Errors().find(c.error) != std::string::npos; })) << ev.Errors();
    EXPECT_TRUE(WaitFor([&] { return !client.Active(); }));
    if (connected) {
      EXPECT_TRUE(WaitFor([&] { return ev.Read([&] { return ev.disconnects == 1; }); }));
    }
  }
}

}  // namespace
