#pragma once
// An in-test HTTP server on 127.0.0.1 (free port): it reads each request head
// (and a body of the announced Content-Length), remembers both and writes
// what the test's reply function returns for the path, then closes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_NetServer.h"

namespace jxo::test {

class HttpStub {
 public:
  std::function<std::string(const std::string& aPath)> reply;

  // With a factory of TLS handlers the stub speaks https.
  explicit HttpStub(std::shared_ptr<jxo::plat::ServerIoHandlerFactory> aFactory = nullptr) {
    tls = aFactory != nullptr;
    server.IoHandlerFactory = std::move(aFactory);
    server.AddBinding("127.0.0.1", 0);
    server.OnExecute = [this](const jxo::plat::TcpServerConnectionPtr& c) { Serve(c->Io()); };
    server.OnException = [](const jxo::plat::TcpServerConnectionPtr&, std::exception_ptr) {};
    server.Start();
  }
  uint16_t Port() { return server.Bindings[0].BoundPort; }
  std::string Base() { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port()); }
  // Each request's head lines ended by LF, and its body.
  std::vector<std::string> Heads() {
    std::lock_guard g(m);
    return heads;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard g(m);
    return bodies;
  }
  // A reply with that status and body.
  static std::string Reply(int aCode, const std::string& aBody, const std::string& aExtra = {}) {
    return "HTTP/1.1 " + std::to_string(aCode) + " S\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n" +
           aExtra + "\r\n" + aBody;
  }

 private:
  void Serve(jxo::plat::IoHandler& io) {
    io.ReadTimeoutMs = 5000;
    std::string head, length;
    for (std::string line; !(line = io.ReadLn()).empty();) {
      head += line + "\n";
      if (line.rfind("Content-Length: ", 0) == 0) length = line.substr(16);
    }
    const auto body = length.empty() ? jxo::plat::Bytes() : io.ReadBytes(std::stoul(length));
    {
      std::lock_guard g(m);
      heads.push_back(head);
      bodies.emplace_back(body.begin(), body.end());
    }
    const size_t sp = head.find(' ');
    io.Write(reply(head.substr(sp + 1, head.find(" HTTP/") - sp - 1)));
    io.Disconnect();
  }

  std::mutex m;
  std::vector<std::string> heads, bodies;
  bool tls = false;

 public:
  jxo::plat::TcpServer server;  // last: stopped before what its hooks use goes
};

}  // namespace jxo::test
