// The UDP server and the UDP client's DTLS path against peers that are not
// ours, on loopback: openssl s_client (DTLS 1.2, checking our certificate)
// against the server, our client against openssl s_server, and plain
// datagrams from python on two bindings, one added while the server runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtls_udp_peer.h"
#include "jxoUDP_Client.h"
#include "jxoUDP_Server.h"
#include "test_certs.h"
#include "test_process.h"

using jxo::test::ChildProcess;
using jxo::test::Inbox;
using jxo::test::ToText;

namespace {

// Sends one datagram to each port given and prints each answer with the port
// it came from.
constexpr const char* kPythonPeer = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
for port in sys.argv[1:]:
    s.sendto(('from python to ' + port).encode(), ('127.0.0.1', int(port)))
    data, peer = s.recvfrom(65535)
    print('answer %s from %d' % (data.decode(), peer[1]), flush=True)
)";

// A server on 127.0.0.1 at a port the system picks; events on its threads.
struct Server : TjxoUDPServer_Base {
  // The handlers fill both inboxes on the server's threads while the test thread waits on them, so
  // a test reads them through WaitCount and Items.
  Inbox reads, errors;
  Server() {
    Host = "127.0.0.1";
    Port = 0;
    OnUDPException = [this](void*, TjxoUDPSocket*, const std::exception& e) { errors.Add(e.what()); };
  }
  // Derived members are destroyed before the base destructor runs. Stopping the server here means
  // no handler can still use the inboxes or the captured this once they are gone.
  ~Server() override { ShutdownServer(); }
  // With Port 0 the number is known once the binding is open, so both tests call this after
  // SetActive(true). An index without a binding throws from at().
  uint16_t PortOf(size_t i) { return Bindings().at(i)->BoundPort(); }
};

}  // namespace

TEST(UDPServerInterop, PythonDatagramsReachTwoBindingsOneAddedWhileRunning) {
  Server server;
  // The answer goes out through the socket handed to the event. The python peer prints the source
  // port of each answer, so a reply sent from the wrong binding would show up as a mismatch.
  server.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) {
    server.reads.Add(ToText(b));
    s->WriteData("seen: " + ToText(b));
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const std::string first = std::to_string(server.PortOf(0));
  {
    ChildProcess py;
    py.Start({"/usr/bin/python3", "-c", kPythonPeer, first});
    // The text is built in three layers. For port 5000 python sends "from python to 5000", the
    // server puts "seen: " in front, and python prints "answer seen: from python to 5000 from
    // 5000".
    EXPECT_TRUE(py.WaitForOutput("answer seen: from python to " + first + " from " + first, 10000)) << py.Output();
  }
  const std::string second = std::to_string(server.AddBinding("127.0.0.1", 0)->BoundPort());
  ChildProcess py;
  // This peer sends to the old binding first and waits for its answer before it tries the new one,
  // which shows that adding a binding left the first one working.
  py.Start({"/usr/bin/python3", "-c", kPythonPeer, first, second});
  EXPECT_TRUE(py.WaitForOutput("answer seen: from python to " + second + " from " + second, 10000)) << py.Output();
  // A missing answer makes recvfrom time out and raise, which ends python with a non-zero code.
  EXPECT_EQ(py.Wait(10000), 0) << py.Output();
  // One datagram from the first peer and two from the second make three. As each send waits for
  // the previous answer, the order is fixed and index 2 is the datagram to the added port. The
  // ASSERT also guards that index.
  ASSERT_TRUE(server.reads.WaitCount(3));
  EXPECT_EQ(server.reads.Items()[2], "from python to " + second);
  EXPECT_TRUE(server.errors.Items().empty());
}

TEST(UDPServerInterop, SClientTalksToTheServerInDTLSMode) {
  auto& certs = jxo::test::GetTestCerts();
  Server server;
  server.DTLS = true;
  server.DTLSOptions().CertFile = certs.serverCert;
  server.DTLSOptions().KeyFile = certs.serverKey;
  server.OnUDPRead = [&](void*, TjxoUDPSocket* s, const TBytes& b) {
    server.reads.Add(ToText(b));
    s->WriteData("echo: " + ToText(b));
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  ChildProcess client;
  // -verify_return_error turns a certificate problem into a failed handshake, and -ign_eof keeps
  // s_client running when its input ends and stops it from reading lines such as "Q" as commands.
  client.Start({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(server.PortOf(0)),
                "-CAfile", certs.caCert, "-verify_ip", "127.0.0.1", "-verify_return_error", "-ign_eof"});
  // s_client prints this line after the handshake, so waiting for it keeps the text below from
  // being written too early.
  ASSERT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)", 10000)) << client.Output();
  client.WriteStdin("hello from s_client\n");
  ASSERT_TRUE(server.reads.WaitCount(1, 10000)) << client.Output();
  EXPECT_EQ(server.reads.Items()[0], "hello from s_client\n");
  EXPECT_TRUE(client.WaitForOutput("echo: hello from s_client", 10000)) << client.Output();
  EXPECT_TRUE(server.errors.Items().empty());
  client.Stop();
}

TEST(UDPServerInterop, OurClientWithDTLSTalksToSServer) {
  for (bool cookies : {false, true}) {
    SCOPED_TRACE(cookies ? "with a cookie round" : "without cookies");
    ChildProcess server;
    const uint16_t port = jxo::test::StartDtlsSServer(server, cookies);
    ASSERT_NE(port, 0) << "s_server did not start";

    // Declared before the client so that they outlive it, because its handlers hold references to
    // them.
    Inbox got, errors;
    TjxoUDPCLient_Base client;
    client.SetNotifyEvents(neNoSync);
    client.OnUDPRead = [&](void*, TjxoUDPSocket*, const TBytes& b) { got.Add(ToText(b)); };
    client.OnUDPException = [&](void*, TjxoUDPSocket*, const std::exception& e) { errors.Add(e.what()); };
    jxo::test::UseVerifyingDTLS(client, 10000);
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    // There is no separate connect call, so handlers, DTLS settings, host and port all have to be
    // in place before this first write.
    client.WriteData(std::string("hello from our client\n"));
    ASSERT_TRUE(server.WaitForOutput("hello from our client", 10000)) << server.Output();
    server.WriteStdin("hello from s_server\n");
    ASSERT_TRUE(got.WaitCount(1, 10000)) << server.Output();
    EXPECT_EQ(got.Items()[0], "hello from s_server\n");
    EXPECT_TRUE(errors.Items().empty());
    server.Stop();
  }
}
