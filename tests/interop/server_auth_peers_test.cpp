// The server's authentication chain against every way in: each kind of
// credential (none, Basic, path, session id that curl obtains, an unknown scheme with and
// without its handler, a stand-in token service) with right and wrong
// credentials on python3-websockets upgrades and on raw-socket event streams,
// XHR posts and raw connections. Right ones connect; wrong ones get the
// failed link's reply and raise no connect event. curl fetches a
// Basic-protected served file.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "jxoBase_Helpers.h"
#include "jxoWebSocket_Helpers.h"
#include "test_certs.h"
#include "test_log.h"
#include "test_process.h"
#include "test_timing.h"

using namespace srvtest;

namespace {

enum Kind { kNone, kBasic, kURL, kSession, kUnknown, kUnknownNoHandler, kToken };

const char* KindName(Kind k) {
  static const char* const names[] = {"none", "Basic", "URL", "session", "unknown", "unknown, no handler", "token"};
  return names[k];
}

// Stands in for a token service of the HTTP area.
bool StandInValidator(TjxoHTTPComponentServer_OAuth2*, TjxoWSConnection*, const jxo::plat::StringList& aHeaders) {
  return jxoGetBearerToken(aHeaders) == "good-token";
}

struct StandInInstalled {
  StandInInstalled() { jxoSetOAuth2Validator(&StandInValidator); }
  ~StandInInstalled() { jxoSetOAuth2Validator(nullptr); }
};

// A session id from the server's session request, as curl fetches it.
std::string IssueSessionID(int aPort, const std::string& aUser, const std::string& aPassword) {
  std::string body;
  if (jxo::test::RunProgram({"curl", "-sSf", "--max-time", "10", "http://127.0.0.1:" + std::to_string(aPort) +
                                                                      "/jxo/req/auth/session/" + aUser + "/" + aPassword},
                            &body) != 0)
    return {};
  return body.substr(0, body.find("\r\n"));
}

// Where the credentials of one attempt go: the path and one header line.
struct Credentials {
  std::string path = "/chat";
  std::string header;  // "Name: value" or empty
  bool Applies() const { return !path.empty(); }
};

class AuthServer {
 public:
  explicit AuthServer(Kind aKind) : FKind(aKind) {
    auto& a = server.Authentication();
    a.Enabled = aKind != kNone;
    a.AuthUsers.Add("user=secret");
    a.Basic.Enabled = aKind == kBasic;
    if (aKind == kToken) a.OAuth.OAuth2 = reinterpret_cast<TjxoHTTPComponentServer_OAuth2*>(&FTokenService);
    if (aKind == kUnknown)
      server.OnUnknownAuthentication = [](TjxoWSConnection*, const std::string& aType, const std::string& aData,
                                          std::string&, std::string&, bool& ok) {
        ok = aType == "Custom" && aData == "good";
      };
    server.FallBack().ServerSentEvents.Enabled = true;
    server.OnConnect = [this](TjxoWSConnection* c) { log.Add("connect " + c->Guid()); };
    server.OnMessage = [this](TjxoWSConnection* c, const std::string& t) {
      log.Add("message " + t);
      if (c->Transport() != trpSSE) c->WriteData(t);
    };
    server.OnBinary = [this](TjxoWSConnection*, jxo::plat::MemoryStream& m) { log.Add("raw " + m.ToBytes()); };
    server.OnUnknownProtocol = [](TjxoWSConnection*, bool& Accept) { Accept = true; };
    Listen(server);
  }
  int Port() { return server.BoundPort(); }

  // Right or wrong credentials of this kind; for a POST or a raw connection,
  // which have no GET path, path credentials do not apply (empty path).
  Credentials Make(bool aRight, bool aPathless) {
    Credentials c;
    switch (FKind) {
      case kNone:
        break;
      case kBasic:
        c.header = "Authorization: Basic " + jxoEncodeBase64(aRight ? "user:secret" : "user:Secret", true);
        break;
      case kURL:
        c.path = aPathless ? "" : aRight ? "/jxo/auth/url/user/secret" : "/jxo/auth/url/user/SECRET";
        break;
      case kSession:
        c.path = aPathless ? "" : "/jxo/auth/session/" + (aRight ? IssueSessionID(Port(), "user", "secret")
                                                                 : jxoNewGuid());
        break;
      case kUnknown:
      case kUnknownNoHandler:
        c.header = std::string("Authorization: Custom ") + (aRight ? "good" : "bad");
        break;
      case kToken:
        c.header = std::string("Authorization: Bearer ") + (aRight ? "good-token" : "bad-token");
        break;
    }
    return c;
  }
  // What a refused attempt reads before the close.
  std::string RefusedReply() const { return FKind == kToken ? "HTTP/1.1 401 Unauthorized\r\n\r\n" : ""; }
  // Right credentials that can succeed (an unknown scheme without handler never does).
  bool CanSucceed() const { return FKind != kUnknownNoHandler; }

  jxo::test::EventLog log;  // outlives the server's handlers
  TjxoWebSocketServer server;
  std::vector<std::unique_ptr<RawClient>> streams;  // event streams let in

 private:
  Kind FKind;
  int FTokenService = 0;
};

const char kUpgrades[] = R"PY(
import asyncio, sys, websockets
async def one(url, header):
    headers = {} if header == '-' else dict([header.split(': ', 1)])
    async with websockets.connect(url, extra_headers=headers, open_timeout=10) as ws:
        await ws.send('ping')
        return await asyncio.wait_for(ws.recv(), 10)
async def main():
    args = sys.argv[2:]
    for i in range(0, len(args), 2):
        try:
            print('accepted', i // 2, await one(sys.argv[1] + args[i], args[i + 1]), flush=True)
        except Exception as e:
            print('refused', i // 2, getattr(e, 'status_code', type(e).__name__), flush=True)
asyncio.run(main())
)PY";

// python3-websockets upgrades: right then wrong; returns the verdict lines.
std::vector<std::string> RunUpgrades(AuthServer& s, const std::vector<Credentials>& aCases) {
  std::vector<std::string> args = {"/usr/bin/python3", "-c", kUpgrades, "ws://127.0.0.1:" + std::to_string(s.Port())};
  for (const auto& c : aCases) {
    args.push_back(c.path);
    args.push_back(c.header.empty() ? "-" : c.header);
  }
  jxo::test::ChildProcess py;
  py.Start(args);
  EXPECT_EQ(py.Wait(60000 * jxo::test::kSlowFactor), 0) << py.Output();
  std::istringstream out(py.Output());
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  return lines;
}

std::string Extra(const Credentials& c) { return c.header.empty() ? "" : c.header + "\r\n"; }

// An event stream: its GUID once started, else empty with the refusal checked.
std::string OpenEventStream(AuthServer& s, const Credentials& c, bool aExpectOk) {
  const size_t before = s.log.Count("connect ");
  auto client = std::make_unique<RawClient>(s.Port());
  client->Send("GET " + c.path + " HTTP/1.1\r\nAccept: text/event-stream\r\n" + Extra(c) + "\r\n");
  if (!aExpectOk) {
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->Data(), s.RefusedReply());
    EXPECT_EQ(s.log.Count("connect "), before);
    return {};
  }
  EXPECT_TRUE(client->ReadUntil("retry: 3000")) << client->Data();
  EXPECT_TRUE(s.log.WaitFor("connect ", before + 1));
  s.streams.push_back(std::move(client));
  std::vector<std::string> connects;
  for (const auto& l : s.log.Lines())
    if (l.starts_with("connect ")) connects.push_back(l.substr(8));
  return connects.size() > before ? connects[before] : std::string();
}

}  // namespace

// One pass per kind of credential over the four ways in.
TEST(ServerAuthPeers, EachKindOnEachWayIn) {
  StandInInstalled standIn;
  for (Kind kind : {kNone, kBasic, kURL, kSession, kUnknown, kUnknownNoHandler, kToken}) {
    SCOPED_TRACE(KindName(kind));
    AuthServer s(kind);
    const std::vector<bool> verdicts = kind == kNone ? std::vector<bool>{true} : std::vector<bool>{true, false};

    // Upgrades from python3-websockets.
    std::vector<Credentials> upgrades;
    for (bool right : verdicts) upgrades.push_back(s.Make(right, false));
    const auto lines = RunUpgrades(s, upgrades);
    ASSERT_EQ(lines.size(), upgrades.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool ok = verdicts[i] && s.CanSucceed();
      const std::string refused = kind == kToken ? "refused " + std::to_string(i) + " 401"
                                                 : "refused " + std::to_string(i);
      EXPECT_EQ(lines[i].rfind(ok ? "accepted " + std::to_string(i) + " ping" : refused, 0), 0u) << lines[i];
    }
    size_t connects = 0;
    for (size_t i = 0; i < verdicts.size(); ++i) connects += verdicts[i] && s.CanSucceed();
    EXPECT_EQ(s.log.Count("connect "), connects) << s.log.All();

    // Event streams, and XHR posts into a stream that was let in.
    std::string guid;
    for (bool right : verdicts) {
      const Credentials c = s.Make(right, false);
      const std::string g = OpenEventStream(s, c, right && s.CanSucceed());
      if (!g.empty()) guid = g;
    }
    for (bool right : verdicts) {
      const Credentials c = s.Make(right, true);
      if (!guid.empty() && c.Applies()) {
        const std::string body = right ? "posted-right" : "posted-wrong";
        RawClient post(s.Port());
        post.Send(Post("/jxo/xhr/" + guid, body, Extra(c)));
        EXPECT_TRUE(post.WaitClosed());
        if (right && s.CanSucceed()) {
          EXPECT_EQ(post.Data().rfind("HTTP/1.1 200 OK", 0), 0u) << post.Data();
          EXPECT_TRUE(s.log.WaitFor("message " + body));
        } else {
          EXPECT_EQ(post.Data(), s.RefusedReply());
          EXPECT_EQ(s.log.Count("message " + body), 0u);
        }
      }
      // A raw connection: its first bytes carry the credentials.
      if (!c.Applies()) continue;
      const size_t before = s.log.Count("connect ");
      RawClient raw(s.Port());
      const std::string first = "hello " + std::string(right ? "right" : "wrong") + "\r\n" + Extra(c);
      raw.Send(first);
      if (right && s.CanSucceed()) {
        EXPECT_TRUE(s.log.WaitFor("connect ", before + 1));
        EXPECT_TRUE(s.log.WaitFor("raw hello right"));
      } else {
        EXPECT_TRUE(raw.WaitClosed());
        EXPECT_EQ(raw.Data(), s.RefusedReply());
        EXPECT_EQ(s.log.Count("connect "), before);
        EXPECT_EQ(s.log.Count("raw hello wrong"), 0u);
      }
    }
  }
}

// curl with -u reaches a Basic-protected served file; without credentials,
// or with wrong ones, a 401 that asks for Basic credentials.
TEST(ServerAuthPeers, CurlBasicOnServedFiles) {
  if (jxo::test::RunProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "curl missing";
  AuthServer s(kBasic);
  const std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/js/jxoWebSockets.js";
  auto curl = [&](std::vector<std::string> aArgs, std::string& aOut) {
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}"};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    return jxo::test::RunProgram(args, &aOut);
  };
  std::string out;
  ASSERT_EQ(curl({"-u", "user:secret", url}, out), 0) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "\n200");
  EXPECT_NE(out.find("jxoWebSockets"), std::string::npos);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-D", "-", url},
                                               std::vector<std::string>{"-D", "-", "-u", "user:wrong", url}}) {
    ASSERT_EQ(curl(args, out), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "\n401") << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"jxoWebSockets 2022.8.0\""), std::string::npos) << out;
  }
  EXPECT_EQ(s.log.Count("connect "), 0u);
}
