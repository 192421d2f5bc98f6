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

}  // namespace jxo::plat
