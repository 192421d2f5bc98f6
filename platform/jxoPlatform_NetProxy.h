#pragma once
// Tunnels through HTTP CONNECT and SOCKS 4, 4A and 5 proxies for TcpClient.
// Credentials go only to the proxy: the client takes its intercepts (traffic
// log) off the handler while the tunnel is negotiated.
#include <cstdint>
#include <string>

#include "jxoPlatform_NetClient.h"

namespace jxo::plat {

class HttpConnectProxy : public ProxyConnector {
 public:
  std::string Username, Password;  // Basic authentication when Username is set
  int64_t TimeoutMs = 10000;
  void Connect(IoHandler& io, const std::string& host, uint16_t port) override;
};

enum class SocksVersion { V4, V4A, V5 };

class SocksProxy : public ProxyConnector {
 public:
  SocksVersion Version = SocksVersion::V5;
  // V5: user name/password authentication when Username is set; V4/V4A: the user id.
  std::string Username, Password;
  int64_t TimeoutMs = 10000;
  void Connect(IoHandler& io, const std::string& host, uint16_t port) override;
};

std::string Base64Encode(const std::string& bytes);

// The SOCKS5 steps that the TCP tunnel and the UDP association share.
// Greets the proxy and authenticates with user name and password when one is given.
void Socks5Greet(IoHandler& io, const std::string& username, const std::string& password);
// Sends a request (command, then the address as type, address and port) and
// returns the reply's bound address in the same form.
Bytes Socks5Request(IoHandler& io, uint8_t command, const Bytes& address);

}  // namespace jxo::plat
