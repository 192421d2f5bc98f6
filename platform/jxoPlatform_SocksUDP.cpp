/*
 * Sets up a SOCKS5 UDP relay through a proxy and builds and strips the header its datagrams carry.
 * Open runs the greeting and the request on a local TCP client and stores the client and the relay
 * address only once the reply has parsed, so a failed Open leaves the association closed. After
 * Open, the caller sends what Wrap returns to RelayIP and RelayPort and passes what comes back to
 * Unwrap. Both are static and share only the address coding with Open.
 */
#include "jxoPlatform_SocksUDP.h"

#include "jxoPlatform_NetProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "jxoPlatform_NetClient.h"

namespace jxo::plat {

namespace {

// ATYP, address and port as SOCKS5 writes them; names go as ATYP 3.
void AppendAddress(std::vector<uint8_t>& out, const std::string& ip, uint16_t port) {
  in_addr a4{};
  in6_addr a6{};
  if (ip.empty()) {
    out.insert(out.end(), {1, 0, 0, 0, 0});
  } else if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    out.push_back(1);
    auto* p = reinterpret_cast<const uint8_t*>(&a4);
    out.insert(out.end(), p, p + 4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    out.push_back(4);
    auto* p = reinterpret_cast<const uint8_t*>(&a6);
    out.insert(out.end(), p, p + 16);
  } else {
    // The length has to fit in the single byte written before the name; a longer name raises from
    // Open and from Wrap alike.
    if (ip.size() > 255) throw SocketError("SOCKS5 host name length out of range");
    out.push_back(3);
    out.push_back(uint8_t(ip.size()));
    out.insert(out.end(), ip.begin(), ip.end());
  }
  // High byte first: port 1080 (0x0438) goes out as 04 38.
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port & 0xFF));
}

// Reads ATYP, address and port at data[pos]; false when cut short.
bool ParseAddress(const uint8_t* data, size_t size, size_t& pos, std::string& ip, uint16_t& port) {
  if (pos >= size) return false;
  uint8_t atyp = data[pos++];
  char buf[INET6_ADDRSTRLEN] = {};
  if (atyp == 1) {
    // The two port bytes are checked together with the address, so the port can be read below
    // without another test.
    if (pos + 4 + 2 > size) return false;
    ::inet_ntop(AF_INET, data + pos, buf, sizeof buf);
    ip = buf;
    pos += 4;
  } else if (atyp == 4) {
    if (pos + 16 + 2 > size) return false;
    ::inet_ntop(AF_INET6, data + pos, buf, sizeof buf);
    ip = buf;
    pos += 16;
  } else if (atyp == 3) {
    if (pos >= size) return false;
    size_t n = data[pos++];
    // For a name of 11 bytes, 13 must remain: the name and the port.
    if (pos + n + 2 > size) return false;
    ip.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  } else {
    return false;
  }
  port = uint16_t(data[pos] << 8 | data[pos + 1]);
  pos += 2;
  return true;
}

// Sets the handler's read timeout for one scope and puts the old one back on exit, also when an
// exception leaves the scope. The handler must outlive it.
struct ReadTimeoutScope {
  IoHandler& io;
  int64_t saved;
  ReadTimeoutScope(IoHandler& h, int64_t ms) : io(h), saved(h.ReadTimeoutMs) { io.ReadTimeoutMs = ms; }
  ~ReadTimeoutScope() { io.ReadTimeoutMs = saved; }
};

}  // namespace

Socks5UdpAssociation::Socks5UdpAssociation() = default;

Socks5UdpAssociation::~Socks5UdpAssociation() { Close(); }

void Socks5UdpAssociation::Open(const std::string& aProxyHost, uint16_t aProxyPort, const std::string& aUsername,
                                const std::string& aPassword, const std::string& aClientIP, uint16_t aClientPort,
                                int64_t aTimeoutMs) {
  Close();
  auto c = std::make_unique<TcpClient>();
  c->Host = aProxyHost;
  c->Port = aProxyPort;
  c->ConnectTimeoutMs = aTimeoutMs;
  c->Connect();
  IoHandler& io = c->Io();
  ReadTimeoutScope scope(io, aTimeoutMs);

  Socks5Greet(io, aUsername, aPassword);
  std::vector<uint8_t> address;
  AppendAddress(address, aClientIP, aClientPort);
  Bytes bound = Socks5Request(io, 3, address);  // UDP ASSOCIATE
  size_t pos = 0;
  std::string ip;
  uint16_t port = 0;
  if (!ParseAddress(bound.data(), bound.size(), pos, ip, port) || port == 0)
    throw SocketError("SOCKS5 proxy reply has a bad relay address");
  // An unspecified relay address means "the proxy's own address".
  if (ip == "0.0.0.0" || ip == "::") ip = io.PeerIP();
  relayIP_ = ip;
  relayPort_ = port;
  // Moving the pointer does not move the client, so scope can still restore the timeout on its
  // handler when Open returns.
  control_ = std::move(c);
}

void Socks5UdpAssociation::Close() {
  if (control_) {
    // The destructor runs this too, so an error while disconnecting must not escape.
    try {
      control_->Disconnect(false);
    } catch (...) {
    }
    control_.reset();
  }
  relayIP_.clear();
  relayPort_ = 0;
}

bool Socks5UdpAssociation::Alive() {
  if (!control_) return false;
  try {
    IoHandler& io = control_->Io();
    // The proxy sends nothing more on the control connection: bytes or an
    // end of stream there mean the association is over.
    if (!io.InputBufferIsEmpty() || io.CheckForDataOnSource(0)) return false;
    return !io.ClosedGracefully() && io.Opened();
  } catch (...) {
    return false;
  }
}

std::vector<uint8_t> Socks5UdpAssociation::Wrap(const std::string& aIP, uint16_t aPort,
                                                const std::vector<uint8_t>& aData) {
  std::vector<uint8_t> out{0, 0, 0};  // RSV, FRAG 0
  AppendAddress(out, aIP, aPort);
  out.insert(out.end(), aData.begin(), aData.end());
  return out;
}

bool Socks5UdpAssociation::Unwrap(const std::vector<uint8_t>& aDatagram, std::string& aIP, uint16_t& aPort,
                                  std::vector<uint8_t>& aData) {
  // Four bytes are the least that reach ATYP; a nonzero third byte marks a fragment.
  if (aDatagram.size() < 4 || aDatagram[0] != 0 || aDatagram[1] != 0 || aDatagram[2] != 0) return false;
  size_t pos = 3;
  // On success pos is where the payload starts, 3 + 1 + 4 + 2 = 10 for IPv4. On failure none of
  // the output arguments has been changed.
  if (!ParseAddress(aDatagram.data(), aDatagram.size(), pos, aIP, aPort)) return false;
  aData.assign(aDatagram.begin() + long(pos), aDatagram.end());
  return true;
}

}  // namespace jxo::plat
