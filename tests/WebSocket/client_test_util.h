#pragma once
// A scripted in-process peer for the WebSocket client's tests: accepts on
// 127.0.0.1 (free port), reads each request head and answers it with what the
// test's reply function returns (nothing: stays silent). After the reply it
// echoes whatever arrives when Echo is set, else only reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Handshake.h"

namespace clienttest {

// The value of a header in a request head ("" when missing).
inline std::string HeaderValue(const std::string& aHead, const std::string& aName) {
  const std::string key = "\r\n" + aName + ": ";
  const size_t p = aHead.find(key);
  if (p == std::string::npos) return {};
  const size_t b = p + key.size();
  return aHead.substr(b, aHead.find("\r\n", b) - b);
}

// A valid 101 reply to aRequest, with extra lines (each ended by CR LF).
inline std::string Accept101(const std::string& aRequest, const std::string& aExtra = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         TjxoWSHandshake::GetWSAcceptKey(HeaderValue(aRequest, "Sec-WebSocket-Key")) + "\r\n" + aExtra + "\r\n";
}

class ScriptedServer {
 public:
  using Reply = std::function<std::string(const std::string& aRequest)>;

  explicit ScriptedServer(Reply aReply, bool aEcho = false) : FReply(std::move(aReply)), FEcho(aEcho) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 64) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    FPort = ntohs(a.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedServer() {
    FStop = true;
    FAcceptor.join();
    for (auto& t : FThreads) t.join();
    close(FListen);
  }
  int Port() const { return FPort; }
  std::vector<std::string> Requests() {
    std::lock_guard g(FLock);
    return FRequests;
  }
  std::string Raw() {
    std::lock_guard g(FLock);
    return FRaw;
  }
  int Accepted() const { return FAccepted.load(); }

 private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) continue;
      ++FAccepted;
      FThreads.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Reads what is there within 20 ms; False once the peer closed.
  bool ReadSome(int fd, std::string& aInto) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return true;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    aInto.append(buf, size_t(n));
    return true;
  }
  void Serve(int fd) {
    std::string in;
    bool answered = false;
    while (!FStop) {
      if (!ReadSome(fd, in)) break;
      if (!answered) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        {
          std::lock_guard g(FLock);
          FRequests.push_back(head);
        }
        const std::string reply = FReply(head);
        answered = true;
        if (!reply.empty() && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      if (!in.empty()) {
        {
          std::lock_guard g(FLock);
          FRaw += in;
        }
        if (FEcho && send(fd, in.data(), in.size(), MSG_NOSIGNAL) < 0) break;
        in.clear();
      }
    }
    close(fd);
  }

  Reply FReply;
  bool FEcho;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptor;
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::vector<std::string> FRequests;
  std::string FRaw;
};

// Waits for pred (the main thread keeps running posts).
inline bool WaitFor(const std::function<bool()>& aPred, int64_t aTimeoutMs = 5000) {
  return jxo::plat::Application::Instance().WaitPumping(aPred, aTimeoutMs);
}

}  // namespace clienttest
