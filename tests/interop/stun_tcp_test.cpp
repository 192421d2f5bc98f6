// The STUN and TURN clients over TCP (stunTCP) against a loopback coturn that
// each test starts on a free port and stops again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_Ticks.h"
#include "test_log.h"
#include "test_process.h"

namespace {

using jxo::test::EventLog;

// A test calls Start first and Configure after it, because Configure takes the port that Start
// settled on. TearDown also runs when an assertion has ended the test early, so the server does
// not outlive it.
class CoturnTcp : public ::testing::Test {
 protected:
  void Start(bool secureStun) {
    // The process ID keeps test processes running side by side apart, the tick count the tests
    // within one process.
    dir_ = std::filesystem::temp_directory_path() / ("jxo_stun_tcp_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(jxo::plat::TickCount64()));
    std::filesystem::create_directories(dir_);
    // A port found free may be taken as another connection's local port before the server binds it:
    // then it never listens, and another port is tried.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      // The server of the failed attempt may still be running without its listener, so it is
      // stopped before the next one starts.
      if (attempt > 0) server_.Stop();
      port_ = jxo::test::FreeTcpPort();
      const uint16_t relay = jxo::test::FreeTcpPort();
      // Keeps the top of the 21-port relay range within 65535: a free port of 65530 would end at
      // 65550, so 50000 is used, while 65000 itself still ends at 65020.
      const uint16_t relayLow = relay > 65000 ? 50000 : relay;
      std::vector<std::string> args{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                    "--listening-port=" + std::to_string(port_),
                                    "--min-port=" + std::to_string(relayLow),
                                    "--max-port=" + std::to_string(relayLow + 20), "--lt-cred-mech", "--user=u:p",
                                    "--realm=jxo.test", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
                                    "--simple-log", "--no-stdout-log", "--log-file=" + (dir_ / "turn.log").string(),
                                    "--pidfile=" + (dir_ / "turn.pid").string(),
                                    "--userdb=" + (dir_ / "turndb").string()};
      // Makes coturn ask for credentials on Binding requests too; by default it answers those
      // without any.
      if (secureStun) args.push_back("--secure-stun");
      server_.Start(args);
      // Up once its TCP listener takes a connection.
      const uint64_t end = jxo::plat::TickCount64() + 10000;
      while (!up && jxo::plat::TickCount64() < end) {
        jxo::plat::TcpClient probe;
        probe.Host = "127.0.0.1";
        probe.Port = port_;
        probe.ConnectTimeoutMs = 500;
        try {
          probe.Connect();
          // Set only after Connect has returned, so a refused connection leaves it false and the
          // loop goes on until this attempt's 10 seconds are over.
          up = true;
          probe.Disconnect(false);
        } catch (const std::exception&) {
          jxo::plat::SleepMs(20);
        }
      }
    }
    ASSERT_TRUE(up) << "coturn did not listen on TCP 127.0.0.1:" << port_;
  }
  // The server goes first, since its log, pid file and database lie in the directory. The
  // error_code overload keeps a failed removal from throwing, and dir_ is empty if Start never
  // ran.
  void TearDown() override {
    server_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // The handlers hold the log by reference, so each test declares its EventLog before the client
  // and it is destroyed after it. The TURN client is configured here too, through its base class.
  void Configure(TjxoSTUNClient_Base& c, EventLog& log) {
    c.SetTransport(stunTCP);
    c.SetHost("127.0.0.1");
    c.SetPort(port_);
    // A message with credentials is logged as "send auth", others as "send", which lets a test
    // tell a first request from its authenticated repeat.
    c.OnSTUNBeforeSend = [&log](void*, TjxoSTUN_Message* m) {
      log.Add(std::string("send") + (m->FCredentials ? " auth" : ""));
    };
    c.OnSTUNResponseSuccess = [&log](void*, TjxoUDPSocket* s, TjxoSTUN_Message*, TjxoSTUN_ResponseBinding* b) {
      // A null socket is logged as udp, so a line ending in tcp shows that a socket was given and
      // that it was a TCP one.
      log.Add("binding " + b->FRemoteIP + ":" + std::to_string(b->FRemotePort) +
              (s && s->Transport() == trpTCP ? " tcp" : " udp"));
    };
    c.OnSTUNResponseError = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseError* e) {
      log.Add("error " + std::to_string(e->FCode));
    };
    c.OnSTUNException = [&log](void*, const std::exception& e) { log.Add(std::string("exception ") + e.what()); };
    c.OnRetransmissionTimeout = [&log](void*, const TBytes&, const std::string&, uint16_t) { log.Add("timeout"); };
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  jxo::test::ChildProcess server_;
};

TEST_F(CoturnTcp, BindingsOverOneConnectionGiveOurTcpAddress) {
  Start(false);
  EventLog log;
  TjxoSTUNClient_Base c;
  Configure(c, log);
  c.STUNOptions().Fingerprint = true;
  // Sent back to back: the answers may share one read and are cut apart.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.SendRequest());
  ASSERT_TRUE(log.WaitFor("binding ", 3)) << log.All();
  auto conn = c.TCPClient().Connection();
  ASSERT_NE(conn, nullptr);
  // Nothing translates addresses on loopback, so the address the server reports must be the
  // connection's own local port. Three equal lines also show that all three requests used this one
  // connection.
  const std::string expected = "binding 127.0.0.1:" + std::to_string(conn->LocalPort()) + " tcp";
  EXPECT_EQ(log.Count(expected), 3u) << expected;
  EXPECT_EQ(log.Count("exception"), 0u);
  EXPECT_EQ(log.Count("timeout"), 0u);
  // Each answer has to take its request off the list; one left behind would still be waiting for a
  // reply.
  EXPECT_EQ(c.Requests().Count(), 0u);
}

// The first request goes out without credentials, the server refuses it with a challenge, and the
// client repeats it signed, all within one SendRequest call by the test.
TEST_F(CoturnTcp, ChallengedBindingIsAnsweredWithCredentials) {
  Start(true);
  EventLog log;
  TjxoSTUNClient_Base c;
  Configure(c, log);
  c.STUNOptions().Authentication.Credentials = stauLongTermCredential;
  c.STUNOptions().Authentication.Username = "u";
  c.STUNOptions().Authentication.Password = "p";
  ASSERT_TRUE(c.SendRequest());
  ASSERT_TRUE(log.WaitFor("binding ")) << log.All();
  // The test never sets a realm, so this value was learned from the server's challenge.
  EXPECT_EQ(c.Realm(), "jxo.test");
  EXPECT_EQ(log.Lines().front(), "send");
  EXPECT_EQ(log.Count("send auth"), 1u);
  // The challenge is part of the exchange and must not reach the error handler.
  EXPECT_EQ(log.Count("error"), 0u);
}

TEST_F(CoturnTcp, TurnAllocateOverTcp) {
  // No --secure-stun needed: with --lt-cred-mech coturn asks for credentials on an allocation
  // anyway.
  Start(false);
  EventLog log;
  TjxoTURNClient_Base c;
  Configure(c, log);
  c.TURNOptions().Authentication.Credentials = stauLongTermCredential;
  c.TURNOptions().Authentication.Username = "u";
  c.TURNOptions().Authentication.Password = "p";
  // Keeps the client from sending refreshes of its own while the log is being checked.
  c.TURNOptions().AutoRefresh.Enabled = false;
  c.OnTURNAllocate = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation* a) {
    log.Add("allocated " + a->FRelayedIP);
  };
  c.Allocate();
  ASSERT_TRUE(log.WaitFor("allocated ")) << log.All();
  // The relayed address is the one given to coturn as --relay-ip.
  EXPECT_EQ(log.Count("allocated 127.0.0.1"), 1u);
  EXPECT_EQ(log.Count("exception"), 0u);
}

TEST_F(CoturnTcp, ServerGoneIsReportedNotRaised) {
  Start(false);
  // Starting and then stopping the server leaves port_ set to a port where nothing listens any
  // more, so the connection attempt fails.
  server_.Stop();
  EventLog log;
  TjxoSTUNClient_Base c;
  Configure(c, log);
  // The failure comes back as false and through OnSTUNException; an exception leaving SendRequest
  // would fail the test.
  EXPECT_FALSE(c.SendRequest());
  EXPECT_EQ(c.Requests().Count(), 0u);  // nothing left waiting for an answer
  EXPECT_GE(log.Count("exception"), 1u) << log.All();
}

}  // namespace
