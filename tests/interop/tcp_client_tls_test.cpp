// The raw TCP client over TLS against openssl s_server on loopback, straight
// and through tinyproxy (CONNECT) and danted (SOCKS 4, SOCKS 5 with a user).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoTCP_Client.h"
#include "test_certs.h"
#include "test_log.h"
#include "test_process.h"
#include "test_proxyset.h"

namespace {

using jxo::test::EventLog;

uint16_t StartReverseServer(jxo::test::ChildProcess& p, const std::string& cert, const std::string& key) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = jxo::test::FreeTcpPort();
    // -rev answers each line reversed.
    p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
             "-rev", "-naccept", "1"});
    if (p.WaitForOutput("ACCEPT", 10000)) return port;
    p.Stop();
  }
  ADD_FAILURE() << "s_server did not start";
  return 0;
}

void Prepare(TjxoTCPCLient_Base& c, EventLog& log, uint16_t port) {
  c.SetNotifyEvents(neNoSync);
  c.Host = "localhost";
  c.Port = port;
  c.TLS = true;
  c.TLSOptions.RootCertFile = jxo::test::GetTestCerts().caCert;
  c.OnConnect = [&log](TjxoTCPConnection* conn) {
    conn->SetTCPEndOfFrame({'\n'});
    conn->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    log.Add("connect");
  };
  c.OnBinary = [&log](TjxoTCPConnection*, jxo::plat::MemoryStream& d) {
    log.Add("bin " + std::string(d.Bytes().begin(), d.Bytes().end()));
  };
  c.OnException = [&log](TjxoTCPConnection*, const std::exception& e) { log.Add(std::string("error ") + e.what()); };
}

TEST(TCPClientTls, VerifiedServerEchoesLinesBack) {
  const auto& certs = jxo::test::GetTestCerts();
  jxo::test::ChildProcess server;
  const uint16_t port = StartReverseServer(server, certs.serverCert, certs.serverKey);
  ASSERT_NE(port, 0);
  EventLog log;
  TjxoTCPCLient_Base c;
  Prepare(c, log, port);
  ASSERT_TRUE(c.Connect(10000));
  c.WriteData(std::string("hello\n"));
  ASSERT_TRUE(log.WaitFor("bin ")) << server.Output();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"connect", "bin olleh\n"}));
}

TEST(TCPClientTls, ThroughEachProxyKind) {
  const auto& certs = jxo::test::GetTestCerts();
  jxo::test::ProxySet proxies;
  ASSERT_TRUE(proxies.Failed().empty()) << proxies.Failed();
  if (!proxies.Unavailable().empty()) GTEST_SKIP() << proxies.Unavailable();
  for (const auto& row : proxies.Rows()) {
    SCOPED_TRACE(row.name);
    jxo::test::ChildProcess server;
    const uint16_t port = StartReverseServer(server, certs.serverCert, certs.serverKey);
    ASSERT_NE(port, 0);
    if (!row.user.empty()) {
      // The way really leads through the proxy: it refuses another password
      // while the server still waits for its one client.
      EventLog refused;
      TjxoTCPCLient_Base wrong;
      Prepare(wrong, refused, port);
      jxo::test::ProxySet::Apply(row, wrong.Proxy);
      wrong.Proxy.Password = "not the password";
      EXPECT_FALSE(wrong.Connect(10000));
      EXPECT_EQ(refused.Count("connect"), 0u) << refused.All();
    }
    EventLog log;
    TjxoTCPCLient_Base c;
    Prepare(c, log, port);  // "localhost" travels to the proxy and is checked against the certificate
    jxo::test::ProxySet::Apply(row, c.Proxy);
    ASSERT_TRUE(c.Connect(10000)) << log.All();
    c.WriteData(std::string("through\n"));
    ASSERT_TRUE(log.WaitFor("bin ")) << log.All() << server.Output();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"connect", "bin hguorht\n"}));
  }
}

// Verification is on by default: a certificate the test CA did not issue,
// and one it issued for another host name, both end the connection.
TEST(TCPClientTls, UntrustedOrWrongHostServerIsRefusedByDefault) {
  const auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* what;
    std::string cert, key;
  };
  for (const Case& k : {Case{"self-signed", certs.selfSignedCert, certs.selfSignedKey},
                        Case{"another host name", certs.wrongHostCert, certs.wrongHostKey}}) {
    SCOPED_TRACE(k.what);
    jxo::test::ChildProcess server;
    const uint16_t port = StartReverseServer(server, k.cert, k.key);
    ASSERT_NE(port, 0);
    EventLog log;
    TjxoTCPCLient_Base c;
    Prepare(c, log, port);
    EXPECT_FALSE(c.Connect(10000));
    EXPECT_FALSE(c.Active());
    ASSERT_TRUE(log.WaitFor("error "));
    EXPECT_EQ(log.Count("connect"), 0u) << log.All();
  }
}

}  // namespace
