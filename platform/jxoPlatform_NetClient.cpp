/*
 * Turns a host and port into a ready connection. Connect resolves the target, or the proxy when
 * one is set, tries the addresses in resolver order under one shared deadline and hands the first
 * socket that connects to the handler, which owns it from then on. The proxy tunnel comes next and
 * the handler's own start last, so a TLS handshake runs with the target through the tunnel. A
 * failure before the hand-over closes the raw descriptor; a later one disconnects the handler.
 */
#include "jxoPlatform_NetClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "jxoPlatform_Ticks.h"

namespace jxo::plat {

namespace {

// Binds fd to the first free port of the range on the wildcard address of
// the peer's family.
void BindPortInRange(SocketHandle fd, const NetAddress& peer, uint16_t portMin, uint16_t portMax) {
  // One end left at zero collapses the range to the other: 0 and 5000 become 5000-5000. With both
  // zero nothing is bound and the system picks the port.
  if (portMin == 0) portMin = portMax;
  if (portMax == 0) portMax = portMin;
  if (portMin == 0) return;
  if (portMin > portMax)
    throw SocketError("Invalid local port range " + std::to_string(portMin) + "-" + std::to_string(portMax));
  // The counter is wider than a port, since a uint16_t would wrap from 65535 to 0 and never pass a
  // portMax of 65535.
  for (uint32_t port = portMin; port <= portMax; ++port) {
    NetAddress local;
    NetAddress::FromIP(peer.Version() == IpVersion::V6 ? "::" : "0.0.0.0", uint16_t(port), local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) == 0) return;
    if (errno != EADDRINUSE && errno != EACCES)
      throw SocketError("Cannot bind local port " + std::to_string(port) + ": " + SocketErrorText(errno));
  }
  throw SocketError("No free local port in the range " + std::to_string(portMin) + "-" + std::to_string(portMax));
}

}  // namespace

TcpClient::TcpClient() : io_(std::make_unique<IoHandler>()) {}

TcpClient::~TcpClient() = default;

void TcpClient::SetIoHandler(IoHandlerPtr io) { io_ = io ? std::move(io) : std::make_unique<IoHandler>(); }

SocketHandle TcpClient::ConnectSocket(const NetAddress& addr, int64_t timeoutMs, uint16_t portMin,
                                      uint16_t portMax) {
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw SocketError("Cannot create socket: " + SocketErrorText(errno));
  try {
    BindPortInRange(fd, addr, portMin, portMax);
  } catch (...) {
    ::close(fd);
    throw;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw SocketError("Socket Error # " + std::to_string(err) + " " + SocketErrorText(err) + " (" +
                      addr.ToString() + ")");
  }
  if (rc != 0) {
    if (!PollSocket(fd, POLLOUT, timeoutMs)) {
      ::close(fd);
      throw SocketError("Connect timed out.");
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      throw SocketError("Socket Error # " + std::to_string(err) + " " + SocketErrorText(err) + " (" +
                        addr.ToString() + ")");
    }
  }
  return fd;
}

void TcpClient::Connect() {
  if (io_->Opened()) throw SocketError("Already connected.");
  const std::string& host = Proxy ? Proxy->Host : Host;
  uint16_t port = Proxy ? Proxy->Port : Port;
  const IpVersion* only = Version ? &*Version : nullptr;
  auto addrs = ResolveHost(host, port, only);
  // The budget covers all addresses: of 10000 ms, a first address that fails after 4000 leaves
  // 6000 for the rest. UINT64_MAX means no limit and is passed on as -1.
  uint64_t deadline = ConnectTimeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(ConnectTimeoutMs);
  SocketHandle fd = kInvalidSocket;
  std::string lastError;
  for (const auto& a : addrs) {
    uint64_t now = TickCount64();
    if (now >= deadline) {
      lastError = "Connect timed out.";
      break;
    }
    try {
      fd = ConnectSocket(a, deadline == UINT64_MAX ? -1 : int64_t(deadline - now), BoundPortMin, BoundPortMax);
      break;
    } catch (const SocketError& e) {
      lastError = e.what();
    }
  }
  if (fd == kInvalidSocket) throw SocketError(lastError.empty() ? "Connect failed." : lastError);
  io_->AttachSocket(fd);
  try {
    if (Proxy) OpenProxyTunnel(*io_, *Proxy, Host, Port);
    io_->AfterConnect(Host);
  } catch (...) {
    // No notification, because the caller never had this connection.
    io_->Disconnect(false);
    throw;
  }
}

void OpenProxyTunnel(IoHandler& io, ProxyConnector& proxy, const std::string& host, uint16_t port) {
  // Plain and out of the intercepts while the tunnel is negotiated.
  struct Scope {
    IoHandler& io;
    std::shared_ptr<IoIntercept> saved;
    // The destructor puts the intercept and the transport back even when the negotiation raises.
    explicit Scope(IoHandler& h) : io(h), saved(h.Intercept()) {
      io.SetIntercept(nullptr);
      io.SetTunnelling(true);
    }
    ~Scope() {
      io.SetTunnelling(false);
      io.SetIntercept(saved);
    }
  } scope(io);
  proxy.Connect(io, host, port);
}

void TcpClient::Disconnect(bool notify) { io_->Disconnect(notify); }

}  // namespace jxo::plat
