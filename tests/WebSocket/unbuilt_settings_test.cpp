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

const Row<TjxoWSServer> kServerRows[] = {
    {"IOHandlerOptions.IOCP.IOCPThreads (use WorkOpThreads)",
     [](TjxoWSServer& s) {
       s.IOHandlerOptions().IOHandlerType = iohIOCP;
       s.IOHandlerOptions().IOCP.IOCPThreads = 4;
     }},
};

TEST(UnbuiltSettings, TheServerRefusesToStartAndNamesThem) {
  for (const auto& row : kServerRows) {
    TjxoWSServer server;
    row.set(server);
    try {
      srvtest::Listen(server);
      ADD_FAILURE() << "started with " << row.setting;
    } catch (const TjxoWSUnbuiltSettings& e) {
      EXPECT_EQ(e.Settings, std::vector<std::string>{row.setting});
      EXPECT_NE(std::string(e.what()).find(row.setting), std::string::npos) << e.what();
    }
    EXPECT_FALSE(server.Active()) << row.setting;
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

TEST(UnbuiltSettings, TheHTTPServerRefusesReadStartSSLOtherThanItsDefault) {
  const char kSetting[] = "ReadStartSSL (TLS is handshaken on accept, within the handshake time-out)";
  TjxoWSHTTPServer server;
  server.ReadStartSSL = 3;
  try {
    srvtest::Listen(server);
    ADD_FAILURE() << "started with ReadStartSSL 3";
  } catch (const TjxoWSUnbuiltSettings& e) {
    EXPECT_EQ(e.Settings, std::vector<std::string>{kSetting});
  }
  EXPECT_FALSE(server.Active());
  server.ReadStartSSL = TjxoWSHTTPServer::kReadStartSSL;
  srvtest::Listen(server);
  EXPECT_TRUE(server.Active());
  server.ShutdownLive();
}

}  // namespace
