// Our OAuth2 server with Python's OAuth2 client (python3-requests-oauthlib
// over python3-oauthlib) on loopback TLS: the authorization-code flow with the
// sign-in form, refresh, client credentials, the refusals, and the tokens on
// WebSocket upgrades through the server's authentication chain.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "jxoHTTP_OAuth2_Server.h"
#include "oauth_test_support.h"
#include "test_certs.h"
#include "test_process.h"
#include "test_pyscript.h"

using namespace jxo::test;

namespace {

const char kRedirect[] = "https://client.example/cb";

TEST(OAuth2ServerPeers, PythonOAuthlibClientRunsEveryFlow) {
  if (!HavePythonModule("requests_oauthlib")) GTEST_SKIP() << "python3-requests-oauthlib is missing";
  TjxoHTTPComponentServer_OAuth2 oauth;
  oauth.CodeLifeTime = 3000;
  std::string clientId, secret;
  ASSERT_TRUE(oauth.RegisterApp("demo", kRedirect, clientId, secret));
  oauth.OnOAuth2Authentication = [](TjxoWSConnection*, TjxoHTTPOAuth2Request*, const std::string& aUser,
                                    const std::string& aPassword, bool& Authenticated) {
    Authenticated = aUser == "alice" && aPassword == "wonderland";
  };
  OAuthWSServer ws({&oauth}, true);
  ws.server.Authentication().Enabled = true;
  ws.server.Authentication().OAuth.OAuth2 = &oauth;

  std::string output;
  const auto passed = RunOauthlibClient(ws.Base(), clientId, secret, kRedirect, "3", output);
  for (const std::string& step : kOauthlibClientSteps)
    EXPECT_TRUE(passed.count(step)) << step << "\n" << output;
}

}  // namespace
