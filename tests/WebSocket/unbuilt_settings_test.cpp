// Settings whose feature is not built yet: an endpoint on which one is set
// refuses to start and names it, rather than running without it. A feature
// that lands takes its row out of these tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jxoWebSocket_HTTPServer.h"
#include "server_test_util.h"
#include "test_log.h"

namespace {

// A setting by name, and how a test sets it on an endpoint.
template <class Endpoint>
struct Row {
  const char* setting;
  std::function<void(Endpoint&)> set;
};

// The endpoint refuses to start, naming exactly those settings.
void ExpectRefused(TjxoWSServer& aServer, const std::vector<std::string>& aSettings) {
  try {
    srvtest::Listen(aServer);
    ADD_FAILURE() << "started with " << aSettings.front();
  } catch (const TjxoWSUnbuiltSettings& e) {
    EXPECT_EQ(e.Settings, aSettings);
    for (const auto& name : aSettings) EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
  EXPECT_FALSE(aServer.Active()) << aSettings.front();
}

const Row<TjxoWSServer> kServerRows[] = {
    {"IOHandlerOptions.IOCP.IOCPThreads (use WorkOpThreads)",
     [](TjxoWSServer& s) {
       s.IOHandlerOptions().IOHandlerType = iohIOCP;
       s.IOHandlerOptions().IOCP.IOCPThreads = 4;
     }},
    {"HTTP2Options.Settings.EnableConnectProtocol (no WebSocket over HTTP/2 on the server)",
     [](TjxoWSServer& s) { s.HTTP2Options().Settings.EnableConnectProtocol = true; }},
};

TEST(UnbuiltSettings, TheServerRefusesToStartAndNamesThem) {
  for (const auto& row : kServerRows) {
    TjxoWSServer server;
    row.set(server);
    ExpectRefused(server, {row.setting});
  }
  // Every one set is named; a start on the server's own thread reports it as its failures go.
  jxo::test::EventLog log;
  TjxoWSServer server;
  server.SetNotifyEvents(neNoSync);
  server.OnException = [&](TjxoWSConnection*, const std::exception& e) { log.Add(e.what()); };
  for (const auto& row : kServerRows) row.set(server);
  server.Start();
  ASSERT_TRUE(log.WaitFor("Not available in this build")) << log.All();
  for (const auto& row : kServerRows) EXPECT_NE(log.All().find(row.setting), std::string::npos) << log.All();
  EXPECT_FALSE(server.Active());
  // Mere pool settings that the Part applies only with the pool on are no reason to refuse.
  TjxoWSServer plain;
  plain.ThreadPoolOptions().MaxThreads = 8;
  srvtest::Listen(plain);
  EXPECT_TRUE(plain.Active());
}

TEST(UnbuiltSettings, TheHTTPServerRefusesWhatItCannotHonour) {
  const char kReadStartSSL[] = "ReadStartSSL (TLS is handshaken on accept, within the handshake time-out)";
  const char kKeepAlive[] = "KeepAlive (one HTTP/1 request per connection)";
  const Row<TjxoWSHTTPServer> rows[] = {
      {kReadStartSSL, [](TjxoWSHTTPServer& s) { s.ReadStartSSL = 3; }},
      {kKeepAlive, [](TjxoWSHTTPServer& s) { s.KeepAlive = true; }},
  };
  TjxoWSHTTPServer server;
  for (const auto& row : rows) {
    row.set(server);
    ExpectRefused(server, {row.setting});
    server.ReadStartSSL = TjxoWSHTTPServer::kReadStartSSL;
    server.KeepAlive = false;
  }
  // Both set: both named.
  for (const auto& row : rows) row.set(server);
  ExpectRefused(server, {kReadStartSSL, kKeepAlive});
  server.ReadStartSSL = TjxoWSHTTPServer::kReadStartSSL;
  server.KeepAlive = false;
  srvtest::Listen(server);
  EXPECT_TRUE(server.Active());
  server.ShutdownLive();
}

}  // namespace
