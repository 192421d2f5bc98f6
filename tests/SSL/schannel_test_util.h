#pragma once
// Our own TLS server on loopback for the SChannel-style handler's tests: it
// echoes what it reads, chooses "http/1.1" by ALPN and closes on "bye\n".
#include <string>
#include <vector>

#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "test_certs.h"

namespace schanneltest {

struct EchoServer {
  explicit EchoServer(const std::string& cert = jxo::test::GetTestCerts().serverCert,
                      const std::string& key = jxo::test::GetTestCerts().serverKey) {
    jxo::plat::TlsOptions o;
    o.CertFile = cert;
    o.KeyFile = key;
    auto factory = std::make_shared<jxo::plat::TlsServerIoHandlerFactory>(
        std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Server, o));
    factory->OnALPNSelect = [](const std::vector<std::string>&, std::string& chosen) { chosen = "http/1.1"; };
    server.IoHandlerFactory = factory;
    server.AddBinding("127.0.0.1", 0);
    server.OnExecute = [](const jxo::plat::TcpServerConnectionPtr& c) {
      if (!c->Io().CheckForDataOnSource(250)) return;
      const std::vector<uint8_t> in = c->Io().ReadAvailable();
      if (std::string(in.begin(), in.end()) == "bye\n") return c->Disconnect();
      c->Io().Write(in);
    };
    server.Start();
  }
  uint16_t Port() { return server.Bindings[0].BoundPort; }
  jxo::plat::TcpServer server;
};

}  // namespace schanneltest
