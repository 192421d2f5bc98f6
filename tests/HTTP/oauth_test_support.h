#pragma once
// A WebSocket server on a free loopback port that hands plain HTTP requests
// to OAuth services (the first that answers) and hosts the "echo"
// sub-protocol; with TLS it uses the test certificates.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "jxoHTTP_Client.h"
#include "jxoHTTP_OAuth_Server.h"
#include "jxoPlatform_TLS.h"
#include "test_certs.h"
#include "test_process.h"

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

// TLS handlers with the test certificate, for an https stub.
inline std::shared_ptr<jxo::plat::ServerIoHandlerFactory> TlsFactory() {
  jxo::plat::TlsOptions o;
  o.CertFile = GetTestCerts().serverCert;
  o.KeyFile = GetTestCerts().serverKey;
  return std::make_shared<jxo::plat::TlsServerIoHandlerFactory>(
      std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Server, o));
}

// The browser keeps the cookie its last reply set and sends it from then on
// (the provider login's tie between its login and its callback).
inline void KeepCookie(TjxoIdHTTP& aBrowser) {
  const std::string set = aBrowser.Response().Header("Set-Cookie");
  ASSERT_FALSE(set.empty());
  aBrowser.Request.CustomHeaders.Add("Cookie: " + set.substr(0, set.find(';')));
}

// Every step the script below runs.
inline const std::vector<std::string> kOauthlibClientSteps = {
    "wrong-password-refused", "signed-in", "code-exchanged", "upgrade-with-token", "reused-code-refused",
    "refreshed", "upgrade-with-refreshed-token", "old-token-refused", "wrong-secret-refused",
    "unregistered-redirect-refused", "expired-code-refused", "client-credentials",
    "upgrade-with-client-credentials", "client-credentials-wrong-secret-refused", "upgrade-without-token-refused"};

// Runs Python's OAuth2 client script against the OAuth2 server at aBase
// (the test CA trusted); the steps it passed. A failed step fails the test.
inline std::set<std::string> RunOauthlibClient(const std::string& aBase, const std::string& aClientId,
                                               const std::string& aSecret, const std::string& aRedirect,
                                               const std::string& aCodeLifeSeconds, std::string& Output) {
  ChildProcess py;
  py.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/oauth/oauthlib_client.py", aBase,
            GetTestCerts().caCert, aClientId, aSecret, aRedirect, aCodeLifeSeconds});
  EXPECT_EQ(py.Wait(120000), 0) << py.Output();
  Output = py.Output();
  std::set<std::string> passed;
  std::istringstream out(Output);
  for (std::string line; std::getline(out, line);) {
    EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
    if (line.rfind("ok ", 0) == 0) passed.insert(line.substr(3));
  }
  return passed;
}

}  // namespace jxo::test
