#pragma once
// TCP client: name resolution, connect with a time-out over every address of
// the host, an optional proxy tunnel, then the I/O handler's own start (TLS).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "jxoPlatform_Net.h"

namespace jxo::plat {

// Opens a tunnel to host:port through a proxy over an already connected
// handler (HTTP CONNECT, SOCKS ...). The client connects to Host:Port of the
// connector first.
class ProxyConnector {
 public:
  virtual ~ProxyConnector() = default;
  virtual void Connect(IoHandler& io, const std::string& host, uint16_t port) = 0;
  std::string Host;
  uint16_t Port = 0;
};

// Opens proxy's tunnel to host:port over io (connected to the proxy). The
// proxy's credentials stay out of io's intercepts (traffic log, throttle).
void OpenProxyTunnel(IoHandler& io, ProxyConnector& proxy, const std::string& host, uint16_t port);

class TcpClient {
 public:
  TcpClient();
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  std::string Host;
  uint16_t Port = 0;
  int64_t ConnectTimeoutMs = 10000;  // for all addresses of the host together
  std::optional<IpVersion> Version;  // only addresses of this version
  std::shared_ptr<ProxyConnector> Proxy;
  // The local port: the first free one from Min to Max (one of them 0: only
  // the other; both 0: any). Connect raises when none in the range is free.
  uint16_t BoundPortMin = 0, BoundPortMax = 0;

  // The handler that the next Connect uses (plain TCP unless replaced).
  void SetIoHandler(IoHandlerPtr io);
  IoHandler& Io() { return *io_; }

  // Raises SocketError ("Connect timed out.", refused, name not found ...)
  // or what the handler's start raises (TLS verification).
  void Connect();
  void Disconnect(bool notify = true);
  bool Connected() { return io_->Connected(); }

  // Connects a new socket to one address, from a local port in the range
  // when one is given; raises on failure or time-out.
  static SocketHandle ConnectSocket(const NetAddress& addr, int64_t timeoutMs, uint16_t portMin = 0,
                                    uint16_t portMax = 0);

 private:
  IoHandlerPtr io_;
};

}  // namespace jxo::plat
