// The OAuth2 client and its loopback redirect listener: the code flow with
// PKCE, token use, timed refresh and the client-credentials grant against a
// provider built on Python's oauthlib (curl as the browser) and against our
// own OAuth2 server, and one table of hostile and
// edge redirects and token replies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "jxoHTTP_OAuth2_Client.h"
#include "jxoHTTP_OAuth2_Server.h"
#include "jxoPlatform_Shell.h"
#include "oauth_test_support.h"
#include "jxoPlatform_TLS.h"
#include "test_certs.h"
#include "test_http_stub.h"
#include "test_pyscript.h"
#include "test_timing.h"

using namespace jxo::test;

namespace {

// What a client reported through the token-source events.
struct Reports {
  // Guards both lists, since reports can arrive while the test thread is polling them.
  std::mutex m;
  std::vector<std::string> tokens, errors;
  // Tokens are kept in order of arrival. Errors become "error: description", so one without an
  // error code starts with ": ".
  void Bind(TjxoHTTPComponentClient_OAuth2& aClient) {
    aClient.SetOnAuthToken([this](jxo::plat::Component*, const std::string&, const std::string& Token,
                                  const std::string&) {
      std::lock_guard g(m);
      tokens.push_back(Token);
    });
    aClient.SetOnAuthTokenError([this](jxo::plat::Component*, const std::string& Error,
                                       const std::string& Description, const std::string&) {
      std::lock_guard g(m);
      errors.push_back(Error + ": " + Description);
    });
  }
  size_t TokenCount() {
    std::lock_guard g(m);
    return tokens.size();
  }
  // An index with no token yet gives an empty string, so tests can compare with "" to say that no
  // token was handed out.
  std::string Token(size_t i) {
    std::lock_guard g(m);
    return i < tokens.size() ? tokens[i] : std::string();
  }
  // Returns a copy made under the lock, so the caller can walk it while more errors come in.
  std::vector<std::string> Errors() {
    std::lock_guard g(m);
    return errors;
  }
};

std::string Location(TjxoIdHTTP& aHttp) { return aHttp.Response().Header("Location"); }

// Stands in for the browser while a test runs.
class BrowserStandIn {
 public:
  // Setting a handler returns the one before it, which the destructor puts back. The replacement
  // therefore lasts as long as this object's scope, even when an assertion leaves the test early.
  explicit BrowserStandIn(jxo::plat::OpenURLHandler aHandler) {
    FOld = jxo::plat::SetOpenURLHandler(std::move(aHandler));
  }
  ~BrowserStandIn() { jxo::plat::SetOpenURLHandler(FOld); }

 private:
  jxo::plat::OpenURLHandler FOld;
};

// Gives a client the settings the tests share. Port 0 lets the system pick a free port for the
// listener, and the test CA lets the client verify the local HTTPS endpoints.
void SetUpClient(TjxoHTTPComponentClient_OAuth2& aClient, const std::string& aAuthURL, const std::string& aTokenURL,
                 const std::string& aClientId, const std::string& aSecret) {
  aClient.AuthorizationServerOptions().AuthURL = aAuthURL;
  aClient.AuthorizationServerOptions().TokenURL = aTokenURL;
  // Uneven blanks and line breaks on purpose: scopes are entered one per line and have to be
  // trimmed before they are joined.
  aClient.AuthorizationServerOptions().Scope.SetText("read\n write ");
  aClient.OAuth2Options().ClientId = aClientId;
  aClient.OAuth2Options().ClientSecret = aSecret;
  aClient.LocalServerOptions().Port = 0;
  aClient.HTTPClientOptions().TLSOptions.RootCertFile = GetTestCerts().caCert;
}

TEST(OAuth2Client, CodeFlowWithPKCEUseAndRefreshAgainstOauthlibProvider) {
  if (!HavePythonModule("oauthlib")) GTEST_SKIP() << "python3-oauthlib is missing";
  const auto& certs = GetTestCerts();
  // The secret holds characters with a meaning in form data, so it matches at the provider only if
  // the client encodes it. The last argument is the token lifetime in seconds.
  PyScript provider("oauth/oauthlib_provider.py", {certs.serverCert, certs.serverKey, "our-app", "s3cr+t&=%", "2"});
  const std::string base = "https://127.0.0.1:" + std::to_string(provider.Port());
  TjxoHTTPComponentClient_OAuth2 client;
  SetUpClient(client, base + "/authorize", base + "/token", "our-app", "s3cr+t&=%");
  Reports reports;
  reports.Bind(client);
  std::string browsed;
  // curl is the browser: the provider approves at once and curl follows it back to the listener.
  BrowserStandIn browser([&](const std::string& aURL) {
    // Waits for curl to finish, so the redirect has been followed to the listener and answered
    // before this handler returns. The "-w" text adds a last line with the status and the final
    // URL.
    return RunProgram({"curl", "-sS", "-L", "--max-time", "10", "--cacert", certs.caCert, "-w",
                       "\n%{http_code} %{url_effective}", aURL},
                      &browsed) == 0;
  });
  client.Start();
  // Everything before the last line break is the page the listener served; the rest is the line
  // that curl added.
  EXPECT_EQ(browsed.substr(0, browsed.rfind('\n')), TjxoHTTPComponentClient_OAuth2::kSuccessText) << browsed;
  EXPECT_TRUE(std::regex_search(browsed, std::regex("\n200 http://127\\.0\\.0\\.1:[0-9]+/?\\?code=[^&]+&state=")))
      << browsed;
  ASSERT_EQ(reports.TokenCount(), 1u) << ::testing::PrintToString(reports.Errors());
  EXPECT_TRUE(WaitUntil([&] { return !client.LocalServerActive(); }, 5000)) << "the listener ends with the flow";

  auto api = Browser();
  api->Request.CustomHeaders.Add("Authorization: Bearer " + reports.Token(0));
  EXPECT_EQ(api->Get(base + "/api/me"), R"({"user": "alice"})");

  // A two-second token is refreshed before it expires, and the new one works.
  ASSERT_TRUE(WaitUntil([&] { return reports.TokenCount() >= 2; }, 10000 * kSlowFactor))
      << ::testing::PrintToString(reports.Errors());
  EXPECT_NE(reports.Token(1), reports.Token(0));
  auto api2 = Browser();
  api2->Request.CustomHeaders.Add("Authorization: Bearer " + reports.Token(1));
  EXPECT_EQ(api2->Get(base + "/api/me"), R"({"user": "alice"})");
  client.Stop();

  // The HTTP client takes its bearer token from an OAuth2 client.
  TjxoHTTPComponentClient_OAuth2 source;
  SetUpClient(source, base + "/authorize", base + "/token", "our-app", "s3cr+t&=%");
  auto consumer = Browser();
  consumer->Authentication().Token.OAuth = &source;
  EXPECT_EQ(consumer->Get(base + "/api/me"), R"({"user": "alice"})");
  source.Stop();

  // The client-credentials grant needs no browser and no listener.
  TjxoHTTPComponentClient_OAuth2 service;
  SetUpClient(service, base + "/authorize", base + "/token", "our-app", "s3cr+t&=%");
  service.OAuth2Options().GrantType = auth2ClientCredentials;
  Reports serviceReports;
  serviceReports.Bind(service);
  service.Start();
  ASSERT_EQ(serviceReports.TokenCount(), 1u) << ::testing::PrintToString(serviceReports.Errors());
  auto api3 = Browser();
  api3->Request.CustomHeaders.Add("Authorization: Bearer " + serviceReports.Token(0));
  // The provider names the app here instead of alice, which shows that the token was issued to the
  // client itself.
  EXPECT_EQ(api3->Get(base + "/api/me"), R"({"user": "client:our-app"})");
  service.Stop();
  // The provider logs each token request after answering it: its lines may
  // come a moment after the client has its token.
  for (const char* line : {"token-request pkce authorization_code", "token-request plain refresh_token",
                           "token-request plain client_credentials"})
    EXPECT_TRUE(WaitUntil([&] { return provider.Output().find(line) != std::string::npos; }, 5000))
        << line << "\n" << provider.Output();
  EXPECT_TRUE(reports.Errors().empty()) << ::testing::PrintToString(reports.Errors());
}

TEST(OAuth2Client, CodeFlowAndRefreshAgainstOurServer) {
  TjxoHTTPComponentServer_OAuth2 oauth;
  oauth.OnOAuth2Authentication = [](TjxoWSConnection*, TjxoHTTPOAuth2Request*, const std::string& aUser,
                                    const std::string& aPassword, bool& Authenticated) {
    Authenticated = aUser == "alice" && aPassword == "pw";
  };
  OAuthWSServer ws({&oauth}, true);
  const std::string base = ws.Base();

  TjxoHTTPComponentClient_OAuth2 client;
  ASSERT_TRUE(client.StartLocalServer());  // its URL is the redirect URI the app registers
  std::string clientId, secret;
  // The order matters: the listener must run first because its URL is registered with the app, and
  // registering yields the id and secret that SetUpClient needs.
  ASSERT_TRUE(oauth.RegisterApp("ours", client.LocalServerOptions().GetURL(), clientId, secret));
  // Tokens live two seconds, so refreshes happen within the test's waiting time.
  oauth.GetApp("ours")->ExpiresIn = 2;
  SetUpClient(client, base + "/jxo/oauth2/auth", base + "/jxo/oauth2/token", clientId, secret);
  Reports reports;
  reports.Bind(client);
  // Plays the user at the sign-in page: it loads the page, takes the 64-digit id out of the form,
  // posts it with the name and password, and then visits the address in the Location header, which
  // leads back to the listener. A page without the id makes it return false, which counts as a
  // browser that did not open.
  BrowserStandIn browser([&](const std::string& aURL) {
    auto http = Browser();
    const std::string page = http->Get(aURL);
    std::smatch id;
    if (!std::regex_search(page, id, std::regex(R"re(name="id" value="([0-9a-f]{64})")re"))) return false;
    http->Post(base + "/jxo/oauth2/auth", "request_type=sign-in&username=alice&password=pw&id=" + id[1].str());
    const std::string back = Location(*http);
    http->Get(back);
    return http->ResponseCode() == 200;
  });
  client.Start();
  ASSERT_EQ(reports.TokenCount(), 1u) << ::testing::PrintToString(reports.Errors());
  EXPECT_TRUE(oauth.IsOAuth2TokenValid(nullptr, reports.Token(0)));
  ASSERT_TRUE(WaitUntil([&] { return reports.TokenCount() >= 3; }, 15000 * kSlowFactor))
      << "two refreshes, the second with the refresh token kept from the first reply "
      << ::testing::PrintToString(reports.Errors());
  EXPECT_FALSE(oauth.IsOAuth2TokenValid(nullptr, reports.Token(0)));
  // Another refresh may arrive between the wait and this check and replace the third token, so the
  // fourth is accepted as well. Token gives an empty string if there is no fourth.
  EXPECT_TRUE(oauth.IsOAuth2TokenValid(nullptr, reports.Token(2)) ||
              oauth.IsOAuth2TokenValid(nullptr, reports.Token(3)));
  client.Stop();

  // The client-credentials grant needs no browser and no listener.
  TjxoHTTPComponentClient_OAuth2 service;
  SetUpClient(service, base + "/jxo/oauth2/auth", base + "/jxo/oauth2/token", clientId, secret);
  service.OAuth2Options().GrantType = auth2ClientCredentials;
  service.LocalServerOptions().Port = 1;  // would not bind
  Reports serviceReports;
  serviceReports.Bind(service);
  service.Start();
  ASSERT_EQ(serviceReports.TokenCount(), 1u) << ::testing::PrintToString(serviceReports.Errors());
  EXPECT_TRUE(oauth.IsOAuth2TokenValid(nullptr, serviceReports.Token(0)));
  // The port set above could not be bound, so the flow succeeds only if this grant leaves the
  // listener alone.
  EXPECT_FALSE(service.LocalServerActive());
}

TEST(OAuth2Client, HostileAndEdgeRedirectsAndTokenReplies) {
  struct Row {
    const char* name;
    std::string query;       // what reaches the listener ("S1" is the state sent)
    std::string tokenReply;  // the token endpoint's reply (empty: not asked)
    int status;              // the listener's answer
    std::string token;       // the token handed out, if any
    std::string error;       // start of the error reported, if any
  };
  const std::string ok = R"({"access_token":"tok","token_type":"Bearer","expires_in":3600,"refresh_token":"r"})";
  // The listener passes on the status of the token endpoint, so 201, 302 and 400 come back
  // unchanged, while a wrong or absent state gives 500 and an error from the provider gives 400.
  // An empty tokenReply also means that the token endpoint must not be contacted.
  const std::vector<Row> rows = {
      {"code", "code=c1&state=S1", HttpStub::Reply(200, ok), 200, "tok", ""},
      {"2xx is success", "code=c1&state=S1", HttpStub::Reply(201, ok), 201, "tok", ""},
      {"wrong state", "code=c1&state=S2", "", 500, "", ": State Value S2 is different from request S1"},
      {"no state", "code=c1", "", 500, "", ": State Value  is different"},
      {"provider error", "error=access_denied&error_description=no+way&state=S1", "", 400, "",
       "access_denied: no way"},
      {"200 without access_token", "code=c1&state=S1", HttpStub::Reply(200, R"({"token_type":"Bearer"})"), 200, "",
       "invalid_request: The token reply carries no access_token"},
      {"400 invalid_grant", "code=c1&state=S1",
       HttpStub::Reply(400, R"({"error":"invalid_grant","error_description":"bad code"})"), 400, "",
       "invalid_grant: bad code"},
      {"redirect is no token", "code=c1&state=S1", HttpStub::Reply(302, "", "Location: https://x/\r\n"), 302, "",
       "invalid_request"},
      {"server error", "code=c1&state=S1", HttpStub::Reply(500, "boom"), 500, "", "invalid_request: boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stub speaks TLS because the client refuses a plain http token URL.
    HttpStub stub(TlsFactory());
    stub.reply = [&](const std::string&) { return row.tokenReply; };
    TjxoHTTPComponentClient_OAuth2 client;
    SetUpClient(client, "https://auth.invalid/a", stub.Base() + "/token", "id", "sec");
    Reports reports;
    reports.Bind(client);
    // Starts the listener alone, without Start and its browser step. The test sets the expected
    // state itself and sends the redirect as an ordinary request, so the authorization URL is
    // never visited.
    ASSERT_TRUE(client.StartLocalServer());
    client.OAuth2Options().SetState("S1");
    auto http = Browser();
    const std::string answer = http->Get(client.LocalServerOptions().GetURL() + "/?" + row.query);
    EXPECT_EQ(http->ResponseCode(), row.status) << answer;
    EXPECT_EQ(reports.Token(0), row.token);
    // A redirect refused for its state or carrying a provider error must not cost a token request,
    // and an accepted one makes exactly one.
    EXPECT_EQ(stub.Bodies().size(), row.tokenReply.empty() ? 0u : 1u);
    const auto errors = reports.Errors();
    if (row.error.empty()) {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    } else {
      ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
      EXPECT_NE(errors[0].find(row.error), std::string::npos) << errors[0];
    }
    if (!row.token.empty()) {
      // Refreshed a tenth of its life early (at most a minute).
      EXPECT_EQ(client.RefreshTimerInterval(), 3540000);
      // The redirect_uri must be the listener's own URL, encoded as a query value, and the fields
      // are compared in their exact order.
      EXPECT_EQ(stub.Bodies()[0],
                "grant_type=authorization_code&code=c1&redirect_uri=" +
                    jxoEncodeQueryValue(client.LocalServerOptions().GetURL()) + "&client_id=id&client_secret=sec");
    }
    // Checked for every row, so a refused redirect closes the listener just as a successful one
    // does.
    EXPECT_TRUE(WaitUntil([&] { return !client.LocalServerActive(); }, 5000)) << "one answer ends the listener";
  }
}

// The refresh comes before expiry for every lifetime a token reply names,
// also one past the timer's range.
TEST(OAuth2Client, RefreshTimerForEveryLifetime) {
  // Intervals are in milliseconds. For 5 seconds a tenth is half a second, which leaves 4500; 1
  // second gives 1000; and 0 gives -1 instead of an interval. For 5184000 seconds the result would
  // be 5183940000, more than a 32-bit timer can hold, so it is held at INT32_MAX. The last row is
  // already too large for 32 bits when counted in seconds.
  const struct {
    const char* ExpiresIn;
    int Interval;
  } rows[] = {
      {"3600", 3540000},          {"5", 4500},          {"1", 1000},
      {"0", -1},                  {"5184000", INT32_MAX}, {"99999999999", INT32_MAX},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ExpiresIn);
    HttpStub stub(TlsFactory());
    stub.reply = [&](const std::string&) {
      return HttpStub::Reply(200, std::string(R"({"access_token":"a","expires_in":)") + r.ExpiresIn + "}");
    };
    TjxoHTTPComponentClient_OAuth2 client;
    SetUpClient(client, "https://auth.invalid/a", stub.Base() + "/token", "id", "sec");
    std::string text, response;
    // Calls the token request directly, so neither a listener nor a browser takes part.
    EXPECT_TRUE(client.RequestAccessToken("c", text, response)) << text;
    EXPECT_EQ(client.RefreshTimerInterval(), r.Interval);
  }
}

TEST(OAuth2Client, RefusesPlainTokenURLAndEncodesEveryValue) {
  // Built without a TLS factory, so its base URL is plain http.
  HttpStub plain;
  plain.reply = [](const std::string&) { return HttpStub::Reply(200, "{}"); };
  TjxoHTTPComponentClient_OAuth2 client;
  SetUpClient(client, "https://auth.invalid/a", plain.Base() + "/token", "id", "sec");
  client.OAuth2Options().GrantType = auth2ClientCredentials;
  Reports reports;
  reports.Bind(client);
  std::string text, response;
  EXPECT_FALSE(client.RequestAccessToken("c", text, response));
  EXPECT_EQ(text, "Token URL must use https");
  client.Start();
  EXPECT_TRUE(plain.Bodies().empty()) << "the secret never goes over plain HTTP";
  // Two equal entries are expected: one from the direct RequestAccessToken call and one from
  // Start.
  EXPECT_EQ(reports.Errors(), (std::vector<std::string>{"invalid_request: Token URL must use https",
                                                        "invalid_request: Token URL must use https"}));

  // Codes, ids and secrets with form metacharacters arrive intact.
  HttpStub tls(TlsFactory());
  tls.reply = [](const std::string&) { return HttpStub::Reply(200, R"({"access_token":"a"})"); };
  // Points the same client at the TLS stub, so the remaining checks differ from the refusal above
  // only in the URL and the values sent.
  client.AuthorizationServerOptions().TokenURL = tls.Base() + "/token";
  client.OAuth2Options().ClientId = "a&b=c";
  client.OAuth2Options().ClientSecret = "p+q %r";
  EXPECT_TRUE(client.RequestAccessToken("x+y&z=%", text, response)) << text;
  ASSERT_EQ(tls.Bodies().size(), 1u);
  // Parsing the body back proves the encoding. Sent raw, "x+y&z=%" would be split at the ampersand
  // and its plus sign read as a blank.
  const TjxoFormItems form = jxoParseFormItems(tls.Bodies()[0]);
  EXPECT_EQ(jxoFormValue(form, "code"), "x+y&z=%");
  EXPECT_EQ(jxoFormValue(form, "client_id"), "a&b=c");
  EXPECT_EQ(jxoFormValue(form, "client_secret"), "p+q %r");
}

TEST(OAuth2Client, ListenerAuthorizationURLAndConfiguration) {
  TjxoHTTPComponentClient_OAuth2 client;
  EXPECT_EQ(client.LocalServerOptions().GetURL(), "http://127.0.0.1:8080");
  // A RedirectURL replaces the address built from IP and port as a whole, query included.
  client.LocalServerOptions().RedirectURL = "https://app.example/cb?x=1";
  EXPECT_EQ(client.LocalServerOptions().GetURL(), "https://app.example/cb?x=1");
  client.LocalServerOptions().RedirectURL.clear();
  client.AuthorizationServerOptions().Scope.SetText("openid\n  email \nprofile");
  EXPECT_EQ(client.AuthorizationServerOptions().GetScopeUnEncoded(), "openid email profile");

  client.AuthorizationServerOptions().AuthURL = "https://auth.example/authorize";
  client.OAuth2Options().ClientId = "abc";
  client.OAuth2Options().SetState("S&1");
  // The blanks between scopes become %20 and the ampersand in the state becomes %26, so neither
  // can break the query apart. The PKCE parameters are absent here and are checked further down on
  // the URL that Start produces.
  EXPECT_EQ(client.GetAuthorizationURL(),
            "https://auth.example/authorize?response_type=code&client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080"
            "&scope=openid%20email%20profile&state=S%261");

  // Configuration errors come before anything starts.
  TjxoHTTPComponentClient_OAuth2 bare;
  bare.LocalServerOptions().Port = 0;
  EXPECT_THROW(bare.Start(), std::exception);
  EXPECT_FALSE(bare.LocalServerActive()) << "a failed start leaves no listener";
  bare.AuthorizationServerOptions().AuthURL = "https://a/";
  bare.AuthorizationServerOptions().TokenURL = "https://a/t";
  bare.OAuth2Options().ClientId = "c";
  {
    BrowserStandIn none([](const std::string&) { return false; });
    try {
      bare.Start();
      ADD_FAILURE() << "no browser, no flow";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "WebBrowser cannot be opened.");
    }
  }
  // OnBeforeAuthorizeCode may take the URL over; the listener then waits.
  std::string shown;
  // Setting Handled keeps Start from opening a browser, and the URL it would have opened is saved
  // for the checks below.
  bare.OnBeforeAuthorizeCode = [&](void*, std::string& URL, bool& Handled) {
    shown = URL;
    Handled = true;
  };
  bare.Start();
  EXPECT_NE(shown.find("&code_challenge="), std::string::npos) << shown;
  EXPECT_NE(shown.find("&code_challenge_method=S256"), std::string::npos) << shown;
  EXPECT_TRUE(bare.LocalServerActive());
  // Starting twice binds once; Stop then start binds afresh.
  const std::string url = bare.LocalServerOptions().GetURL();
  // The port was left to the system, so an unchanged URL shows that the running listener was kept
  // and not bound again.
  EXPECT_TRUE(bare.StartLocalServer());
  EXPECT_EQ(bare.LocalServerOptions().GetURL(), url);
  auto http = Browser();
  // Browsers ask for this icon on their own, so such a request must not be taken for the redirect.
  http->Get(url + "/favicon.ico");
  EXPECT_EQ(http->ResponseCode(), 404);
  EXPECT_TRUE(bare.LocalServerActive()) << "favicon requests do not end the flow";
  bare.Stop();
  EXPECT_FALSE(bare.LocalServerActive());
  EXPECT_TRUE(bare.StartLocalServer());
  EXPECT_TRUE(bare.LocalServerActive());
  bare.Stop();

  TjxoHTTPComponentClient_OAuth2 tls;
  tls.LocalServerOptions().SSL = true;
  EXPECT_THROW(tls.StartLocalServer(), std::exception) << "a setting it cannot honour is refused";
  TjxoHTTPComponentClient_OAuth2 open;
  // This address means all network interfaces, which would let other machines reach the listener.
  open.LocalServerOptions().IP = "0.0.0.0";
  open.LocalServerOptions().Port = 0;
  EXPECT_THROW(open.StartLocalServer(), std::exception) << "the code never reaches another machine";
}

TEST(OAuth2Client, ListenerLogKeepsNoQueryValues) {
  // The process id keeps test runs at the same time from sharing one log file. An old file of that
  // name is removed first because the test reads the first line.
  const std::string log = ::testing::TempDir() + "oauth_listener_" + std::to_string(::getpid()) + ".log";
  std::remove(log.c_str());
  TjxoHTTPComponentClient_OAuth2 client;
  client.LocalServerOptions().Port = 0;
  client.LocalServerOptions().LogOptions.Enabled = true;
  client.LocalServerOptions().LogOptions.FileName = log;
  ASSERT_TRUE(client.StartLocalServer());
  client.OAuth2Options().SetState("S1");
  auto http = Browser();
  // The state differs from S1, so the redirect is refused without a token request, yet it must
  // still be logged.
  http->Get(client.LocalServerOptions().GetURL() + "/?code=secret-code&state=S2");
  std::ifstream in(log);
  std::string line;
  // Read while the client still exists, so the line has to be in the file by the time the request
  // is answered.
  ASSERT_TRUE(std::getline(in, line));
  // Parameter names stay readable and each value is replaced by three asterisks, so neither the
  // code nor the state ends up on disk.
  EXPECT_EQ(line, "GET /?code=***&state=*** HTTP/1.1");
  std::remove(log.c_str());
}

TEST(OAuth2Client, ListenerGivesUpAfterItsTimeOut) {
  TjxoHTTPComponentClient_OAuth2 client;
  client.LocalServerOptions().Port = 0;
  client.LocalServerOptions().TimeOut = 300;
  Reports reports;
  reports.Bind(client);
  ASSERT_TRUE(client.StartLocalServer());
  EXPECT_TRUE(WaitUntil([&] { return !reports.Errors().empty(); }, 10000));
  // Exactly one error is expected, in the form Reports gives it: the code "timeout", a colon and
  // the description.
  EXPECT_EQ(reports.Errors(), (std::vector<std::string>{"timeout: No redirect reached the OAuth listener in time."}));
  // The listener may close a moment after it reports the error, so this waits instead of checking
  // once.
  EXPECT_TRUE(WaitUntil([&] { return !client.LocalServerActive(); }, 5000));
}

}  // namespace
