#pragma once
// A server connection bound to one end of a real loopback TCP pair (IPv4 or
// IPv6), the other end a plain socket the test writes and reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "jxoWebSocket_Connection_Server.h"

#include "test_process.h"

namespace upgradetest {

struct ServerPair {
  int peer = -1;
  std::shared_ptr<jxo::plat::IoHandler> handler;
  std::shared_ptr<TjxoWSConnectionServer> conn;

  explicit ServerPair(bool aIPv6 = false) {
    uint16_t port = 0;
    const int l = jxo::test::ListenLoopback(aIPv6, 1, port);
    try {
      peer = jxo::test::ConnectLoopback(aIPv6, port);
    } catch (...) {
      close(l);
      throw;
    }
    const int ours = accept(l, nullptr, nullptr);
    close(l);
    handler = std::make_shared<jxo::plat::IoHandler>();
    handler->AttachSocket(ours);
    conn = std::make_shared<TjxoWSConnectionServer>();
    conn->SetTCPConnection(handler);
    conn->ReadTimeOut = 50;
  }
  ~ServerPair() {
    if (peer >= 0) close(peer);
  }
  void Send(const std::string& s) const { ASSERT_EQ(write(peer, s.data(), s.size()), ssize_t(s.size())); }
  // Reads until n bytes came, end of stream, or the deadline.
  std::string Receive(size_t n = SIZE_MAX, int timeoutMs = 5000) const {
    std::string out;
    while (out.size() < n) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) break;
      char buf[4096];
      const ssize_t r = read(peer, buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }
  // True when the server side has closed (end of stream within the deadline).
  bool PeerSeesClose(int timeoutMs = 5000) const {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return read(peer, &c, 1) == 0;
  }
  // Reads until aMarker has come (a reply head: "\r\n\r\n"), or end of stream, or the deadline.
  std::string ReceiveUntil(const std::string& aMarker, int timeoutMs = 5000) const {
    std::string out;
    while (out.find(aMarker) == std::string::npos) {
      const std::string more = Receive(1, timeoutMs);
      if (more.empty()) break;
      out += more;
    }
    return out;
  }
  // Bytes the server wrote, without waiting long (for "nothing written").
  std::string Pending() const { return Receive(SIZE_MAX, 50); }
};

inline std::string ReadDataFile(const std::string& aName) {
  std::ifstream f(std::string(JXO_TEST_DATA_DIR) + "/" + aName, std::ios::binary);
  if (!f) throw std::runtime_error("missing test data " + aName);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace upgradetest
