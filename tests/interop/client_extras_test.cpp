// The WebSocket client's extras against real peers: python3-websockets
// reached through tinyproxy (CONNECT) and danted (SOCKS 4, SOCKS 5 with
// user and password) over ws and wss; URL and session authentication against our
// own server; bearer tokens from a stand-in token source; heartbeat pings
// answered by python3-websockets; the load-balancer pick from a fake balancer
// (http.server); and two sub-protocols sharing one connection through the
// broker client and our server's broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "broker_answering.h"
#include "jxoBase_Helpers.h"
#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Connection_Server.h"
#include "jxoWebSocket_LogFile.h"
#include "jxoWebSocket_Protocol_Broker_Server.h"
#include "jxoWebSocket_Protocol_Client.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "jxoWebSocket_Server.h"
#include "test_certs.h"
#include "test_proxies.h"
#include "test_proxyset.h"
#include "test_pyscript.h"
#include "test_token_source.h"

namespace {

using jxo::test::PyScript;
using jxo::test::TokenSource;

bool WaitFor(const std::function<bool()>& aPred, int64_t aTimeoutMs = 10000) {
  return jxo::plat::Application::Instance().WaitPumping(aPred, aTimeoutMs);
}

// Texts and errors a client saw.
struct Seen {
  std::mutex lock;
  std::vector<std::string> texts, errors;
  void Attach(TjxoWSClient& c) {
    c.SetNotifyEvents(neNoSync);
    c.OnMessage = [this](TjxoWSConnection*, const std::string& t) {
      std::lock_guard g(lock);
      texts.push_back(t);
    };
    c.OnException = [this](TjxoWSConnection*, const std::exception& e) {
      std::lock_guard g(lock);
      errors.push_back(e.what());
    };
  }
  // Sends aText and waits for the answer that starts with aPrefix.
  std::string Ask(TjxoWSClient& c, const std::string& aText, const std::string& aPrefix) {
    c.WriteData(aText);
    std::string found;
    WaitFor([&] {
      std::lock_guard g(lock);
      for (const auto& t : texts)
        if (t.rfind(aPrefix, 0) == 0) found = t;
      return !found.empty();
    });
    std::lock_guard g(lock);
    texts.clear();
    return found;
  }
  bool Saw(const std::string& aError) {
    std::lock_guard g(lock);
    return std::find(errors.begin(), errors.end(), aError) != errors.end();
  }
  std::string Errors() {
    std::lock_guard g(lock);
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    return all;
  }
};

class ClientExtras : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jxo::test::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets missing";
  }
  static std::string WsUrl(const PyScript& aServer, bool aTLS, const std::string& aHost = "127.0.0.1") {
    return std::string(aTLS ? "wss" : "ws") + "://" + aHost + ":" + std::to_string(aServer.Port()) + "/room";
  }
  static void TrustTestCA(TjxoWSClient& c) { c.TLSOptions().RootCertFile = jxo::test::GetTestCerts().caCert; }
  // A ping every 100 ms timer unit and a time-out after three, so a test sees many rounds in seconds.
  static void QuickHeartBeat(TjxoWSClient& c) {
    c.TimerUnitMs = 100;
    c.HeartBeat().Enabled = true;
    c.HeartBeat().Interval = 1;
    c.HeartBeat().Timeout = 3;
  }
};

TEST_F(ClientExtras, ThroughEachProxyKindOverWsAndWss) {
  const auto& certs = jxo::test::GetTestCerts();
  PyScript plain("client/ws_server.py", {});
  PyScript secure("client/ws_server.py", {"--cert", certs.serverCert, "--key", certs.serverKey});
  jxo::test::ProxySet proxies;
  ASSERT_TRUE(proxies.Failed().empty()) << proxies.Failed();
  if (!proxies.Unavailable().empty()) GTEST_SKIP() << proxies.Unavailable();
  for (const auto& c : proxies.Rows()) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " wss" : " ws"));
      Seen seen;
      TjxoWSClient client;
      seen.Attach(client);
      TrustTestCA(client);
      EXPECT_EQ(client.Proxy().Port, 8080);
      jxo::test::ProxySet::Apply(c, client.Proxy());
      // The name travels to the proxy (SOCKS 5, CONNECT); TLS checks it and sends it as SNI.
      client.SetURL(WsUrl(tls ? secure : plain, tls, "localhost"));
      ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
      EXPECT_EQ(seen.Ask(client, "through", "through"), "through");
      client.Disconnect(5000);
    }
  }
}

TEST_F(ClientExtras, BearerTokenFromATokenSourceIsSentAndRenewed) {
  PyScript server("client/ws_server.py", {});
  struct Case {
    const char* name;
    TokenSource::Mode mode;
    bool oauth;
  } cases[] = {{"JWT, at once", TokenSource::Now, false}, {"OAuth2, from its thread", TokenSource::Later, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenSource source;
    source.Answer = c.mode;
    Seen seen;
    TjxoWSClient client;
    seen.Attach(client);
    client.Authentication().Enabled = true;
    client.Authentication().Token.Enabled = true;
    (c.oauth ? client.Authentication().Token.OAuth : client.Authentication().Token.JWT) = &source;
    client.SetURL(WsUrl(server, false));
    client.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return client.Connection() && client.Connection()->Enabled.load(); })) << seen.Errors();
    EXPECT_EQ(seen.Ask(client, "auth?", "auth:"), "auth:Bearer t1");
    EXPECT_EQ(seen.Ask(client, "path?", "path:"), "path:/room");  // no URL credentials with a token
    // Each connection asks for a fresh token.
    ASSERT_TRUE(client.Disconnect(5000));
    client.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return client.Connection() && client.Connection()->Enabled.load(); })) << seen.Errors();
    EXPECT_EQ(seen.Ask(client, "auth?", "auth:"), "auth:Bearer t2");
    client.Disconnect(5000);
  }

  TokenSource failing;
  failing.Error = "invalid_grant";
  TokenSource empty;
  empty.Empty = true;
  for (auto* source : {&failing, &empty}) {
    Seen seen;
    TjxoWSClient client;
    seen.Attach(client);
    client.Authentication().Enabled = true;
    client.Authentication().Token.Enabled = true;
    client.Authentication().Token.JWT = source;
    client.SetURL(WsUrl(server, false));
    client.SetActive(true);
    EXPECT_TRUE(seen.Saw(source == &failing ? "invalid_grant scripted failure" : "OAuth Error Token is empty"))
        << seen.Errors();
    EXPECT_FALSE(client.Connected());
  }
}

// Our server with a user list: it checks the user of a session request and
// issues the session ID. Its authentication event stands in for the part of
// the authentication chain that is not built yet: it redeems URL credentials
// and the IDs that the server issued.
class AuthServer {
 public:
  AuthServer() {
    server.SetNotifyEvents(neNoSync);
    server.Authentication().Enabled = true;
    server.Authentication().Session.Enabled = true;
    server.Authentication().AuthUsers.Add("alice=s3cret");
    server.OnAuthentication = [this](TjxoWSConnection* c, const std::string& user, const std::string&,
                                     bool& authenticated) {
      std::lock_guard g(lock);
      auto* sc = dynamic_cast<TjxoWSConnectionServer*>(c);
      if (!user.empty()) {  // a session request, already checked against the user list
        if (authenticated && sc) issued.push_back("GET /jxo/auth/session/" + sc->SessionID() + " ");
        return;
      }
      const std::string line = !sc || sc->HeadersRequest().Empty() ? std::string() : sc->HeadersRequest()[0];
      authenticated = line.rfind("GET /jxo/auth/url/alice/s3cret ", 0) == 0;
      for (const auto& i : issued) authenticated = authenticated || line.rfind(i, 0) == 0;
    };
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    server.SetActive(true);
  }
  std::string Url() { return "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/room"; }

  std::mutex lock;
  std::vector<std::string> issued;
  TjxoWebSocketServer server;  // last: stopped before what its handler uses
};

TEST_F(ClientExtras, URLAndSessionAuthenticationAgainstOurServer) {
  AuthServer our;
  struct Case {
    const char* name;
    bool session;
    std::string password;
    bool ok;
  } cases[] = {
      {"URL", false, "s3cret", true},
      {"URL, wrong password", false, "nope", false},
      {"session", true, "s3cret", true},
      {"session, wrong password", true, "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    TjxoWSClient client;
    seen.Attach(client);
    client.Authentication().Enabled = true;
    client.Authentication().User = "alice";
    client.Authentication().Password = c.password;
    client.Authentication().Session.Enabled = c.session;
    client.SetURL(our.Url());
    EXPECT_EQ(client.Connect(5000), c.ok) << seen.Errors();
    if (c.session && c.ok) {
      EXPECT_EQ(client.Authentication().Session.ID.size(), 32u);
      EXPECT_EQ(client.Options().GetParameters(), "/jxo/auth/session/" + client.Authentication().Session.ID);
    }
    if (!c.session) {
      EXPECT_EQ(client.Options().GetParameters(), "/jxo/auth/url/alice/" + c.password);
    } else if (!c.ok) {
      EXPECT_TRUE(seen.Saw("HTTP/1.1 404 Not Found")) << seen.Errors();
    }
    client.Disconnect(5000);
  }
}

TEST_F(ClientExtras, TrafficLogHidesCredentialsAndIsPrivate) {
  PyScript server("client/ws_server.py", {});
  const auto dir = jxo::test::MakeTempDir("jxo_clientlog_");
  const std::string file = (dir / "client.log").string();
  {
    Seen seen;
    TjxoWSClient client;
    seen.Attach(client);
    client.LogFile().Enabled = true;
    client.LogFile().FileName = file;
    client.GetThrottle().Enabled = true;
    client.GetThrottle().BitsPerSec = 10000000;
    client.Authentication().Enabled = true;
    client.Authentication().User = "alice";
    client.Authentication().Password = "s3cret";
    client.Authentication().Basic.Enabled = true;
    client.SetURL(WsUrl(server, false));
    ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
    EXPECT_EQ(seen.Ask(client, "path?", "path:"), "path:/jxo/auth/url/alice/s3cret");
    // The throttle with the log behind it.
    const auto throttle = client.Connection()->TCPConnection()->Intercept();
    ASSERT_TRUE(std::dynamic_pointer_cast<jxo::plat::ThrottleIntercept>(throttle));
    EXPECT_TRUE(std::dynamic_pointer_cast<TjxoWSIdLogFileClient>(throttle->Next));
    client.Disconnect(5000);
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("/jxo/auth/url/***"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: ***"), std::string::npos) << text;
  EXPECT_NE(text.find("path:/jxo/auth/url/***"), std::string::npos) << text;  // the answer too
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find(jxoEncodeBase64("alice:s3cret", false)), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

TEST_F(ClientExtras, HeartBeatPingsAreAnsweredByPython) {
  PyScript server("client/ws_server.py", {});
  Seen seen;
  TjxoWSClient client;
  seen.Attach(client);
  QuickHeartBeat(client);
  client.SetURL(WsUrl(server, false));
  ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
  const auto conn = client.Connection();
  ASSERT_TRUE(conn);
  // Pongs keep coming for many time-outs' worth of pings.
  EXPECT_TRUE(WaitFor([&] { return conn->LastPong.load() != 0; }));
  EXPECT_FALSE(WaitFor([&] { return !client.Connected(); }, 1500));
  EXPECT_FALSE(seen.Saw("HeartBeat Timeout exceeded.")) << seen.Errors();
  // Still answered now: a ping may be on its way at any moment, so its pong is waited for.
  const TDateTime later = jxoNow();
  EXPECT_TRUE(WaitFor([&] { return conn->LastPong.load() > later; }));
}

TEST_F(ClientExtras, HeartBeatTimesOutWhenPythonStopsAnswering) {
  PyScript server("client/ws_server.py", {"--no-pongs"});
  Seen seen;
  TjxoWSClient client;
  seen.Attach(client);
  QuickHeartBeat(client);
  client.SetURL(WsUrl(server, false));
  ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
  const auto conn = client.Connection();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(WaitFor([&] { return seen.Saw("HeartBeat Timeout exceeded."); })) << seen.Errors();
  EXPECT_TRUE(WaitFor([&] { return !client.Connected(); }));
  EXPECT_NE(conn->LastPing.load(), 0);
  EXPECT_EQ(conn->LastPong.load(), 0);
}

TEST_F(ClientExtras, LoadBalancerPickNeverTurnsTLSOff) {
  const auto& certs = jxo::test::GetTestCerts();
  PyScript target("client/ws_server.py", {"--cert", certs.serverCert, "--key", certs.serverKey});
  const std::string binding = R"({"method":"jxo@lb@server@binding","host":"127.0.0.1","port":)" +
                              std::to_string(target.Port()) + R"(,"ssl":false})";
  // With TLS on the client asks the balancer over https, and keeps TLS whatever it answers.
  PyScript balancer("http/http_server.py",
                    {"--binding", binding, "--cert", certs.serverCert, "--key", certs.serverKey});
  Seen seen;
  std::vector<std::string> balancerErrors;
  TjxoWSClient client;
  seen.Attach(client);
  TrustTestCA(client);
  client.OnLoadBalancerError = [&](TjxoWSClient*, const std::string& e) { balancerErrors.push_back(e); };
  client.SetURL("wss://127.0.0.1:1/room");
  client.LoadBalancer().Enabled = true;
  client.LoadBalancer().Host = "127.0.0.1";
  client.LoadBalancer().Port = balancer.Port();
  ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
  EXPECT_EQ(client.Port, target.Port());
  EXPECT_TRUE(client.TLS);
  EXPECT_EQ(seen.Ask(client, "path?", "path:"), "path:/room");
  EXPECT_TRUE(balancerErrors.empty());
  client.Disconnect(5000);

  // A balancer that is not there: the error is reported and the server list picks.
  client.LoadBalancer().Port = jxo::test::FreeTcpPort();
  client.LoadBalancer().Servers.Add("not a server");
  client.LoadBalancer().Servers.Add("ws://127.0.0.1:" + std::to_string(target.Port()));
  client.Port = 1;
  ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
  EXPECT_EQ(balancerErrors.size(), 1u);
  EXPECT_EQ(client.Port, target.Port());
  EXPECT_TRUE(client.TLS);  // the entry's "ws" does not turn TLS off
  client.Disconnect(5000);
}

// A carried client object that keeps what it receives.
class Collecting : public TjxoWSProtocol_Client_Base {
 public:
  explicit Collecting(const std::string& aName) {
    Protocol = aName;
    OnMessage = [this](TjxoWSConnection*, const std::string& t) { Add(t); };
    OnBinary = [this](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      Add("binary " + s.ToBytes());
    };
  }
  ~Collecting() override { BeginDestroy(); }
  std::vector<std::string> Got() {
    std::lock_guard g(lock);
    return got;
  }

 private:
  void Add(const std::string& t) {
    std::lock_guard g(lock);
    got.push_back(t);
  }
  std::mutex lock;
  std::vector<std::string> got;
};

TEST_F(ClientExtras, TwoSubProtocolsShareOneConnectionThroughTheBrokers) {
  Answering serverAlpha("alpha"), serverBeta("beta");
  TjxoWSProtocol_Broker_Server serverBroker;
  TjxoWebSocketServer server;
  ServeThroughBroker(server, serverBroker, {&serverAlpha, &serverBeta});

  Collecting alpha("alpha"), beta("beta");
  TjxoWSProtocol_Broker_Client broker;
  Seen seen;
  TjxoWSClient client;
  seen.Attach(client);
  broker.SetClient(&client);
  broker.RegisterProtocol(&alpha);
  broker.RegisterProtocol(&beta);
  EXPECT_EQ(alpha.Broker(), &broker);
  EXPECT_EQ(alpha.Client(), &client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/shared");
  ASSERT_TRUE(client.Connect(10000)) << seen.Errors();
  EXPECT_EQ(client.Connection()->Protocol, jxoBrokerProtocolName);
  // The broker learns of the connection from the connect event, which may come after Connect returns.
  ASSERT_TRUE(WaitFor([&] { return broker.Connection() != nullptr; }));
  EXPECT_EQ(broker.Connection(), client.Connection());

  alpha.WriteData("one");
  beta.WriteData("two");
  jxo::plat::MemoryStream bytes(std::string("\x01\x02", 2));
  beta.WriteData(bytes);
  ASSERT_TRUE(WaitFor([&] { return alpha.Got().size() == 1 && beta.Got().size() == 2; })) << seen.Errors();
  EXPECT_EQ(alpha.Got()[0], "alpha:one");
  EXPECT_EQ(beta.Got()[0], "beta:two");
  EXPECT_EQ(beta.Got()[1], "binary beta:" + std::string("\x01\x02", 2));
  EXPECT_EQ(bytes.Size(), 2);  // the caller's stream is not wrapped in place

  client.Disconnect(5000);
  EXPECT_TRUE(WaitFor([&] { return broker.Connection() == nullptr; }));
  broker.UnRegisterProtocol(&beta);
  EXPECT_EQ(beta.Broker(), nullptr);
  EXPECT_EQ(broker.ProtocolObjects().size(), 1u);
}

}  // namespace
