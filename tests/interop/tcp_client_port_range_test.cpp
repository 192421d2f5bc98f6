// The raw TCP client's local port range, as the system's socket table (ss)
// shows it, and the error when no port in the range is free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "jxoTCP_Client.h"
#include "test_certs.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// Checks the client's local port range from both sides: a connection made from inside it, and the
// failure when its only port is taken. Listener holds a loopback port for the length of a test,
// and Prepare points the client at one and logs exceptions, so the error text can be compared.
struct Listener {
  // Must stay before fd: members initialise in declaration order, and fd's initialiser fills this
  // in.
  uint16_t port = 0;
  int fd = jxo::test::ListenLoopback(false, 4, port);
  ~Listener() { ::close(fd); }
};

void Prepare(TjxoTCPCLient_Base& c, jxo::test::EventLog& log, uint16_t aPort, uint16_t aMin, uint16_t aMax) {
  c.SetNotifyEvents(neNoSync);
  c.Host = "127.0.0.1";
  c.Port = aPort;
  c.BoundPortMin = aMin;
  c.BoundPortMax = aMax;
  c.OnException = [&log](TjxoTCPConnection*, const std::exception& e) { log.Add(std::string("error ") + e.what()); };
}

}  // namespace

TEST(TCPClientPortRange, ConnectsFromAPortInsideItsRange) {
  Listener server;
  const uint16_t lo = jxo::test::FreeTcpPort();
  const uint16_t hi = uint16_t(lo + 9);
  jxo::test::EventLog log;
  TjxoTCPCLient_Base c;
  Prepare(c, log, server.port, lo, hi);
  ASSERT_TRUE(c.Connect(5000)) << log.Find("error");
  const int local = c.Connection()->GetLocalPort();
  EXPECT_GE(local, lo);
  EXPECT_LE(local, hi);
  std::string table;
  // Filtering on the destination port leaves out the server's end of the same connection, where
  // that port is the source.
  ASSERT_EQ(jxo::test::RunProgram({"ss", "-Htn", "state", "established", "dport", "=", ":" + std::to_string(server.port)},
                                  &table),
            0);
  // The trailing space ends the number, so that 4100 does not match 41001.
  EXPECT_NE(table.find("127.0.0.1:" + std::to_string(local) + " "), std::string::npos) << table;
}

TEST(TCPClientPortRange, NoFreePortInTheRangeIsAClearError) {
  Listener server, taken;
  jxo::test::EventLog log;
  TjxoTCPCLient_Base c;
  Prepare(c, log, server.port, taken.port, taken.port);
  EXPECT_FALSE(c.Connect(5000));
  EXPECT_EQ(log.Find("error"), "error No free local port in the range " + std::to_string(taken.port) + "-" +
                                   std::to_string(taken.port));
}
