#pragma once
// A bare WebSocket client on a blocking socket for the signalling server
// tests: upgrade with the signalling sub-protocol, short text frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  // aStatus (when given) gets the reply's status line, "nothing" or "cut short".
  bool ReadUpgradeReply(std::string* aStatus = nullptr) {
    size_t end;
    while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) {
        if (aStatus) *aStatus = FBuffer.empty() ? "nothing (" + std::string(strerror(errno)) + ")" : "cut short";
        return false;
      }
    const bool ok = FBuffer.rfind("HTTP/1.1 101", 0) == 0;
    if (aStatus) *aStatus = FBuffer.substr(0, FBuffer.find("\r\n"));
    FBuffer.erase(0, end + 4);  // frames that came with the reply stay
    return ok;
  }
  // How long a read waits for the server (20 s at first).
  void SetReadTimeout(int aMs) {
    timeval tv{aMs / 1000, (aMs % 1000) * 1000};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The next signalling message as "cmd" or "cmd:data", "close <code>" for a
  // close frame; empty on failure.
  std::string ReadSignal() {
    uint8_t h[2];
    if (!ReadAll(h, 2)) return {};
    const int opcode = h[0] & 0x0F;
    size_t len = h[1] & 0x7F;
    if (len == 126) {
      uint8_t l[2];
      if (!ReadAll(l, 2)) return {};
      len = size_t(l[0]) << 8 | l[1];
    } else if (len == 127) {
      uint8_t l[8];
      if (!ReadAll(l, 8)) return {};
      len = 0;
      for (uint8_t b : l) len = len << 8 | b;
      if (len > (size_t(1) << 26)) return {};
    }
    std::string text(len, '\0');
    if (!ReadAll(text.data(), len)) return {};
    if (opcode == 0x8)
      return "close " + std::to_string(len >= 2 ? (uint8_t(text[0]) << 8 | uint8_t(text[1])) : 1005);
    if (opcode != 0x1) return {};
    TjxoWSMessageRTCPeerConnection m;
    m.Read(text);
    return m.Data.empty() ? m.Command : m.Command + ":" + m.Data;
  }
  // A masked text frame (mask key zero) with this text.
  static std::string TextFrame(const std::string& aText) {
    std::string frame = "\x81";
    if (aText.size() < 126) {
      frame += char(0x80 | aText.size());
    } else if (aText.size() < 65536) {
      frame += char(0x80 | 126);
      frame += char(aText.size() >> 8);
      frame += char(aText.size() & 0xFF);
    } else {
      frame += char(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += char((uint64_t(aText.size()) >> shift) & 0xFF);
    }
    frame += std::string(4, '\0');
    return frame + aText;
  }
  // A text frame with one signalling message.
  static std::string SignalFrame(const std::string& aCommand, const std::string& aData) {
    TjxoWSMessageRTCPeerConnection m;
    m.Command = aCommand;
    m.Data = aData;
    return TextFrame(m.Write());
  }
  bool SendSignal(const std::string& aCommand, const std::string& aData) {
    return Send(SignalFrame(aCommand, aData));
  }
  // Bytes as they stand (frames built with the two above).
  bool Send(const std::string& aBytes) {
    for (size_t done = 0; done < aBytes.size();) {
      const ssize_t n = ::send(FFd, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

 private:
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

// A signalling peer on a fresh connection to aPath (closing resets it).
inline bool Open(RawPeer& aPeer, int aPort, const std::string& aPath) {
  if (!aPeer.Connect(aPort)) return false;
  aPeer.ResetOnClose();
  return aPeer.SendUpgrade(aPath) && aPeer.ReadUpgradeReply();
}

// A peer's next command, without its data.
inline std::string Command(RawPeer& aPeer) {
  const std::string s = aPeer.ReadSignal();
  return s.substr(0, s.find(':'));
}

// One whole pair on a fresh path: connect both, offer, answer, a candidate
// each way, "connectivity" to both. Appends the four relay latencies (a
// peer's send to the other's receipt, microseconds). False on any surprise,
// with what was expected and what came instead in aFailure when given.
inline bool RunPair(int aPort, const std::string& aPath, std::vector<double>& aLatencyUs,
                    std::string* aFailure = nullptr) {
  static const std::string kSDP =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 00:11:22:33\r\na=setup:actpass\r\n";
  auto expect = [&](RawPeer& aPeer, const char* aWho, const std::string& aWant) {
    const std::string got = Command(aPeer);
    if (got == aWant) return true;
    if (aFailure) *aFailure = std::string(aWho) + " wanted " + aWant + ", got " + (got.empty() ? "nothing" : got);
    return false;
  };
  auto open = [&](RawPeer& aPeer, const char* aWho) {
    std::string status = "connect failed";
    if (aPeer.Connect(aPort)) {
      aPeer.ResetOnClose();
      status = "request not sent";
      if (aPeer.SendUpgrade(aPath) && aPeer.ReadUpgradeReply(&status)) return true;
    }
    if (aFailure) *aFailure = std::string(aWho) + " upgrade: " + status;
    return false;
  };
  RawPeer caller, callee;
  if (!open(caller, "caller") || !expect(caller, "caller", "sdp-offer")) return false;
  if (!open(callee, "callee") || !expect(callee, "callee", "sdp-answer")) return false;
  auto relay = [&](RawPeer& from, const char* cmd, const std::string& data, RawPeer& to, const char* who,
                   const char* want) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!from.SendSignal(cmd, data) || !expect(to, who, want)) return false;
    aLatencyUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return true;
  };
  return relay(caller, "offer", kSDP, callee, "callee", "remote-offer") &&
         relay(callee, "answer", kSDP, caller, "caller", "remote-answer") &&
         relay(caller, "candidate", "candidate:1 1 UDP 2130706431 127.0.0.1 40001 typ host", callee, "callee",
               "remote-candidate") &&
         relay(callee, "candidate", "candidate:2 1 UDP 2130706431 127.0.0.1 40002 typ host", caller, "caller",
               "remote-candidate") &&
         expect(caller, "caller", "connectivity") && expect(callee, "callee", "connectivity");
}

}  // namespace sigtest
