// The server's authentication chain over raw sockets: the order of its links
// and their quirks, the session store (single use, expiry, cap), 401 replies
// and challenges, and logs that keep no credential.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Application.h"
#include "server_test_util.h"
#include "test_log.h"

using namespace srvtest;

namespace {

// A server with authentication on, one listed user and a log of what it raised.
struct AuthFixture : ::testing::Test {
  AuthFixture() {
    server.Authentication().Enabled = true;
    server.Authentication().AuthUsers.Add("Aladdin=open sesame");
    server.Authentication().AuthUsers.Add("user=s3cr3t-pw");
    server.OnConnect = [this](TjxoWSConnection*) { log.Add("connect"); };
  }
  // The upgrade's reply, or empty when the server closed without one.
  std::string TryUpgrade(const std::string& aPath, const std::string& aExtra = {}) {
    RawClient c(server.BoundPort());
    c.Send(Upgrade(aPath, "", aExtra));
    c.ReadUntil("\r\n\r\n");
    return c.Data().substr(0, c.Data().find("\r\n"));
  }
  std::string SessionID(const std::string& aCredentials) {
    RawClient c(server.BoundPort());
    c.Send("GET /jxo/req/auth/session/" + aCredentials + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c.WaitClosed();
    const size_t body = c.Data().find("\r\n\r\n");
    if (c.Data().rfind("HTTP/1.1 200", 0) != 0) return c.Data();
    return c.Data().substr(body + 4, c.Data().find("\r\n", body + 4) - body - 4);
  }
  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
};

const std::string k101 = "HTTP/1.1 101 Switching Protocols";

TEST_F(AuthFixture, LinksAndTheirQuirks) {
  std::vector<std::string> seen;
  std::mutex seenLock;
  server.OnUnknownAuthentication = [&](TjxoWSConnection*, const std::string& aType, const std::string& aData,
                                       std::string& aUser, std::string&, bool& ok) {
    std::lock_guard g(seenLock);
    seen.push_back(aType + "|" + aData);
    aUser = "mapped";
    ok = aData == "letmein";
  };
  server.Authentication().Basic.Enabled = true;
  server.Authentication().AuthUsers.Add("colon=a:b");
  server.Authentication().AuthUsers.Add("test=123\u00a3");
  Listen(server);
  const auto basic = [](const std::string& c) { return "Authorization: Basic " + jxoEncodeBase64(c, true) + "\r\n"; };
  const struct {
    const char* name;
    std::string path, extra;
    bool ok;
  } rows[] = {
      // The RFC 7617 example credentials.
      {"Basic", "/", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", true},
      {"Basic, user name in other case", "/", basic("ALADDIN:open sesame"), true},
      {"Basic, UTF-8 password (RFC 7617, 2.1)", "/", "Authorization: Basic dGVzdDoxMjPCow==\r\n", true},
      {"Basic, wrong password", "/", basic("Aladdin:open Sesame"), false},
      {"Basic, password with a colon", "/", basic("colon:a:b"), false},
      {"path", "/jxo/auth/url/user/s3cr3t-pw", "", true},
      {"path, extra parts ignored", "/jxo/auth/url/user/s3cr3t-pw/x/y", "", true},
      {"path, password in other case", "/jxo/auth/url/user/S3CR3T-PW", "", false},
      {"path, no percent-decoding", "/jxo/auth/url/user/s3cr3t%2Dpw", "", false},
      {"path without password", "/jxo/auth/url/user", "", false},
      // A failed Basic check decides: the path is not tried.
      {"Basic first", "/jxo/auth/url/user/s3cr3t-pw", basic("user:x"), false},
      {"Bearer without token service", "/", "Authorization: Bearer letmein\r\n", true},
      {"unknown scheme refused by its handler", "/", "Authorization: Custom nope\r\n", false},
      {"no credentials, no handler", "/", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = log.Count("connect");
    const std::string reply = TryUpgrade(r.path, r.extra);
    EXPECT_EQ(reply, r.ok ? k101 : "");
    EXPECT_EQ(r.ok ? log.WaitFor("connect", before + 1) : log.Count("connect") == before, true);
  }
  std::lock_guard g(seenLock);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer|letmein", "Custom|nope"}));
}

// The handler sees the credentials and may refuse with a close code: 101,
// that close, and no connect event.
TEST_F(AuthFixture, HandlerDecidesAndMayCloseWithACode) {
  server.OnAuthentication = [](TjxoWSConnection* c, const std::string& aUser, const std::string& aPassword,
                               bool& ok) {
    if (aUser == "user") ok = false;  // overrides the user list
    if (aUser == "guest" && aPassword == "guest") ok = true;
    if (!ok) static_cast<TjxoWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
  };
  Listen(server);
  EXPECT_EQ(TryUpgrade("/jxo/auth/url/guest/guest"), k101);
  EXPECT_TRUE(log.WaitFor("connect"));
  RawClient c(server.BoundPort());
  c.Send(Upgrade("/jxo/auth/url/user/s3cr3t-pw", ""));
  EXPECT_TRUE(c.ReadUntil(std::string("\x88\x02\x0f\xa1", 4))) << c.Data();
  EXPECT_EQ(c.Data().rfind(k101, 0), 0u);
  c.Close();
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return server.Count() == 0; }, 5000));
  EXPECT_EQ(log.Count("connect"), 1u);
}

TEST_F(AuthFixture, SessionIdsWorkOnceExpireAndAreBoundToTheirCredentials) {
  std::vector<std::string> users;
  std::mutex usersLock;
  server.OnAuthentication = [&](TjxoWSConnection*, const std::string& aUser, const std::string&, bool&) {
    std::lock_guard g(usersLock);
    users.push_back(aUser);
  };
  server.OnConnect = [this](TjxoWSConnection* c) {
    auto& a = static_cast<TjxoWSConnectionServer*>(c)->GetAuthentication();
    log.Add("connect " + a.FUser + ":" + a.FPassword + " " + std::to_string(a.FAuthType));
  };
  Listen(server);
  EXPECT_EQ(SessionID("user/wrong"), "HTTP/1.1 404 Not Found\r\n\r\n");
  const std::string id = SessionID("user/s3cr3t-pw");
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_TRUE(server.SessionIDExists(id));
  EXPECT_EQ(TryUpgrade("/jxo/auth/session/" + id), k101);
  EXPECT_TRUE(log.WaitFor("connect user:s3cr3t-pw " + std::to_string(authSession)));
  EXPECT_EQ(TryUpgrade("/jxo/auth/session/" + id), "") << "a session id works once";
  {
    std::lock_guard g(usersLock);
    EXPECT_EQ(users, (std::vector<std::string>{"user", "user"})) << "redeeming raises no event";
  }

  const std::string deleted = SessionID("user/s3cr3t-pw");
  server.DeleteSessionID(deleted);
  EXPECT_EQ(TryUpgrade("/jxo/auth/session/" + deleted), "");

  server.SessionIDTimeOut = 1;
  const std::string expired = SessionID("user/s3cr3t-pw");
  ASSERT_EQ(expired.size(), 32u) << expired;
  EXPECT_TRUE(jxo::plat::Application::Instance().WaitPumping([&] { return !server.SessionIDExists(expired); }, 5000));
  EXPECT_EQ(TryUpgrade("/jxo/auth/session/" + expired), "");
  EXPECT_EQ(TryUpgrade("/jxo/auth/session/"), "");
  EXPECT_EQ(log.Count("connect"), 1u);

  // A full store issues no more ids.
  server.SessionIDTimeOut = 60000;
  server.MaxSessionIDs = 1;
  ASSERT_EQ(SessionID("user/s3cr3t-pw").size(), 32u);
  EXPECT_EQ(SessionID("user/s3cr3t-pw"), "HTTP/1.1 503 Service Unavailable\r\n\r\n");
}

TEST_F(AuthFixture, StoreOperations) {
  EXPECT_TRUE(server.AddSessionID("id1", "u:ser", "pa:ss"));
  EXPECT_FALSE(server.AddSessionID("id1", "other", "x")) << "an id is added once";
  std::string user, password;
  ASSERT_TRUE(server.GetSessionCredentials("id1", user, password));
  EXPECT_EQ(user + "|" + password, "u:ser|pa:ss") << "a colon in a user name stays in the name";
  EXPECT_TRUE(server.TakeSessionID("id1", user, password));
  EXPECT_FALSE(server.SessionIDExists("id1"));
  EXPECT_FALSE(server.TakeSessionID("id1", user, password));
}

// Event streams, posts and raw connections pass the chain before anything
// of theirs reaches the application.
TEST_F(AuthFixture, FallBacksAreAuthenticatedFirst) {
  server.FallBack().ServerSentEvents.Enabled = true;
  server.OnUnknownProtocol = [](TjxoWSConnection*, bool& Accept) { Accept = true; };
  server.OnBinary = [this](TjxoWSConnection*, jxo::plat::MemoryStream& m) { log.Add("raw " + m.ToBytes()); };
  server.OnMessage = [this](TjxoWSConnection*, const std::string& t) { log.Add("message " + t); };
  Listen(server);
  for (const std::string& request : {std::string("GET /chat HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"),
                                     std::string("raw bytes\r\n"),
                                     Post("/jxo/protocol/echo/a", "posted")}) {
    RawClient c(server.BoundPort());
    c.Send(request);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.Data(), "") << request;
  }
  EXPECT_EQ(log.Lines().size(), 0u) << log.All();

  RawClient stream(server.BoundPort());
  stream.Send("GET /jxo/auth/url/user/s3cr3t-pw HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
  EXPECT_TRUE(stream.ReadUntil("retry: 3000"));
  EXPECT_TRUE(log.WaitFor("connect"));
}

TEST_F(AuthFixture, ServedFilesAskForBasicCredentials) {
  Listen(server);
  const std::string get = "GET /js/jxoWebSockets.js HTTP/1.1\r\nHost: x\r\n";
  {
    RawClient c(server.BoundPort());
    c.Send(get + "\r\n");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.Data().rfind("HTTP/1.1 200", 0), 0u) << "open while Basic is off";
  }
  server.Authentication().Basic.Enabled = true;
  RawClient refused(server.BoundPort());
  refused.Send(get + "\r\n");
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_EQ(refused.Data(),
            "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n"
            "WWW-Authenticate: Basic realm=\"jxoWebSockets 2022.8.0\"\r\n\r\n");
  RawClient let(server.BoundPort());
  let.Send(get + "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_TRUE(let.WaitClosed());
  EXPECT_EQ(let.Data().rfind("HTTP/1.1 200", 0), 0u);
}

// HTTP/2 builds no Basic challenge, so with Basic on it is refused outright
// rather than serving the files that HTTP/1.1 guards.
TEST_F(AuthFixture, HTTP2IsRefusedWhileBasicIsOn) {
  server.HTTP2Options().Enabled = true;
  Listen(server);
  // Preface, empty SETTINGS, then GET /js/jxoWebSockets.js on stream 1 (HPACK
  // indexed :method GET, :scheme http, literal :path and :authority).
  const std::string path = "/js/jxoWebSockets.js";
  const std::string block = std::string("\x82\x86\x04", 3) + char(path.size()) + path + std::string("\x01\x01x", 3);
  const std::string request = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                              std::string("\0\0", 2) + char(block.size()) + std::string("\x01\x05\0\0\0\x01", 6) + block;
  auto frameTypes = [](const std::string& aData) {
    std::string types;
    for (size_t at = 0; at + 9 <= aData.size();
         at += 9 + ((size_t(uint8_t(aData[at])) << 16) | (size_t(uint8_t(aData[at + 1])) << 8) | uint8_t(aData[at + 2])))
      types += char('0' + aData[at + 3]);
    return types;
  };
  {
    RawClient c(server.BoundPort());
    c.Send(request);
    c.ReadUntil("jxoWebSocket");
    EXPECT_NE(frameTypes(c.Data()).find('1'), std::string::npos) << "a HEADERS reply while Basic is off";
  }
  server.Authentication().Basic.Enabled = true;
  RawClient refused(server.BoundPort());
  refused.Send(request);
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_EQ(frameTypes(refused.Data()).find('1'), std::string::npos) << "no file without credentials";
}

// No password, Authorization value or session id reaches the traffic log.
TEST_F(AuthFixture, LogsKeepNoCredentials) {
  char dir[] = "/tmp/jxo-authlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/server.log";
  std::string id;
  {
    server.LogFile().Enabled = true;
    server.LogFile().FileName = file;
    server.Authentication().Basic.Enabled = true;
    Listen(server);
    id = SessionID("user/s3cr3t-pw");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(TryUpgrade("/jxo/auth/session/" + id), k101);
    EXPECT_EQ(TryUpgrade("/jxo/auth/url/user/s3cr3t-pw"), k101);
    EXPECT_EQ(TryUpgrade("/", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), k101);
    EXPECT_TRUE(log.WaitFor("connect", 3));
    server.SetActive(false);
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("/jxo/auth/url/***"), std::string::npos) << text;
  for (const std::string& secret : {std::string("s3cr3t"), std::string("sesame"), id, std::string("QWxhZGRpbjpvcGVu")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  std::remove(file.c_str());
  rmdir(dir);
}

}  // namespace
