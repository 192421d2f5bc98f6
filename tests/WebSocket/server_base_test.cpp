// The second server base through a small descendant on the platform's TCP
// server: what DoDispatchRequest answers for each kind of request, seen by
// python3-websockets, curl and a raw socket, and the bindings' URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jxoPlatform_NetServer.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Server_Base.h"
#include "server_test_util.h"
#include "test_log.h"
#include "test_process.h"
#include "test_pyscript.h"
#include "test_timing.h"

namespace {

// A connection over one of the platform server's sockets.
class SocketConnection : public TjxoWSConnectionServer_Base {
 public:
  explicit SocketConnection(const jxo::plat::TcpServerConnectionPtr& aContext) : FContext(aContext) {
    auto& io = Io();
    CacheBinding(io.PeerIP(), io.PeerPort(), io.LocalIP(), io.LocalPort(), ipV4);
  }
  size_t GetInputBufferSize() override { return Io().InputBufferSize(); }
  size_t TakeInput(TInputTake aTake, void* aContext) override { return Io().TakeInput(aTake, aContext); }
  size_t ReadBytes(uint8_t* aBuffer, size_t aCount) override { return Io().ReadAvailable(aBuffer, aCount); }
  using TjxoWSConnection_Abstract::ReadBytes;
  void WriteBytes(const uint8_t* aData, size_t aSize) override { Io().Write(aData, aSize); }
  using TjxoWSConnection_Abstract::WriteBytes;
  void WriteBufferOpen() override { Io().WriteBufferOpen(); }
  void WriteBufferFlush() override { Io().WriteBufferFlush(); }
  void WriteBufferClose() override { Io().WriteBufferClose(); }
  bool HasTCPConnection() override { return Io().Connected(); }
  void DisconnectPeer(bool) override { Io().Disconnect(false); }
  void ClearInputBuffer() override { Io().ReadAvailable(); }
  bool WaitForData(int aTimeOutMs) override {
    Io().CheckForDataOnSource(aTimeOutMs);
    return !Io().InputBufferIsEmpty();
  }
  bool Dispatched = false;

 private:
  jxo::plat::IoHandler& Io() { return FContext->Io(); }
  jxo::plat::TcpServerConnectionPtr FContext;
};

// The descendant: reads each request head (and a post's body), dispatches,
// and acts on the status.
class TestServer : public TjxoWSServer_Base {
 public:
  TestServer() {
    FTCP.AddBinding("127.0.0.1", 0);
    FTCP.OnConnect = [this](const jxo::plat::TcpServerConnectionPtr& ctx) {
      auto c = std::make_shared<SocketConnection>(ctx);
      InitializeConnection(c);
      AddConnection(c);
      ctx->SetData(c);
    };
    FTCP.OnExecute = [this](const jxo::plat::TcpServerConnectionPtr& ctx) { Step(ctx); };
    FTCP.OnDisconnect = [this](const jxo::plat::TcpServerConnectionPtr& ctx) {
      auto c = ctx->DataAs<SocketConnection>();
      ctx->SetData(nullptr);
      OnServerDisconnectEvent(c);
    };
  }
  ~TestServer() override {
    BeginDestroy();
    WaitServerThreads();
    FTCP.Stop();
  }
  bool GetActive() override { return FTCP.Active(); }
  void SetActive(bool aValue) override {
    if (aValue)
      FTCP.Start();
    else
      FTCP.Stop();
    TjxoWSServer_Base::SetActive(aValue);
  }
  std::vector<TjxoWSConnectionPtr> ShareList() override { return LockList(); }
  void UnShareList() override { UnLockList(); }
  int GetPort() override { return FTCP.Bindings[0].BoundPort; }
  std::string GetHost() override { return "127.0.0.1"; }

  jxo::test::EventLog statuses;

 private:
  void Step(const jxo::plat::TcpServerConnectionPtr& ctx) {
    auto& io = ctx->Io();
    auto c = ctx->DataAs<SocketConnection>();
    if (!c) return io.Disconnect(false);
    if (c->Dispatched) {
      if (io.InputBufferIsEmpty()) io.CheckForDataOnSource(-1);
      if (!io.InputBufferIsEmpty()) c->ReadData(c->Transport() != trpTCP);
      return;
    }
    io.CheckForDataOnSource(200);
    const auto bytes = io.PeekInput();
    const std::string data(bytes.begin(), bytes.end());
    // An HTTP request leaves the input; raw bytes stay there to be read as messages.
    size_t take = 0;
    if (!data.empty() && data[0] >= 'A' && data[0] <= 'Z') {
      const size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) return;  // the head is still coming
      jxo::plat::StringList head;
      head.SetText(data.substr(0, end));
      const int64_t length = std::max<int64_t>(jxoGetContentLength(head), 0);
      take = end + 4 + size_t(length);
      if (data.size() < take) return;
    } else if (data.empty()) {
      return;
    }
    if (take > 0) io.ReadBytes(take);
    c->HeadersRequest().SetText(take > 0 ? data.substr(0, take) : data);
    c->Dispatched = true;
    const int status = DoDispatchRequest(c);
    statuses.Add(std::to_string(status));
    if (status == 101 && !c->Enabled) {
      c->DoHandshake();
      std::string reply;
      for (const auto& line : c->HeadersResponse()) reply += line + "\r\n";
      reply += "\r\n";
      c->WriteBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
      if (c->FAuthenticationFailed) c->Close(c->AuthenticationCloseCode());
    } else if (status == 101) {
      c->ReadData(false);
    } else if (status == 404) {
      c->WriteHTTPStatus(404, "Not Found");
      io.Disconnect(false);
    } else if (status == 200 && c->Transport() != trpSSE) {
      io.Disconnect(false);
    }
  }

  jxo::plat::TcpServer FTCP;
};

class PostEcho : public TjxoWSProtocol_Server {
 public:
  PostEcho() { Protocol = "echo"; }
  ~PostEcho() override { BeginDestroy(); }
  std::string DoHTTPRequest(const TjxoWSConnectionPtr&, const std::string& aPath, const std::string& aBody) override {
    return "path=" + aPath + " body=" + aBody;
  }
};

const char kUpgrade[] = R"PY(
import asyncio, sys, websockets
async def main():
    try:
        async with websockets.connect(sys.argv[1], subprotocols=['echo'], open_timeout=10) as ws:
            await ws.send('hi')
            print('got', await asyncio.wait_for(ws.recv(), 10), ws.subprotocol, flush=True)
    except Exception as e:
        print('refused', getattr(e, 'status_code', type(e).__name__), flush=True)
asyncio.run(main())
)PY";

constexpr int kWait = 10000 * jxo::test::kSlowFactor;

std::string RunPeer(const std::vector<std::string>& aArgs) {
  std::string out;
  jxo::test::RunProgram(aArgs, &out, kWait);
  return out;
}

std::string Curl(int aPort, const std::string& aPath, const std::vector<std::string>& aExtra = {}) {
  std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "3"};
  args.insert(args.end(), aExtra.begin(), aExtra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(aPort) + aPath);
  return RunPeer(args);
}

std::string Raw(int aPort, const std::string& aBytes, const std::string& aUntil) {
  srvtest::RawClient c(aPort);
  c.Send(aBytes);
  c.ReadUntil(aUntil, kWait);
  return c.Data();
}

TEST(ServerBase, DispatchStatusPerRequestKind) {
  if (!jxo::test::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets missing";
  struct Row {
    const char* name;
    std::function<void(TestServer&)> setup;
    std::function<std::string(int port)> peer;
    const char* status;
    const char* seen;  // in what the peer got
  } rows[] = {
      {"upgrade", nullptr,
       [](int p) { return RunPeer({"/usr/bin/python3", "-c", kUpgrade, "ws://127.0.0.1:" + std::to_string(p) + "/x"}); },
       "101", "got hi echo"},
      {"upgrade, login refused",
       [](TestServer& s) {
         s.Authentication().Enabled = true;
         s.Authentication().AuthUsers.Add("u=p");
       },
       [](int p) {
         return RunPeer({"/usr/bin/python3", "-c", kUpgrade,
                     "ws://127.0.0.1:" + std::to_string(p) + "/jxo/auth/url/u/wrong"});
       },
       "404", "refused 404"},
      {"upgrade, login accepted",
       [](TestServer& s) {
         s.Authentication().Enabled = true;
         s.Authentication().AuthUsers.Add("u=p");
       },
       [](int p) {
         return RunPeer({"/usr/bin/python3", "-c", kUpgrade, "ws://127.0.0.1:" + std::to_string(p) + "/jxo/auth/url/u/p"});
       },
       "101", "got hi echo"},
      {"session request",
       [](TestServer& s) {
         s.Authentication().Enabled = true;
         s.Authentication().AuthUsers.Add("u=p");
       },
       [](int p) { return Curl(p, "/jxo/req/auth/session/u/p"); }, "200", "Content-Type: text/plain"},
      {"XHR post", nullptr, [](int p) { return Curl(p, "/jxo/xhr/no-such-guid", {"-d", "body"}); }, "200",
       "HTTP/1.1 200 OK"},
      {"protocol post", nullptr, [](int p) { return Curl(p, "/jxo/protocol/echo/a/b", {"-d", "hello"}); }, "200",
       "path=a/b body=hello"},
      {"Flash policy on", [](TestServer& s) { s.FallBack().Flash.Enabled = true; },
       [](int p) { return Raw(p, std::string("<policy-file-request/>\0", 23), "</cross-domain-policy>"); }, "200",
       "<allow-access-from domain=\"*\" to-ports=\"*\" />"},
      {"Flash policy off", nullptr,
       [](int p) { return Raw(p, std::string("<policy-file-request/>\0", 23), "\r\n\r\n"); }, "404", "404 Not Found"},
      {"event stream on", [](TestServer& s) { s.FallBack().ServerSentEvents.Enabled = true; },
       [](int p) { return Curl(p, "/events", {"-N", "-H", "Accept: text/event-stream"}); }, "200", "retry: 3000"},
      {"event stream off", nullptr,
       [](int p) { return Curl(p, "/events", {"-H", "Accept: text/event-stream"}); }, "404", "404 Not Found"},
      {"built-in file", nullptr, [](int p) { return Curl(p, "/js/jxoWebSockets.js"); }, "200",
       "Content-Type: text/javascript"},
      {"other HTTP request", nullptr, [](int p) { return Curl(p, "/nothing.txt"); }, "404", "404 Not Found"},
      {"raw, accepted",
       [](TestServer& s) {
         s.OnUnknownProtocol = [](TjxoWSConnection*, bool& accept) { accept = true; };
         // Raw bytes arrive as binary messages.
         s.OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& m) { c->WriteData("raw:" + m.ToBytes()); };
       },
       [](int p) { return Raw(p, "hello", "raw:hello"); }, "101", "raw:hello"},
      {"raw, refused", nullptr, [](int p) { return Raw(p, "hello", "\r\n\r\n"); }, "404", "404 Not Found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PostEcho echo;
    echo.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    TestServer server;
    server.RegisterProtocol(&echo);
    if (row.setup) row.setup(server);
    server.SetActive(true);
    const std::string seen = row.peer(server.GetPort());
    EXPECT_NE(seen.find(row.seen), std::string::npos) << seen;
    ASSERT_TRUE(server.statuses.WaitCount(1, kWait));
    EXPECT_EQ(server.statuses.Lines().front(), row.status) << seen;
    server.SetActive(false);
  }
}

TEST(ServerBase, StartStopAndRestartOnTheirOwnThreads) {
  TestServer server;
  const int wait = 5000 * jxo::test::kSlowFactor;
  server.ReStart();  // an inactive server is started
  // The base's part (the monitor's secret) follows the descendant's switch.
  ASSERT_TRUE(
      jxo::test::WaitUntil([&] { return server.GetActive() && !server.WatchDogMonitorSecret().empty(); }, wait));
  server.Stop();
  ASSERT_TRUE(
      jxo::test::WaitUntil([&] { return !server.GetActive() && server.WatchDogMonitorSecret().empty(); }, wait));
  server.Start();  // left running: the destructor waits for it and stops
}

TEST(ServerBase, PingLeavesConnectionsInTheirHandshakeAlone) {
  TestServer server;
  server.RegisterProtocol("echo");
  server.SetActive(true);
  const int wait = 5000 * jxo::test::kSlowFactor;
  srvtest::RawClient c(server.GetPort());
  const std::string upgrade = srvtest::Upgrade();
  c.Send(upgrade.substr(0, 20));  // half a head: not dispatched yet
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return server.GetCount() == 1; }, wait));
  server.Ping("early");
  // It survived the ping: the rest of its head is answered, and the next ping reaches it.
  c.Send(upgrade.substr(20));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", wait)) << c.Data();
  EXPECT_EQ(c.Data().rfind("HTTP/1.1 101 Switching Protocols", 0), 0u) << c.Data();
  server.Ping("late");
  EXPECT_TRUE(c.ReadUntil(std::string("\x89\x04late", 6), wait));
  EXPECT_EQ(c.Data().find("early"), std::string::npos);
}

// An assigned OAuth2 service decides alone: right URL credentials do not
// pass a refused token, and no credentials are needed past an accepted one.
TEST(ServerBase, AnAssignedTokenServiceDecidesAlone) {
  static std::atomic<bool> verdict{false};
  jxoSetOAuth2Validator([](TjxoHTTPComponentServer_OAuth2*, TjxoWSConnection*, const jxo::plat::StringList&) {
    return verdict.load();
  });
  struct Restore {
    ~Restore() { jxoSetOAuth2Validator(nullptr); }
  } restore;
  const int wait = 5000 * jxo::test::kSlowFactor;
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    verdict = accept;
    TestServer server;
    server.RegisterProtocol("echo");
    server.Authentication().Enabled = true;
    server.Authentication().AuthUsers.Add("u=p");
    alignas(8) static char service[8];  // only its address is handed on
    server.Authentication().OAuth.OAuth2 = reinterpret_cast<TjxoHTTPComponentServer_OAuth2*>(service);
    server.SetActive(true);
    srvtest::RawClient c(server.GetPort());
    c.Send(srvtest::Upgrade(accept ? "/chat" : "/jxo/auth/url/u/p"));
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n", wait)) << c.Data();
    EXPECT_EQ(c.Data().rfind(accept ? "HTTP/1.1 101" : "HTTP/1.1 404", 0), 0u) << c.Data();
  }
}

TEST(ServerBase, BindingURLs) {
  struct Row {
    const char* host;
    int port;
    const char* parameters;
    bool ssl;
    const char* url;
  } rows[] = {
      {"h", 80, "", false, "http://h:80/"},
      {"h", 443, "", true, "https://h:443/"},
      {"h", 8080, "params", false, "http://h:8080/params/"},
      {"h", 8080, "/a/b", true, "https://h:8080/a/b/"},
      {"h", 8080, "/a/", false, "http://h:8080/a/"},
  };
  TjxoWSBindings bindings;
  for (const Row& r : rows) {
    TjxoWSBinding& b = bindings.Add();
    b.Host = r.host, b.Port = r.port, b.Parameters = r.parameters, b.SSL = r.ssl;
  }
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(bindings.GetURL(int(i)), rows[i].url) << i;
  EXPECT_EQ(bindings.GetURL(int(std::size(rows))), "");
  EXPECT_EQ(bindings.GetURL(-1), "");
}

}  // namespace
