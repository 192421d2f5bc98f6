#pragma once
// A bare WebSocket client on a blocking socket for the signalling server
// tests: upgrade with the signalling sub-protocol, short text frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

namespace sigtest {

class RawPeer {
 public:
  ~RawPeer() {
    if (FFd >= 0) ::close(FFd);
  }
  // aReceiveBuffer > 0 shrinks the socket's receive buffer (a peer that reads slowly).
  bool Connect(int aPort, int aReceiveBuffer = 0) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (aReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  // Closing then resets the connection: thousands of peers leave no TIME_WAIT behind.
  void ResetOnClose() {
    linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  bool SendUpgrade(const std::string& aPath) {
    return Send("GET " + aPath +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Protocol: rtcpeerconnection.talvoro\r\n\r\n");
  }
  bool ReadUpgradeReply() {
    size_t end;
    while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) return false;
    const bool ok = FBuffer.rfind("HTTP/1.1 101", 0) == 0;
    FBuffer.erase(0, end + 4);  // frames that came with the reply stay
    return ok;
  }
  // The next signalling message as "cmd" or "cmd:data"; empty on failure.
  std::string ReadSignal() {
    uint8_t h[2];
    if (!ReadAll(h, 2) || (h[0] & 0x0F) != 0x1) return {};
    size_t len = h[1] & 0x7F;
    if (len == 126) {
      uint8_t l[2];
      if (!ReadAll(l, 2)) return {};
      len = size_t(l[0]) << 8 | l[1];
    } else if (len == 127) {
      return {};
    }
    std::string text(len, '\0');
    if (!ReadAll(text.data(), len)) return {};
    TjxoWSMessageRTCPeerConnection m;
    m.Read(text);
    return m.Data.empty() ? m.Command : m.Command + ":" + m.Data;
  }
  // A masked text frame (mask key zero) with one signalling message.
  bool SendSignal(const std::string& aCommand, const std::string& aData) {
    TjxoWSMessageRTCPeerConnection m;
    m.Command = aCommand;
    m.Data = aData;
    const std::string text = m.Write();
    std::string frame = "\x81";
    frame += char(0x80 | 126);
    frame += char(text.size() >> 8);
    frame += char(text.size() & 0xFF);
    frame += std::string(4, '\0');
    return Send(frame + text);
  }

 private:
  bool Send(const std::string& aBytes) {
    return ::send(FFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) == ssize_t(aBytes.size());
  }
  bool Receive() {
    char chunk[4096];
    const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    FBuffer.append(chunk, size_t(n));
    return true;
  }
  bool ReadAll(void* aBuffer, size_t aCount) {
    while (FBuffer.size() < aCount)
      if (!Receive()) return false;
    FBuffer.copy(static_cast<char*>(aBuffer), aCount);
    FBuffer.erase(0, aCount);
    return true;
  }
  int FFd = -1;
  std::string FBuffer;  // received, not yet taken
};

}  // namespace sigtest
