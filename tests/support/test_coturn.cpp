/*
 * Runs a TURN server on loopback ports chosen at run time and polls it with a STUN request until
 * it answers. Start creates a private folder for the server's log, pid file and user database,
 * launches the process and then probes it. The destructor ends the process and deletes that
 * folder.
 */
#include "test_coturn.h"

#include <unistd.h>

#include <vector>

#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"

namespace jxo::test {

// Binding to port 0 lets the system choose. The number is not reserved for the caller afterwards.
uint16_t FreeUdpPort() {
  jxo::plat::UdpSocket s;
  s.Open("127.0.0.1", 0);
  return s.LocalPort();
}

// On false the process is left as it is until the destructor stops it.
bool Coturn::Start(const std::string& aUser, const std::string& aPassword, int timeoutMs,
                   const std::vector<std::string>& aExtra) {
  dir_ = std::filesystem::temp_directory_path() /
         ("jxo_coturn_" + std::to_string(::getpid()) + "_" + std::to_string(jxo::plat::TickCount64()));
  std::filesystem::create_directories(dir_);
  port_ = FreeUdpPort();
  const uint16_t relay = FreeUdpPort();
  // The relay range spans 41 ports: 40000 gives 40000 to 40040. A start of 65500 would end at
  // 65540, past the limit of 65535, so starts above 65000 fall back to 50000.
  const uint16_t relayLow = relay > 65000 ? 50000 : relay;
  std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                  "--listening-port=" + std::to_string(port_), "--min-port=" + std::to_string(relayLow),
                  "--max-port=" + std::to_string(relayLow + 40), "--lt-cred-mech", "--user=" + aUser + ":" + aPassword,
                  "--realm=jxo.test", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
                  "--simple-log", "--no-stdout-log", "--log-file=" + (dir_ / "turn.log").string(),
                  "--pidfile=" + (dir_ / "turn.pid").string(), "--userdb=" + (dir_ / "turndb").string()};
  args.insert(args.end(), aExtra.begin(), aExtra.end());
  process_.Start(args);
  // A bare Binding request: type 0x0001, length 0, magic cookie, transaction id.
  std::vector<uint8_t> req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // Twelve bytes, 0x30 to 0x3B, complete the 20-byte STUN header.
  for (int i = 0; i < 12; ++i) req.push_back(uint8_t(0x30 + i));
  jxo::plat::UdpSocket s;
  s.Open("127.0.0.1", 0);
  const uint64_t end = jxo::plat::TickCount64() + uint64_t(timeoutMs);
  // Sent again each round, because a datagram that arrives before the server listens is lost.
  while (jxo::plat::TickCount64() < end) {
    s.SendTo("127.0.0.1", port_, req);
    std::vector<uint8_t> data;
    std::string from;
    uint16_t fromPort = 0;
    if (s.ReceiveFrom(data, from, fromPort, 100)) return true;
  }
  return false;
}

Coturn::~Coturn() {
  process_.Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace jxo::test
