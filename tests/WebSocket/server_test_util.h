#pragma once
// A WebSocket server on a free loopback port, an echo sub-protocol, and a raw
// socket client that writes bytes and reads with deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jxoPlatform_Ticks.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"

namespace srvtest {

class Echo : public TjxoWSProtocol_Server {
 public:
  explicit Echo(const std::string& aName = "echo") {
    Protocol = aName;
    OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      c->WriteData(s);
    };
  }
  ~Echo() override { BeginDestroy(); }
  std::string DoHTTPRequest(const TjxoWSConnectionPtr&, const std::string& aPath, const std::string& aBody) override {
    return "path=" + aPath + " body=" + aBody;
  }
};

// The engine the server suites run on: JXO_TEST_ENGINE=iocp runs them on the
// completion-port engine (two work-op threads, so that connections share one).
inline void UseTestEngine(TjxoWSServer& aServer) {
  const char* engine = std::getenv("JXO_TEST_ENGINE");
  if (!engine || std::string_view(engine) != "iocp") return;
  aServer.IOHandlerOptions().IOHandlerType = iohIOCP;
  aServer.IOHandlerOptions().IOCP.WorkOpThreads = 2;
}

inline bool TestEngineIsIOCP() {
  const char* engine = std::getenv("JXO_TEST_ENGINE");
  return engine && std::string_view(engine) == "iocp";
}

// A server in neNoSync mode on 127.0.0.1 (or ::1) and a port the system picks.
inline void Listen(TjxoWSServer& aServer, bool aIPv6 = false) {
  UseTestEngine(aServer);
  aServer.SetNotifyEvents(neNoSync);
  aServer.SetPort(0);  // a binding of port 0 takes the component's Port; 0 there: a free one
  aServer.ClearBindings();
  aServer.AddBinding(aIPv6 ? "::1" : "127.0.0.1", 0, aIPv6 ? jxo::plat::IpVersion::V6 : jxo::plat::IpVersion::V4);
  aServer.SetActive(true);
}

inline std::string Upgrade(const std::string& aPath = "/chat", const std::string& aProtocols = "echo",
                           const std::string& aExtra = {}) {
  std::string r = "GET " + aPath +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!aProtocols.empty()) r += "Sec-WebSocket-Protocol: " + aProtocols + "\r\n";
  return r + aExtra + "\r\n";
}

// A POST with that body and its Content-Length; aExtra: header lines, each
// ended by CR LF.
inline std::string Post(const std::string& aTarget, const std::string& aBody, const std::string& aExtra = {}) {
  return "POST " + aTarget + " HTTP/1.1\r\nHost: x\r\n" + aExtra + "Content-Length: " + std::to_string(aBody.size()) +
         "\r\n\r\n" + aBody;
}

// A masked client frame.
inline std::string Frame(uint8_t aOpCode, std::string_view aPayload) {
  std::string f;
  f.push_back(char(0x80 | aOpCode));
  if (aPayload.size() < 126) {
    f.push_back(char(0x80 | aPayload.size()));
  } else if (aPayload.size() < 65536) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(aPayload.size() >> 8));
    f.push_back(char(aPayload.size() & 0xFF));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(aPayload.size()) >> (8 * i)) & 0xFF));
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < aPayload.size(); ++i) f.push_back(char(uint8_t(aPayload[i]) ^ mask[i % 4]));
  return f;
}

class RawClient {
 public:
  explicit RawClient(int aPort, bool aIPv6 = false) : FFd(jxo::test::ConnectLoopback(aIPv6, uint16_t(aPort))) {}
  // A peer with a small receive window (set before connecting, so the window
  // it announces stays small): few bytes fill it.
  static std::unique_ptr<RawClient> Narrow(int aPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    return std::unique_ptr<RawClient>(new RawClient(Adopt{}, fd));
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view aData) {
    while (!aData.empty()) {
      const ssize_t n = ::send(FFd, aData.data(), aData.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      aData.remove_prefix(size_t(n));
    }
  }
  // Reads until aText has arrived (True), the peer closed or the deadline passed.
  bool ReadUntil(std::string_view aText, int aTimeoutMs = 5000) {
    return Read([&] { return FData.find(aText) != std::string::npos; }, aTimeoutMs);
  }
  // Reads until at least aCount bytes have arrived.
  bool ReadCount(size_t aCount, int aTimeoutMs = 5000) {
    return Read([&] { return FData.size() >= aCount; }, aTimeoutMs);
  }
  // True when the peer closed within the deadline (whatever it sent first).
  bool WaitClosed(int aTimeoutMs = 5000) {
    Read([] { return false; }, aTimeoutMs);
    return FClosed;
  }
  const std::string& Data() const { return FData; }
  bool Closed() const { return FClosed; }
  int Fd() const { return FFd; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  template <class Done>
  bool Read(Done aDone, int aTimeoutMs) {
    const uint64_t deadline = jxo::plat::TickCount64() + uint64_t(aTimeoutMs);
    while (!aDone()) {
      if (FClosed) return false;
      const uint64_t now = jxo::plat::TickCount64();
      if (now >= deadline) return false;
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, int(deadline - now)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) {
        FClosed = true;
        continue;
      }
      FData.append(buf, size_t(n));
    }
    return true;
  }

  struct Adopt {};
  RawClient(Adopt, int aFd) : FFd(aFd) {}
  int FFd;
  std::string FData;
  bool FClosed = false;
};

}  // namespace srvtest
