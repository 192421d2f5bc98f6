// The HTTP server variant routing to the OAuth2 server and the provider login
// by itself (no application glue), over TLS: Python's OAuth2 client
// (requests-oauthlib) runs every flow against it, curl fetches tokens and
// guarded pages over HTTP/1.1 and HTTP/2, and the provider login (curl with a
// cookie jar as the browser) guards only its private endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "jxoHTTP_OAuth2_Server.h"
#include "jxoWebSocket_HTTPServer.h"
#include "oauth_test_support.h"
#include "test_certs.h"
#include "test_process.h"
#include "test_proxies.h"
#include "test_pyscript.h"

using namespace jxo::test;

namespace {

// Used both to register the app and in the authorization request, so that the two agree.
const char kRedirect[] = "https://client.example/cb";

// Tells by the exit code whether curl can be run; the tests that need it skip themselves when it
// can't.
bool HaveCurl() { return RunProgram({"curl", "--version"}) == 0; }

// A server on a local port with authentication on, plus curl as its client. The protocol object
// stands before the server because the server is given its address: members are destroyed in
// reverse order, so the protocol goes last.
struct TLSHTTPServer {
  srvtest::Echo echo;
  TjxoWSHTTPServer server;
  explicit TLSHTTPServer(bool aTLS = true) {
    server.RegisterProtocol(&echo);
    server.HTTP2Options().Enabled = true;
    // The certificate is set for the clear-text variant too; SetSSL alone decides whether it is
    // used.
    server.SSLOptions().CertFile = GetTestCerts().serverCert;
    server.SSLOptions().KeyFile = GetTestCerts().serverKey;
    server.SetSSL(aTLS);
    server.Authentication().Enabled = true;
    // The page names the requested path, so a test can see that the request got past the guard to
    // this handler, and for which document.
    server.OnCommandGet = [](TjxoWSConnection*, TjxoHTTPServerRequest& aRequest, TjxoHTTPServerResponse& aResponse) {
      aResponse.ContentText = "page " + aRequest.Document;
    };
  }
  // Runs before the members are destroyed, so the server is shut down while the protocol it was
  // given still exists.
  ~TLSHTTPServer() { server.ShutdownLive(); }
  void Start() { srvtest::Listen(server); }
  // Call it after Start, since the address contains the port that the server is bound to.
  std::string Base() {
    return (server.SSL() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.BoundPort());
  }
  // "<status>|<headers and body>" of curl over HTTP/1.1 or HTTP/2.
  std::string Curl(bool aHTTP2, const std::string& aPath, const std::vector<std::string>& aExtra = {}) {
    // Over TLS, HTTP/2 is agreed on in the handshake. In the clear curl's --http2 would begin with
    // an HTTP/1.1 upgrade, so prior knowledge makes it speak HTTP/2 from the first byte.
    const char* h2 = server.SSL() ? "--http2" : "--http2-prior-knowledge";
    // "-D -" puts the headers on standard output ahead of the body, and "-w" adds the status as a
    // last line of its own. The time limit keeps a hanging server from blocking the test.
    std::vector<std::string> args = {"curl",     "-sS", "--max-time", "30", aHTTP2 ? h2 : "--http1.1",
                                     "--cacert", GetTestCerts().caCert,   "-D", "-", "-w", "\n%{response_code}"};
    // The extra arguments come before the address, so an address among them is fetched first, in
    // the same curl run.
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    args.push_back(Base() + aPath);
    std::string out;
    RunProgram(args, &out);
    // The status follows the last line feed, whatever the body contains: "head\nbody\n200" becomes
    // "200|head\nbody".
    const size_t nl = out.rfind('\n');
    // Output without a line feed is handed back as it is, so a check for a status such as "200|"
    // fails and its message shows the text.
    return nl == std::string::npos ? out : out.substr(nl + 1) + "|" + out.substr(0, nl);
  }
};

TEST(HttpServerOAuth, PythonOAuthlibClientRunsEveryFlowWithoutGlue) {
  if (!HavePythonModule("requests_oauthlib")) GTEST_SKIP() << "python3-requests-oauthlib is missing";
  // Declared before the server below, which only gets its address, so that it is still there while
  // the server shuts down.
  TjxoHTTPComponentServer_OAuth2 oauth;
  oauth.CodeLifeTime = 3000;
  std::string clientId, secret;
  // The client id and the secret are results of this call; everything that follows depends on
  // them, hence the assertion.
  ASSERT_TRUE(oauth.RegisterApp("demo", kRedirect, clientId, secret));
  oauth.OnOAuth2Authentication = [](TjxoWSConnection*, TjxoHTTPOAuth2Request*, const std::string& aUser,
                                    const std::string& aPassword, bool& Authenticated) {
    // The handler decides about the user alone: one name and password pass, and every other pair
    // sets the flag to false.
    Authenticated = aUser == "alice" && aPassword == "wonderland";
  };
  TLSHTTPServer s;
  s.server.Authentication().OAuth.OAuth2 = &oauth;
  s.Start();

  std::string output;
  // Returns the names of the steps that passed. Looking up each expected name makes a step that
  // never ran fail just like one that went wrong, with the client's output in the message.
  const auto passed = RunOauthlibClient(s.Base(), clientId, secret, kRedirect, "3", output);
  for (const std::string& step : kOauthlibClientSteps)
    EXPECT_TRUE(passed.count(step)) << step << "\n" << output;
}

TEST(HttpServerOAuth, CurlGetsTokensAndPagesOverBothWires) {
  if (!HaveCurl()) GTEST_SKIP() << "curl missing";
  TjxoHTTPComponentServer_OAuth2 oauth;
  std::string clientId, secret;
  ASSERT_TRUE(oauth.RegisterApp("demo", kRedirect, clientId, secret));
  TLSHTTPServer s;
  s.server.Authentication().OAuth.OAuth2 = &oauth;
  s.Start();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // "-u" sends the client id and secret as HTTP Basic credentials; "-d" turns the request into a
    // POST with a form body.
    const std::string grant = s.Curl(h2, "/jxo/oauth2/token", {"-u", clientId + ":" + secret, "-d",
                                                               "grant_type=client_credentials"});
    ASSERT_EQ(grant.substr(0, 4), "200|") << grant;
    // Header names are lower case in HTTP/2, so the pattern accepts both spellings.
    EXPECT_TRUE(std::regex_search(grant, std::regex("[Cc]ache-[Cc]ontrol: no-store"))) << grant;
    std::smatch m;
    // The token is 64 lower-case hex digits. An assertion is needed here because m[1] is read
    // next.
    ASSERT_TRUE(std::regex_search(grant, m, std::regex("\"access_token\":\"([0-9a-f]{64})\""))) << grant;
    const std::string token = m[1];
    // The client id is right and only the secret is wrong, so the refusal comes from the secret
    // check.
    const std::string wrong = s.Curl(h2, "/jxo/oauth2/token", {"-u", clientId + ":nope", "-d",
                                                               "grant_type=client_credentials"});
    EXPECT_EQ(wrong.substr(0, 4), "401|") << wrong;
    EXPECT_NE(wrong.find("invalid_client"), std::string::npos) << wrong;
    // The authorization endpoint shows its sign-in page on either wire.
    const std::string page = s.Curl(h2, "/jxo/oauth2/auth?response_type=code&client_id=" + clientId +
                                            "&redirect_uri=" + kRedirect + "&state=xyz");
    EXPECT_EQ(page.substr(0, 4), "200|") << page;
    EXPECT_NE(page.find("name=\"id\""), std::string::npos) << page;

    // The token issued by the token endpoint is what opens the ordinary page, which ties the two
    // halves of the server together.
    const std::string in = s.Curl(h2, "/doc", {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(in.substr(0, 4), "200|") << in;
    EXPECT_NE(in.find("page /doc"), std::string::npos) << in;
    // The empty entry stands for a request without the header. The other has the form of a real
    // token but was not issued, so the right shape alone must not be enough.
    for (const std::string& bad : {std::string(), std::string(64, 'a')}) {
      const std::string out = s.Curl(h2, "/doc", bad.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"-H", "Authorization: Bearer " + bad});
      EXPECT_EQ(out.substr(0, 4), "401|") << out;
    }
  }
}

// Secrets never travel in the clear: without TLS the endpoints stay shut and
// the request meets the credential check like any other.
TEST(HttpServerOAuth, EndpointsAnswerOnlyOverTLS) {
  if (!HaveCurl()) GTEST_SKIP() << "curl missing";
  TjxoHTTPComponentServer_OAuth2 oauth;
  std::string clientId, secret;
  ASSERT_TRUE(oauth.RegisterApp("demo", kRedirect, clientId, secret));
  TLSHTTPServer s(false);
  s.server.Authentication().OAuth.OAuth2 = &oauth;
  s.Start();
  for (const bool h2 : {false, true}) {
    // The same correct credentials get a token over TLS in the test above, so the 401 here comes
    // from the clear-text connection and not from a wrong secret.
    const std::string grant = s.Curl(h2, "/jxo/oauth2/token", {"-u", clientId + ":" + secret, "-d",
                                                               "grant_type=client_credentials"});
    EXPECT_EQ(grant.substr(0, 4), "401|") << grant;
    EXPECT_EQ(grant.find("access_token"), std::string::npos) << grant;
  }
}

TEST(HttpServerOAuth, ProviderLoginGuardsOnlyPrivateEndpoints) {
  if (!HavePythonModule("oauthlib")) GTEST_SKIP() << "python3-oauthlib is missing";
  if (!HaveCurl()) GTEST_SKIP() << "curl missing";
  const auto& certs = GetTestCerts();
  // The provider runs as its own process with the same server certificate, so the test CA is
  // enough to verify both ends.
  PyScript idp("oauth/oauthlib_provider.py", {certs.serverCert, certs.serverKey, "site", "site secret", "3600"});
  const std::string idpBase = "https://127.0.0.1:" + std::to_string(idp.Port());

  TjxoHTTPComponentServer_OAuth2_Provider login;
  // Needed because the login, acting as a client, calls the provider over HTTPS and has to verify
  // its certificate.
  login.OAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = certs.caCert;
  login.OnOAuth2IsPrivateEndpoint = [](void*, const std::string& aEndpoint, bool& IsPrivate) {
    // rfind with position 0 looks only at the start, so this is a prefix test: "/private/a" is
    // private, "/x/private/" isn't.
    IsPrivate = aEndpoint.rfind("/private/", 0) == 0;
  };
  TLSHTTPServer s;
  s.server.Authentication().OAuth.OAuth2Provider = &login;
  s.Start();
  // Comes after Start because the callback address contains the bound port. The id and secret are
  // those handed to the provider process.
  ASSERT_TRUE(login.RegisterProvider("py", "site", "site secret", idpBase + "/authorize", idpBase + "/token",
                                     "read profile", "/login/py", s.Base() + "/callback/py"));

  // The login runs through the variant: redirect out, callback, cookie.
  auto browser = Browser();
  browser->Get(s.Base() + "/login/py");
  // Each redirect is taken by hand, so that its status and target can be checked before the next
  // step.
  ASSERT_EQ(browser->ResponseCode(), 302);
  KeepCookie(*browser);
  browser->Get(browser->Response().Header("Location"));
  ASSERT_EQ(browser->ResponseCode(), 302);
  const std::string back = browser->Response().Header("Location");
  ASSERT_EQ(back.rfind(s.Base() + "/callback/py?code=", 0), 0u) << back;
  browser->Get(back);
  EXPECT_EQ(browser->ResponseCode(), 200);
  std::smatch m;
  const std::string cookie = browser->Response().Header("Set-Cookie");
  // The cookie holds a 64-digit id and must be marked Secure and HttpOnly; the id is taken out for
  // the table below.
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("jxoOAuth2Token=([0-9a-f]{64}); Path=/; Secure; HttpOnly")))
      << cookie;
  const std::string id = m[1];

  // Each row has a path, extra curl arguments and the expected status. The private path is tried
  // without an id, with an unknown one, with the right one behind another cookie, and with the
  // right one as a bearer token.
  const struct {
    const char* Path;
    std::vector<std::string> Extra;
    const char* Status;
  } rows[] = {
      {"/public/a", {}, "200|"},
      {"/private/a", {}, "401|"},
      {"/private/a", {"-H", "Cookie: jxoOAuth2Token=" + std::string(64, 'a')}, "401|"},
      {"/private/a", {"-H", "Cookie: theme=dark; jxoOAuth2Token=" + id}, "200|"},
      {"/private/a", {"-H", "Authorization: Bearer " + id}, "200|"},
  };
  for (const bool h2 : {false, true})
    for (const auto& r : rows) {
      const std::string reply = s.Curl(h2, r.Path, r.Extra);
      EXPECT_EQ(reply.substr(0, 4), r.Status) << (h2 ? "HTTP/2 " : "HTTP/1.1 ") << r.Path << " " << reply;
      // Only a successful reply has the page text; for a 401 the status says it all.
      if (std::string(r.Status) == "200|") {
        EXPECT_NE(reply.find(std::string("page ") + r.Path), std::string::npos) << reply;
      }
    }
  // curl as the browser, with a cookie jar: it follows the login out to the
  // provider and back to the callback, keeping the login cookie, and the jar
  // then opens the private pages.
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // A new directory for each wire gives an empty jar, so the second round has to log in by
    // itself and can't use the first one's cookie.
    const std::filesystem::path dir = MakeTempDir("jxo_oauth_jar_");
    const std::string jar = (dir / "jar").string();
    // "-L" follows the redirects, "-c" writes the jar and "-b" reads it and turns cookies on. The
    // status printed last belongs to the end of the chain, so "200|" means that the callback
    // answered.
    const std::string landed = s.Curl(h2, "/login/py", {"-L", "-c", jar, "-b", jar});
    EXPECT_EQ(landed.substr(0, 4), "200|") << landed;
    EXPECT_NE(landed.find(TjxoHTTPComponentClient_OAuth2::kSuccessText), std::string::npos) << landed;
    // Nothing but the jar is passed, so the page opens only if the login cookie was saved in it.
    const std::string page = s.Curl(h2, "/private/a", {"-b", jar});
    EXPECT_EQ(page.substr(0, 4), "200|") << page;
    std::filesystem::remove_all(dir);
  }
  // The login's redirect goes out on the request's HTTP/2 stream too.
  const std::string out = s.Curl(true, "/login/py");
  // Without "-L" curl stops at the first answer, so the redirect itself can be checked.
  EXPECT_EQ(out.substr(0, 4), "302|") << out;
  EXPECT_NE(out.find("location: " + idpBase + "/authorize?"), std::string::npos) << out;
}

// The application's answer to an unknown token (here: off to the login) is
// the reply, written on the request's own wire.
TEST(HttpServerOAuth, UnknownTokenEventAnswersThePrivateRequest) {
  if (!HaveCurl()) GTEST_SKIP() << "curl missing";
  TjxoHTTPComponentServer_OAuth2_Provider login;
  // No provider is registered here; the two events alone decide what the private request gets.
  login.OnOAuth2IsPrivateEndpoint = [](void*, const std::string& aEndpoint, bool& IsPrivate) {
    IsPrivate = aEndpoint == "/private/a";
  };
  login.OnOAuth2ProviderTokenUnknown = [](void*, TjxoWSConnection*, const std::string& aEndpoint,
                                          TjxoHTTPOAuth2ProviderResponse& Response) {
    // Setting the address is enough to answer with a redirect: for "/private/a" it becomes
    // "/login/py?from=/private/a". curl sends no token at all below, so the event also covers a
    // request without one.
    Response.RedirectURL = "/login/py?from=" + aEndpoint;
  };
  TLSHTTPServer s;
  s.server.Authentication().OAuth.OAuth2Provider = &login;
  s.Start();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // A public page first, then the private one (on one connection over HTTP/2).
    const std::string out = s.Curl(h2, "/private/a", {s.Base() + "/public/b"});
    // The public address goes first in the argument list, so the last status printed is that of
    // the private page.
    EXPECT_EQ(out.substr(0, 4), "302|") << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("HTTP/[0-9.]+ 302"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("[Ll]ocation: /login/py\\?from=/private/a"))) << out;
    // The output holds both replies, so this shows that the public page was still served normally
    // in the same run.
    EXPECT_NE(out.find("page /public/b"), std::string::npos) << out;
  }
}

}  // namespace
