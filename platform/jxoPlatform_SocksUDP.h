#pragma once
// A SOCKS5 UDP association (UDP ASSOCIATE): a TCP control connection to the
// proxy that keeps the association alive, the relay's address, and the
// datagram header that every datagram through the relay carries.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jxo::plat {

class TcpClient;

class Socks5UdpAssociation {
 public:
  Socks5UdpAssociation();
  ~Socks5UdpAssociation();
  Socks5UdpAssociation(const Socks5UdpAssociation&) = delete;
  Socks5UdpAssociation& operator=(const Socks5UdpAssociation&) = delete;

  // Connects to the proxy, authenticates (user name/password when Username is
  // set) and asks for a relay for datagrams from aClientIP:aClientPort
  // (empty/0: any). Raises SocketError with the proxy's reason.
  void Open(const std::string& aProxyHost, uint16_t aProxyPort, const std::string& aUsername,
            const std::string& aPassword, const std::string& aClientIP, uint16_t aClientPort,
            int64_t aTimeoutMs = 10000);
  void Close();
  // False once the proxy closed the control connection (the relay is gone then).
  bool Alive();
  const std::string& RelayIP() const { return relayIP_; }
  uint16_t RelayPort() const { return relayPort_; }

  // The datagram as it goes to the relay, for the final peer aIP:aPort.
  static std::vector<uint8_t> Wrap(const std::string& aIP, uint16_t aPort, const std::vector<uint8_t>& aData);
  // Strips the header of a datagram from the relay; false for a malformed or
  // fragmented one (fragments are not reassembled, RFC 1928 allows dropping them).
  static bool Unwrap(const std::vector<uint8_t>& aDatagram, std::string& aIP, uint16_t& aPort,
                     std::vector<uint8_t>& aData);

 private:
  std::unique_ptr<TcpClient> control_;
  std::string relayIP_;
  uint16_t relayPort_ = 0;
};

}  // namespace jxo::plat
