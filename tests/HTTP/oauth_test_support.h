#pragma once
// A WebSocket server on a free loopback port that hands plain HTTP requests
// to OAuth services (the first that answers) and hosts the "echo"
// sub-protocol; with TLS it uses the test certificates.
#include <memory>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "jxoHTTP_Client.h"
#include "jxoHTTP_OAuth_Server.h"
#include "test_certs.h"

namespace jxo::test {

struct OAuthWSServer {
  srvtest::Echo echo;
  TjxoWebSocketServer server;

  OAuthWSServer(std::vector<TjxoHTTPComponentServer_OAuth2_Base*> aServices, bool aTLS) {
    server.RegisterProtocol(&echo);
    server.OnUnknownProtocol = [services = std::move(aServices)](TjxoWSConnection* c, bool& Accept) {
      for (auto* s : services)
        if (jxoOAuthServeRequest(*s, c)) break;
      Accept = false;
    };
    if (aTLS) {
      server.SSLOptions().CertFile = GetTestCerts().serverCert;
      server.SSLOptions().KeyFile = GetTestCerts().serverKey;
      server.SetSSL(true);
    }
    srvtest::Listen(server);
  }
  ~OAuthWSServer() { server.SetActive(false); }
  std::string Base() {
    return (server.SSL() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.BoundPort());
  }
};

// An HTTP client that trusts the test CA, follows no redirect and raises for
// no status (the test reads it).
inline std::unique_ptr<TjxoIdHTTP> Browser() {
  auto http = std::make_unique<TjxoIdHTTP>();
  http->TLSOptions().RootCertFile = GetTestCerts().caCert;
  http->HandleRedirects = false;
  http->RaiseProtocolErrors = false;
  return http;
}

}  // namespace jxo::test
