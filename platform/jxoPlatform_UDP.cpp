/*
 * Sends and receives UDP datagrams through one socket, preferably an IPv6 one that also carries
 * IPv4 peers as v4-mapped addresses. Open picks the family and records it in v6_; MakeAddr builds
 * addresses to match, and SplitAddr turns them back into plain text and a port. SendTo resolves
 * its target on each call. ReceiveFrom polls the socket together with an eventfd that Wake writes
 * to, and this eventfd outlives Close and a new Open.
 */
#include "jxoPlatform_UDP.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

namespace {

[[noreturn]] void RaiseErrno(const std::string& what) {
  throw Exception(what + ": " + std::strerror(errno));
}

// A sockaddr for the text; IPv4 texts become v4-mapped on an IPv6 socket.
socklen_t MakeAddr(const std::string& aAddress, uint16_t aPort, bool aV6Socket, sockaddr_storage& ss) {
  // The zeroed address doubles as "all interfaces" when an IPv4 text is empty.
  std::memset(&ss, 0, sizeof ss);
  if (aAddress.find(':') != std::string::npos || aV6Socket) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(aPort);
    std::string text = aAddress;
    if (text.empty()) text = "::";
    else if (text.find(':') == std::string::npos) text = "::ffff:" + text;
    if (inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1) throw ConvertError("Invalid address: " + aAddress);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(aPort);
  if (!aAddress.empty() && inet_pton(AF_INET, aAddress.c_str(), &a->sin_addr) != 1)
    throw ConvertError("Invalid address: " + aAddress);
  return sizeof(sockaddr_in);
}

void SplitAddr(const sockaddr_storage& ss, std::string& aAddress, uint16_t& aPort) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    aPort = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    aPort = ntohs(a->sin_port);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  }
  aAddress = buf;
}

}  // namespace

std::string ResolveHost(const std::string& aHost) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, aHost.c_str(), &v4) == 1 || inet_pton(AF_INET6, aHost.c_str(), &v6) == 1) return aHost;
  // A text with ":" means an IPv6 address; a bad one is no name to look up.
  if (aHost.find(':') != std::string::npos) throw ConvertError("Invalid address: " + aHost);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (aHost.empty() || ::getaddrinfo(aHost.c_str(), nullptr, &hints, &res) != 0 || !res)
    throw ConvertError("Cannot resolve host: " + aHost);
  std::string found, v6text;
  // The first IPv4 result ends the search; the first IPv6 one is kept in case no IPv4 result turns
  // up.
  for (addrinfo* r = res; r; r = r->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, r->ai_addr, std::min<size_t>(r->ai_addrlen, sizeof ss));
    std::string text;
    uint16_t port = 0;
    SplitAddr(ss, text, port);
    if (r->ai_family == AF_INET) {
      found = text;
      break;
    }
    if (v6text.empty()) v6text = text;
  }
  ::freeaddrinfo(res);
  return found.empty() ? v6text : found;
}

UdpSocket::UdpSocket() {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) RaiseErrno("eventfd");
}

UdpSocket::~UdpSocket() {
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void UdpSocket::Open(const std::string& aBindAddress, uint16_t aPort) {
  Close();
  const bool wantV4Only = !aBindAddress.empty() && aBindAddress.find(':') == std::string::npos;
  if (!wantV4Only) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) {
      // Turned off before bind, since Linux refuses to change this option on a bound socket.
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      v6_ = true;
    }
  }
  if (fd_ < 0) {
    // No IPv6 on this host: an IPv4 socket serves IPv4 peers.
    if (!wantV4Only && !aBindAddress.empty()) RaiseErrno("socket");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) RaiseErrno("socket");
    v6_ = false;
  }
  sockaddr_storage ss;
  socklen_t len = MakeAddr(aBindAddress, aPort, v6_, ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Close may overwrite errno, so the bind error is kept for the message.
    int e = errno;
    Close();
    errno = e;
    RaiseErrno("bind");
  }
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void UdpSocket::SendTo(const std::string& aAddress, uint16_t aPort, std::span<const uint8_t> aData) {
  if (fd_ < 0) throw Exception("UDP socket is not open");
  if (aData.size() > kMaxDatagram) throw Exception("UDP datagram too large");
  const std::string address = ResolveHost(aAddress);
  if (!v6_ && address.find(':') != std::string::npos) throw Exception("IPv6 address on an IPv4 socket: " + address);
  sockaddr_storage ss;
  socklen_t len = MakeAddr(address, aPort, v6_, ss);
  ssize_t n;
  // A signal that interrupts the call before anything is sent only causes another try.
  do {
    n = ::sendto(fd_, aData.data(), aData.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RaiseErrno("sendto " + aAddress + ":" + std::to_string(aPort));
}

bool UdpSocket::ReceiveFrom(std::vector<uint8_t>& aData, std::string& aAddress, uint16_t& aPort, int aTimeoutMs) {
  if (fd_ < 0) return false;
  // A negative timeout makes poll wait without limit, and 0 only checks what is ready now.
  pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int r = ::poll(p, 2, aTimeoutMs);
  if (r < 0) {
    if (errno == EINTR) return false;
    RaiseErrno("poll");
  }
  // Reading resets the eventfd's counter to zero, so several Wake calls before this point end one
  // wait, not several. If a datagram is ready as well, it is still delivered.
  if (p[1].revents & POLLIN) {
    uint64_t v;
    (void)!::read(wakeFd_, &v, sizeof v);
  }
  if (!(p[0].revents & POLLIN)) return false;
  aData.resize(kMaxDatagram);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // poll may report a datagram that is gone by now, for instance dropped for a bad checksum;
  // MSG_DONTWAIT keeps that from blocking past the timeout.
  ssize_t n = ::recvfrom(fd_, aData.data(), aData.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    aData.clear();
    // An ICMP error of an earlier send shows up here; it is no datagram.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) return false;
    RaiseErrno("recvfrom");
  }
  // Cuts the full-size buffer to what arrived. An empty datagram is valid: it gives empty data and
  // True.
  aData.resize(size_t(n));
  SplitAddr(ss, aAddress, aPort);
  return true;
}

void UdpSocket::Wake() {
  // The counter stays above zero until ReceiveFrom reads it, so a Wake sent before the wait begins
  // is not lost.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

uint16_t UdpSocket::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Asks the kernel, because after Open with port 0 only it knows the port that was assigned.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  std::string a;
  uint16_t port = 0;
  SplitAddr(ss, a, port);
  return port;
}

std::string UdpSocket::LocalAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  std::string a;
  uint16_t port = 0;
  SplitAddr(ss, a, port);
  return a;
}

}  // namespace jxo::plat
