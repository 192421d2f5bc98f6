/*
 * Negotiates a tunnel over a handler that is already connected to the proxy, by HTTP CONNECT,
 * SOCKS4/4a or SOCKS5. Each Connect sends its request and reads the reply to its exact end, so
 * that the next byte in the stream belongs to the tunnelled peer; a refusal raises SocketError.
 * SOCKS5 runs in two steps on the same connection, Socks5Greet and then Socks5Request, and the
 * second takes the command as a parameter and returns the bound address.
 */
#include "jxoPlatform_NetProxy.h"

#include <netinet/in.h>

#include <cstring>

namespace jxo::plat {

namespace {

// Restores the handler's read time-out when the negotiation ends.
struct ReadTimeoutScope {
  IoHandler& io;
  int64_t saved;
  // The limit applies to each read on its own, not to the negotiation as a whole.
  ReadTimeoutScope(IoHandler& h, int64_t ms) : io(h), saved(h.ReadTimeoutMs) { io.ReadTimeoutMs = ms; }
  ~ReadTimeoutScope() { io.ReadTimeoutMs = saved; }
};

// Puts an IPv6 literal in brackets so that its colons can't be confused with the one before the
// port: ::1 with port 443 gives [::1]:443. Names, IPv4 and text already in brackets pass
// unchanged.
std::string HostForUri(const std::string& host) {
  NetAddress a;
  if (host.find(':') != std::string::npos && host.front() != '[' && NetAddress::FromIP(host, 0, a))
    return "[" + host + "]";
  return host;
}

}  // namespace

std::string Base64Encode(const std::string& in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu". The uint8_t casts keep bytes above 0x7F from sign-extending over their
    // neighbours.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two bytes are left over; '=' fills the group to four characters: "M" gives "TQ==" and
  // "Ma" gives "TWE=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void HttpConnectProxy::Connect(IoHandler& io, const std::string& host, uint16_t port) {
  ReadTimeoutScope scope(io, TimeoutMs);
  std::string target = HostForUri(host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!Username.empty()) req += "Proxy-Authorization: Basic " + Base64Encode(Username + ":" + Password) + "\r\n";
  req += "\r\n";
  io.Write(req);
  // Any 2xx status counts as success: in "HTTP/1.1 200" the space is at 8 and the digit tested at
  // 9. Without a space, npos + 1 wraps to 0 and the test meets the 'H', so the line is refused.
  std::string status = io.ReadLn(8192);
  // "HTTP/1.1 200 Connection established"
  bool ok = status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0 && status[status.find(' ') + 1] == '2';
  // Header lines left unread would reach the tunnel's user as the peer's first bytes. The limit
  // stops a proxy that never sends the blank line.
  for (int lines = 0;; ++lines) {  // the reply's header lines, up to the blank one
    if (lines > 100) throw SocketError("Proxy reply has too many header lines");
    if (io.ReadLn(8192).empty()) break;
  }
  if (!ok) throw SocketError("Proxy refused the tunnel: " + status);
}

void SocksProxy::Connect(IoHandler& io, const std::string& host, uint16_t port) {
  ReadTimeoutScope scope(io, TimeoutMs);
  if (Version != SocksVersion::V5) {
    std::string req;
    req += char(4);
    req += char(1);  // CONNECT
    req += char(port >> 8);
    req += char(port & 0xFF);
    NetAddress lit;
    bool sendName = false;
    uint32_t ip = 0;
    if (NetAddress::FromIP(host, port, lit) && lit.Version() == IpVersion::V4) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(&lit.storage)->sin_addr.s_addr);
    } else if (Version == SocksVersion::V4A) {
      ip = 1;  // 0.0.0.1: the proxy resolves the name that follows
      sendName = true;
    } else {
      // Plain SOCKS4 has no field for a name, so the name is resolved here, to IPv4 only.
      // ResolveHost raises when it finds nothing, so front() has an element.
      IpVersion v4 = IpVersion::V4;
      auto a = ResolveHost(host, port, &v4).front();
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr);
    }
    for (int shift = 24; shift >= 0; shift -= 8) req += char((ip >> shift) & 0xFF);
    req += Username;
    // The terminator is sent even for an empty user name, since the proxy reads up to it.
    req += char(0);
    if (sendName) {
      req += host;
      req += char(0);
    }
    io.Write(req);
    // All eight bytes are taken although only the code in the second matters; 90 means granted.
    Bytes reply = io.ReadBytes(8);
    if (reply[1] != 90)
      throw SocketError("SOCKS4 proxy refused the connection (code " + std::to_string(reply[1]) + ")");
    return;
  }

  Socks5Greet(io, Username, Password);
  std::string address;
  NetAddress lit;
  if (NetAddress::FromIP(host, port, lit)) {
    if (lit.Version() == IpVersion::V4) {
      address += char(1);
      address.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&lit.storage)->sin_addr), 4);
    } else {
      address += char(4);
      address.append(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(&lit.storage)->sin6_addr), 16);
    }
  } else {
    // The length travels in a single byte, and a longer name would be cut to a wrong count.
    if (host.empty() || host.size() > 255) throw SocketError("SOCKS5 host name length out of range");
    address += char(3);
    address += char(host.size());
    address += host;
  }
  // The port follows high byte first: 443 goes out as 1, 187.
  address += char(port >> 8);
  address += char(port & 0xFF);
  Socks5Request(io, 1, Bytes(address.begin(), address.end()));  // CONNECT; the bound address is not needed
}

void Socks5Greet(IoHandler& io, const std::string& username, const std::string& password) {
  if (username.size() > 255 || password.size() > 255) throw SocketError("SOCKS5 user name or password too long");
  // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. The second is offered only when there is a user name, and a proxy that picks 0 never
  // sees the credentials.
  Bytes hello{5};
  if (username.empty())
    hello.insert(hello.end(), {1, 0});
  else
    hello.insert(hello.end(), {2, 0, 2});
  io.Write(hello);
  Bytes choice = io.ReadBytes(2);
  if (choice[0] != 5) throw SocketError("Not a SOCKS5 proxy");
  if (choice[1] == 2 && !username.empty()) {
    // This sub-negotiation has its own version number, 1 rather than 5. Both lengths are single
    // bytes, hence the limit of 255 above.
    Bytes auth{1, uint8_t(username.size())};
    auth.insert(auth.end(), username.begin(), username.end());
    auth.push_back(uint8_t(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    io.Write(auth);
    Bytes r = io.ReadBytes(2);
    if (r[1] != 0) throw SocketError("SOCKS5 proxy refused the user name or password");
  } else if (choice[1] != 0) {
    throw SocketError("SOCKS5 proxy accepts none of our authentication methods");
  }
}

Bytes Socks5Request(IoHandler& io, uint8_t command, const Bytes& address) {
  Bytes req{5, command, 0};
  // The address must already hold type, address and port in wire form.
  req.insert(req.end(), address.begin(), address.end());
  io.Write(req);
  Bytes head = io.ReadBytes(4);
  static const char* const kReplies[] = {"succeeded",
                                         "general SOCKS server failure",
                                         "connection not allowed by ruleset",
                                         "network unreachable",
                                         "host unreachable",
                                         "connection refused",
                                         "TTL expired",
                                         "command not supported",
                                         "address type not supported"};
  if (head[0] != 5) throw SocketError("Not a SOCKS5 proxy");
  if (head[1] != 0)
    throw SocketError(std::string("SOCKS5 proxy: ") +
                      (head[1] < 9 ? kReplies[head[1]] : "error " + std::to_string(head[1])));
  // The result has the same layout as the address parameter: type, a length byte for names only,
  // address, port. An IPv4 reply yields 1 + 4 + 2 = 7 bytes.
  Bytes bound{head[3]};
  size_t addrLen = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    addrLen = io.ReadBytes(1)[0];
    bound.push_back(uint8_t(addrLen));
  }
  // Zero stands for an unknown type as well as for an empty name.
  if (addrLen == 0) throw SocketError("SOCKS5 proxy reply has a bad address type");
  // The two extra bytes are the port.
  Bytes rest = io.ReadBytes(addrLen + 2);
  bound.insert(bound.end(), rest.begin(), rest.end());
  return bound;
}

}  // namespace jxo::plat
