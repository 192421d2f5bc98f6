// The signalling server over real sockets, in the process: a WebSocket
// server with the signalling relay on loopback, 1,000 channels at a time,
// each running whole pairs (connect both, offer, answer, a candidate each
// way, "connectivity" to both, leave) on fresh paths. Prints pairs completed
// per second and the relay latency (a peer's send to the other peer's
// receipt) p50/p99, for the program's delivery on the main thread and for
// delivery on the connection threads.
//
//   signalserver_bench [channels] [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSDP =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 00:11:22:33\r\na=setup:actpass\r\n";

// A bare blocking WebSocket client, enough for short signalling texts.
class RawPeer {
 public:
  ~RawPeer() { Close(); }
  bool Open(int aPort, const std::string& aPath) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FFd < 0) return false;
    timeval tv{30, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Closing resets the connection: thousands of pairs leave no TIME_WAIT behind.
    linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(aPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (!Send("GET " + aPath +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: rtcpeerconnection.talvoro\r\n\r\n"))
      return false;
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(FFd, &c, 1, 0) != 1) return false;
      head += c;
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  std::string Read() {
    uint8_t h[2];
    if (!ReadAll(h, 2)) return {};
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
    return m.Command;
  }
  bool Write(const std::string& aCommand, const std::string& aData) {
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
  bool ReadAll(void* aBuffer, size_t aCount) {
    auto* p = static_cast<char*>(aBuffer);
    while (aCount > 0) {
      const ssize_t n = ::recv(FFd, p, aCount, 0);
      if (n <= 0) return false;
      p += n;
      aCount -= size_t(n);
    }
    return true;
  }
  int FFd = -1;
};

struct Result {
  long pairs = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<double> latencyUs;
};

// One pair on a fresh path; appends the four relay latencies. False on any surprise.
bool Pair(int aPort, const std::string& aPath, std::vector<double>& aLatency) {
  RawPeer caller, callee;
  if (!caller.Open(aPort, aPath) || caller.Read() != "sdp-offer") return false;
  if (!callee.Open(aPort, aPath) || callee.Read() != "sdp-answer") return false;
  auto relay = [&](RawPeer& from, const char* cmd, const std::string& data, RawPeer& to, const char* expect) {
    const auto t0 = Clock::now();
    if (!from.Write(cmd, data) || to.Read() != expect) return false;
    aLatency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return true;
  };
  if (!relay(caller, "offer", kSDP, callee, "remote-offer")) return false;
  if (!relay(callee, "answer", kSDP, caller, "remote-answer")) return false;
  if (!relay(caller, "candidate", "candidate:1 1 UDP 2130706431 127.0.0.1 40001 typ host", callee,
             "remote-candidate"))
    return false;
  if (!relay(callee, "candidate", "candidate:2 1 UDP 2130706431 127.0.0.1 40002 typ host", caller,
             "remote-candidate"))
    return false;
  return caller.Read() == "connectivity" && callee.Read() == "connectivity";
}

Result Run(TwsNotifyEvent aMode, int aChannels, double aSeconds) {
  TjxoWebSocketServer server;
  server.SetNotifyEvents(aMode);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  TjxoWSPServer_RTCPeerConnection relay;
  server.RegisterProtocol(&relay);
  server.SetActive(true);
  const int port = server.BoundPort();

  std::atomic<bool> stop{false};
  std::atomic<long> pairs{0}, failures{0};
  std::atomic<int> running{aChannels};
  std::mutex lock;
  std::vector<double> latency;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int ch = 0; ch < aChannels; ++ch)
    threads.emplace_back([&, ch] {
      std::vector<double> mine;
      for (long n = 0; !stop.load(); ++n) {
        if (Pair(port, "/bench/" + std::to_string(ch) + "/" + std::to_string(n), mine))
          ++pairs;
        else
          ++failures;
      }
      {
        std::lock_guard g(lock);
        latency.insert(latency.end(), mine.begin(), mine.end());
      }
      --running;
    });
  // The main thread runs the program's loop, which delivers the relay's steps in program mode.
  auto& app = jxo::plat::Application::Instance();
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(aSeconds));
    app.Terminate();
  });
  app.Run();
  timer.join();
  app.ResetTerminated();
  stop = true;
  const long done = pairs.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  app.WaitPumping([&] { return running.load() == 0; }, -1);
  for (auto& t : threads) t.join();
  server.SetActive(false);
  server.UnRegisterProtocol(&relay);
  return {done, failures.load(), seconds, std::move(latency)};
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  std::printf("signalserver_bench: %d concurrent channels, %.0f s per mode, loopback\n", channels, seconds);
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    Result r = Run(mode, channels, seconds);
    std::printf("%-32s pairs/s %9.0f  (pairs %ld, failed %ld)  relay latency p50 %8.1f us  p99 %8.1f us\n",
                mode == neAsynchronous ? "main thread (program mode)" : "connection threads (neNoSync)",
                double(r.pairs) / r.seconds, r.pairs, r.failures, Percentile(r.latencyUs, 0.50),
                Percentile(r.latencyUs, 0.99));
    std::fflush(stdout);
  }
  return 0;
}
