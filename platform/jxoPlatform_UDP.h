#pragma once
// A UDP socket for the UDP client and server: one dual-stack socket (IPv4 and
// IPv6 peers through one port), datagrams of up to 65,535 bytes received whole,
// and a receive wait that another thread can cut short.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace jxo::plat {

// The numeric text of a host: an address text as it is, a name through the
// resolver (first address; IPv4 unless only IPv6 exists). Raises
// jxo::plat::ConvertError when the name does not resolve.
std::string ResolveHost(const std::string& aHost);

class UdpSocket {
 public:
  static constexpr size_t kMaxDatagram = 65535;

  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to the address and port (empty and 0: all interfaces, an ephemeral
  // port). With no address or an IPv6 one the socket takes IPv4 peers too.
  // Raises jxo::plat::Exception on failure.
  void Open(const std::string& aBindAddress = {}, uint16_t aPort = 0);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // Sends one datagram; the address is IPv6 when it holds ":". Raises on failure.
  void SendTo(const std::string& aAddress, uint16_t aPort, std::span<const uint8_t> aData);
  // Waits up to aTimeoutMs for one datagram. False on time-out or Wake. A
  // datagram is returned whole; an IPv4 peer reads as dotted decimal.
  bool ReceiveFrom(std::vector<uint8_t>& aData, std::string& aAddress, uint16_t& aPort, int aTimeoutMs);
  // Ends a ReceiveFrom that is waiting now or starts next.
  void Wake();
  uint16_t LocalPort() const;
  std::string LocalAddress() const;
  bool IsIPv6() const { return v6_; }

 private:
  int fd_ = -1;
  int wakeFd_ = -1;
  bool v6_ = false;
};

}  // namespace jxo::plat
