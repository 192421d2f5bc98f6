// Our DTLS component against the openssl command-line peers over loopback
// UDP: our client with s_server (with and without its cookie round, and
// sending its first flight again when it was lost), our
// server with s_client, each side verifying the other's certificate and
// refusing one that the test CA did not issue.
#include <gtest/gtest.h>

#include <string>

#include "dtls_udp_peer.h"
#include "test_certs.h"
#include "test_process.h"

using jxo::test::ChildProcess;
using jxo::test::DtlsUdpPeer;
using jxo::test::ToBytes;
using jxo::test::VerifyingOptions;

TEST(DtlsInterop, OurClientExchangesTextWithSServer) {
  struct Case {
    const char* what;
    bool cookies;
    int lost;  // of our first datagrams
  };
  for (const Case& c : {Case{"without cookies", false, 0}, Case{"with a cookie round", true, 0},
                        Case{"first flight lost and sent again", true, 1}}) {
    SCOPED_TRACE(c.what);
    ChildProcess server;
    const uint16_t port = jxo::test::StartDtlsSServer(server, c.cookies);
    ASSERT_NE(port, 0) << "s_server did not start";

    DtlsUdpPeer client(VerifyingOptions(dtlsmClient));
    client.toDrop = c.lost;
    client.dtls.Write("127.0.0.1", port, ToBytes("hello from our client\n"));
    ASSERT_TRUE(server.WaitForOutput("hello from our client", 10000)) << server.Output();
    server.WriteStdin("hello from s_server\n");
    ASSERT_TRUE(client.read.WaitCount(1, 10000)) << server.Output();
    EXPECT_EQ(client.read.Items()[0], "hello from s_server\n");
    EXPECT_TRUE(client.errors.Items().empty());
    server.Stop();
  }
}

TEST(DtlsInterop, OurServerExchangesTextWithSClient) {
  auto& certs = jxo::test::GetTestCerts();
  DtlsUdpPeer server(VerifyingOptions(dtlsmServer));
  // Echo on the receiving thread: the session is up by the time data arrives.
  server.dtls.OnRead = [&](TjxoDTLS_Component* c, const std::string& addr, uint16_t port, const TBytes& d) {
    server.read.Add(jxo::test::ToText(d));
    c->Write(addr, port, ToBytes("echo: " + jxo::test::ToText(d)));
  };
  ChildProcess client;
  client.Start({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(server.Port()), "-cert",
                certs.serverCert, "-key", certs.serverKey, "-CAfile", certs.caCert, "-verify_ip", "127.0.0.1",
                "-verify_return_error", "-ign_eof"});
  ASSERT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)", 10000)) << client.Output();
  ASSERT_TRUE(server.connects.WaitCount(1));
  client.WriteStdin("hello from s_client\n");
  ASSERT_TRUE(server.read.WaitCount(1, 10000)) << client.Output();
  EXPECT_EQ(server.read.Items()[0], "hello from s_client\n");
  EXPECT_TRUE(client.WaitForOutput("echo: hello from s_client", 10000)) << client.Output();
  EXPECT_TRUE(server.errors.Items().empty());
  client.Stop();
}

// A peer whose certificate the test CA did not issue gets no session: the
// handshake fails on our side, is reported, and no text passes.
TEST(DtlsInterop, CertificatesNotFromOurCAAreRefusedBothWays) {
  auto& certs = jxo::test::GetTestCerts();
  {
    SCOPED_TRACE("our client, s_server with a self-signed certificate");
    ChildProcess server;
    const uint16_t port = jxo::test::StartDtlsSServer(server, false, certs.selfSignedCert, certs.selfSignedKey);
    ASSERT_NE(port, 0) << "s_server did not start";
    DtlsUdpPeer client(VerifyingOptions(dtlsmClient));
    // The write waits for the handshake and raises its failure.
    std::string error;
    try {
      client.dtls.Write("127.0.0.1", port, ToBytes("must not arrive\n"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_EQ(client.connects.Items().size(), 0u);
    // s_server ends the failed handshake: nothing more comes in after it.
    EXPECT_TRUE(server.WaitForOutput("ERROR", 10000)) << server.Output();
    EXPECT_EQ(server.Output().find("must not arrive"), std::string::npos) << server.Output();
    server.Stop();
  }
  {
    SCOPED_TRACE("our server, s_client with a self-signed certificate");
    DtlsUdpPeer server(VerifyingOptions(dtlsmServer));
    ChildProcess client;
    client.Start({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(server.Port()), "-cert",
                  certs.selfSignedCert, "-key", certs.selfSignedKey, "-CAfile", certs.caCert, "-ign_eof"});
    ASSERT_TRUE(server.errors.WaitCount(1, 10000)) << client.Output();
    EXPECT_TRUE(client.WaitForOutput("alert", 10000)) << client.Output();
    client.WriteStdin("must not arrive\n");
    EXPECT_EQ(server.connects.Items().size(), 0u);
    EXPECT_EQ(server.read.Items().size(), 0u);
    client.Stop();
  }
}
