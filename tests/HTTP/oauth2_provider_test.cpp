// Sign-in through an external provider (built on Python's oauthlib): the
// login redirect, the callback's code exchange, the cookie it sets, the
// cookie and the token id opening WebSocket upgrades (python3-websockets),
// expiry, and calls to the provider's API with the stored token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "jxoHTTP_OAuth2_Server.h"
#include "oauth_test_support.h"
#include "test_http_stub.h"
#include "test_process.h"
#include "test_pyscript.h"
#include "jxoPlatform_TLS.h"
#include "test_timing.h"

using namespace jxo::test;

namespace {

const char kClient[] = R"PY(
import asyncio, sys, websockets
async def one(url, spec):
    headers = {}
    if spec.startswith('C:'): headers['Cookie'] = spec[2:]
    if spec.startswith('B:'): headers['Authorization'] = 'Bearer ' + spec[2:]
    async with websockets.connect(url, extra_headers=headers, subprotocols=['echo'], open_timeout=5) as ws:
        await ws.send('ping')
        return await asyncio.wait_for(ws.recv(), 5)
async def main():
    for i, spec in enumerate(sys.argv[2:]):
        try:
            print('accepted', i, await one(sys.argv[1], spec), flush=True)
        except Exception as e:
            print('refused', i, getattr(e, 'status_code', type(e).__name__), flush=True)
asyncio.run(main())
)PY";

// The verdict per header spec ("accepted" or "refused <status>").
std::vector<std::string> Upgrades(const std::string& aURL, const std::vector<std::string>& aSpecs) {
  // With -c, Python puts the URL in sys.argv[1] and the specs from sys.argv[2] on. "C:" sends the
  // rest as a Cookie header, "B:" as a Bearer token, and a spec with neither prefix, such as "-",
  // sends no credentials.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", kClient, aURL};
  args.insert(args.end(), aSpecs.begin(), aSpecs.end());
  ChildProcess py;
  py.Start(args);
  // The script catches the exception of each attempt, so a refused upgrade still ends in exit code
  // 0, and another code means that the script itself broke.
  EXPECT_EQ(py.Wait(60000), 0) << py.Output();
  std::vector<std::string> verdicts;
  std::istringstream out(py.Output());
  // Each output line is three words, so "accepted 0 ping" becomes "accepted ping" and the index is
  // dropped. The verdicts keep the order of the specs. A reply with a space in it would shift all
  // the words after it.
  for (std::string kind, index, rest; out >> kind >> index >> rest;) verdicts.push_back(kind + " " + rest);
  return verdicts;
}

TEST(OAuth2Provider, LoginCallbackCookieAndUpgrades) {
  if (!HavePythonModule("oauthlib")) GTEST_SKIP() << "python3-oauthlib is missing";
  const auto& certs = GetTestCerts();
  // The client id and secret given to the provider process must equal those passed to
  // RegisterProvider below, or the provider turns down the code exchange.
  PyScript idp("oauth/oauthlib_provider.py", {certs.serverCert, certs.serverKey, "site", "site secret", "3600"});
  const std::string idpBase = "https://127.0.0.1:" + std::to_string(idp.Port());

  TjxoHTTPComponentServer_OAuth2_Provider login;
  // The component itself calls the provider over HTTPS to exchange the code, so it needs the test
  // CA as its root for the connection to succeed.
  login.OAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = certs.caCert;
  // Atomic because the handler runs while the server deals with requests and the test thread reads
  // the count.
  std::atomic<int> unknown{0};
  login.OnOAuth2ProviderTokenUnknown = [&](void*, TjxoWSConnection*, const std::string&,
                                           TjxoHTTPOAuth2ProviderResponse&) { ++unknown; };
  // The component is declared before the server that keeps a pointer to it, so it is destroyed
  // after it. False selects plain HTTP, which is why the cookies expected below have no Secure
  // attribute.
  OAuthWSServer ws({&login}, false);
  ws.server.Authentication().Enabled = true;
  ws.server.Authentication().OAuth.OAuth2Provider = &login;
  // Registered once the server is up, because the callback URL contains the port that ws.Base()
  // reports.
  ASSERT_TRUE(login.RegisterProvider("py", "site", "site secret", idpBase + "/authorize", idpBase + "/token",
                                     "read profile", "/login/py", ws.Base() + "/callback/py"));

  auto browser = Browser();
  browser->Get(ws.Base() + "/login/py");
  ASSERT_EQ(browser->ResponseCode(), 302);
  // regex_match covers the whole header, the order of the attributes included. The path limits
  // this cookie to the callback, and SameSite=Lax still lets it travel on the top-level redirect
  // back from the provider.
  EXPECT_TRUE(std::regex_match(browser->Response().Header("Set-Cookie"),
                               std::regex("jxoOAuth2Login=[0-9a-f]{64}; Path=/callback/py; HttpOnly; SameSite=Lax; "
                                          "Max-Age=600")))
      << browser->Response().Header("Set-Cookie");
  // Kept before the next Get, whose response replaces the one that holds the cookie.
  KeepCookie(*browser);
  const std::string toProvider = browser->Response().Header("Location");
  // rfind with position 0 compares only at the start, so this is a prefix test.
  EXPECT_EQ(toProvider.rfind(idpBase + "/authorize?response_type=code&client_id=site&redirect_uri=", 0), 0u)
      << toProvider;
  // The state travels through the provider in the URL, while the login cookie stays with the
  // browser. The callback needs both, which is what binds a login to the browser that began it.
  EXPECT_TRUE(std::regex_search(toProvider, std::regex("&state=[0-9A-F]{32}$"))) << toProvider;
  browser->Get(toProvider);
  ASSERT_EQ(browser->ResponseCode(), 302);
  std::string back = browser->Response().Header("Location");
  ASSERT_EQ(back.rfind(ws.Base() + "/callback/py?code=", 0), 0u) << back;

  // Login forgery: another browser that brings this login's callback (the
  // code and state of someone else's sign-in) is refused, and the login is spent.
  auto victim = Browser();
  // The code and the state are genuine here, and only the login cookie is absent. That yields an
  // answered 401, unlike the unanswered callbacks further down.
  EXPECT_EQ(victim->Get(back), login.kUnauthorized);
  EXPECT_EQ(victim->ResponseCode(), 401);
  // Without a token cookie the victim does not end up signed in to someone else's account.
  EXPECT_EQ(victim->Response().Header("Set-Cookie"), "");
  // This browser has the right cookie, yet the victim's attempt has already consumed the login, so
  // the state finds nothing.
  EXPECT_THROW(browser->Get(back), std::exception);
  browser->Get(ws.Base() + "/login/py");
  // Removes the spent login's cookie, so that the next requests carry only the one from the login
  // just begun.
  browser->Request.CustomHeaders.Clear();
  KeepCookie(*browser);
  browser->Get(browser->Response().Header("Location"));
  back = browser->Response().Header("Location");
  ASSERT_EQ(back.rfind(ws.Base() + "/callback/py?code=", 0), 0u) << back;

  // A callback whose state no login made is not ours to answer.
  auto stranger = Browser();
  // The state has the right length and alphabet, so it is the lookup that fails and not a format
  // check.
  EXPECT_THROW(stranger->Get(ws.Base() + "/callback/py?code=x&state=0123456789ABCDEF0123456789ABCDEF"),
               std::exception);

  const std::string page = browser->Get(back);
  EXPECT_EQ(browser->ResponseCode(), 200);
  EXPECT_EQ(page, TjxoHTTPComponentClient_OAuth2::kSuccessText);
  const std::string cookie = browser->Response().Header("Set-Cookie");
  std::smatch m;
  // The 64 digits are the id under which the server stores the token, not the provider's access
  // token. There is no Max-Age because Cookies.MaxAge is left alone here; the TLS test below sets
  // it.
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex("jxoOAuth2Token=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Lax")))
      << cookie;
  const std::string id = m[1];
  // The login is spent: the same callback again is no longer answered.
  EXPECT_THROW(Browser()->Get(back), std::exception);

  // The caller passes only the id. The component finds the stored access token and presents that
  // to the provider, whose answer names the signed-in user.
  EXPECT_EQ(login.Get(id, idpBase + "/api/me", {}), R"({"user": "alice"})");

  const std::string wsURL = "ws://127.0.0.1:" + std::to_string(ws.server.BoundPort()) + "/chat";
  // Five upgrades: the id in a cookie behind an unrelated one, the id as a Bearer token, an
  // unknown id, the provider's own access token, and no credentials. The fourth shows that the
  // access token does not stand in for the id.
  const auto verdicts = Upgrades(wsURL, {"C:theme=dark; jxoOAuth2Token=" + id, "B:" + id, "C:jxoOAuth2Token=" +
                                         std::string(64, 'a'), "B:" + login.GetTokenByID(id)->AccessToken, "-"});
  EXPECT_EQ(verdicts, (std::vector<std::string>{"accepted ping", "accepted ping", "refused 401", "refused 401",
                                                "refused 401"}));
  // The three refusals each report an unknown token. This is only a lower bound;
  // UnknownTokenAnsweredOncePerRequest checks the exact number per request.
  EXPECT_GE(unknown.load(), 3);

  // A token whose provider expiry passes is refused and dropped.
  auto shortLived = login.AddToken(login.GetProvider("py"), "short", "", std::chrono::system_clock::now() +
                                                                            std::chrono::milliseconds(300), "");
  ASSERT_TRUE(shortLived);
  const std::string shortId = shortLived->ID;
  // Has to run within the 300 ms that the token lives.
  EXPECT_TRUE(login.IsOAuth2TokenValid(nullptr, shortId));
  EXPECT_TRUE(WaitUntil([&] { return !login.IsOAuth2TokenValid(nullptr, shortId); }, 5000));
  // The id no longer finds an entry, so expiry removes the token and does not merely change the
  // verdict.
  EXPECT_EQ(login.GetTokenByID(shortId), nullptr);
  // An expiry of "now" is already over when AddToken compares it, so no token is made.
  EXPECT_EQ(login.AddToken(login.GetProvider("py"), "past", "", std::chrono::system_clock::now(), ""), nullptr);
}

TEST(OAuth2Provider, CookieIsSecureOverTLS) {
  if (!HavePythonModule("oauthlib")) GTEST_SKIP() << "python3-oauthlib is missing";
  const auto& certs = GetTestCerts();
  PyScript idp("oauth/oauthlib_provider.py", {certs.serverCert, certs.serverKey, "site", "site secret", "3600"});
  const std::string idpBase = "https://127.0.0.1:" + std::to_string(idp.Port());
  TjxoHTTPComponentServer_OAuth2_Provider login;
  login.OAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = certs.caCert;
  // Shows up as Max-Age=600 in the token cookie checked at the end.
  login.OAuth2Options().Cookies.MaxAge = 600;
  OAuthWSServer ws({&login}, true);
  // Nothing has to listen on the registered callback address, since the test never connects to it.
  // The server handles the callback by its path, although the host and port differ from its own.
  ASSERT_TRUE(login.RegisterProvider("py", "site", "site secret", idpBase + "/authorize", idpBase + "/token", "read",
                                     "/login/py", "http://127.0.0.1:1/callback/py"));
  // The provider sends the browser to the registered callback; the browser
  // stand-in brings its query to this server.
  auto browser = Browser();
  browser->Get(ws.Base() + "/login/py");
  // The login cookie needs Secure as well, not only the token cookie that follows it.
  EXPECT_NE(browser->Response().Header("Set-Cookie").find("; Secure"), std::string::npos);
  KeepCookie(*browser);
  browser->Get(browser->Response().Header("Location"));
  const std::string back = browser->Response().Header("Location");
  ASSERT_NE(back.find("/callback/py?"), std::string::npos) << back;
  browser->Get(ws.Base() + back.substr(back.find("/callback/py?")));
  EXPECT_EQ(browser->ResponseCode(), 200);
  EXPECT_TRUE(std::regex_match(browser->Response().Header("Set-Cookie"),
                               std::regex("jxoOAuth2Token=[0-9a-f]{64}; Path=/; Secure; HttpOnly; Max-Age=600; "
                                          "SameSite=Lax")))
      << browser->Response().Header("Set-Cookie");
}

// The token's lifetime from the provider's reply: DefaultExpiresIn when the
// reply names none (it need not), bounded when it names an absurd one, and a
// refusal when it is already over.
TEST(OAuth2Provider, TokenLifetimeFromTheProvidersReply) {
  using namespace std::chrono;
  // The second reply asks for about 3.2 million years, which would overflow a 64-bit count of
  // nanoseconds, so the lifetime has to land between 50 and 100 years. The last row expects a
  // refusal, so its bounds stay empty and unused.
  const struct {
    const char* Reply;
    int Status;
    seconds AtLeast, AtMost;
  } rows[] = {
      {R"({"access_token":"pa","token_type":"Bearer"})", 200, seconds(120), seconds(120)},
      {R"({"access_token":"pa","expires_in":99999999999999})", 200, hours(24 * 365 * 50), hours(24 * 365 * 100)},
      {R"({"access_token":"pa","expires_in":0})", 401, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Reply);
    HttpStub idp(TlsFactory());
    // The stub gives the same reply on every path, so it can serve as the token endpoint without
    // checking the code.
    idp.reply = [&](const std::string&) { return HttpStub::Reply(200, r.Reply, "Content-Type: application/json\r\n"); };
    TjxoHTTPComponentServer_OAuth2_Provider login;
    login.OAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = GetTestCerts().caCert;
    login.OAuth2Options().DefaultExpiresIn = 120;
    system_clock::time_point expires{};
    // The handler is the way to see the expiry that was computed. The variable it writes is
    // declared before the server and so outlives it.
    login.OnOAuth2ProviderTokenValid = [&](void*, TjxoWSConnection*, TjxoHTTPOAuth2ProviderToken* aToken,
                                           TjxoHTTPOAuth2ProviderResponse&) { expires = aToken->Expires; };
    OAuthWSServer ws({&login}, false);
    ASSERT_TRUE(login.RegisterProvider("p", "c", "s", idp.Base() + "/authorize", idp.Base() + "/token", "",
                                       "/login/p", ws.Base() + "/callback/p"));
    auto browser = Browser();
    browser->Get(ws.Base() + "/login/p");
    KeepCookie(*browser);
    std::smatch m;
    const std::string to = browser->Response().Header("Location");
    // The stub has no authorization page, so the test skips that hop: it takes the state from the
    // redirect and makes up the code itself.
    ASSERT_TRUE(std::regex_search(to, m, std::regex("state=([0-9A-F]{32})"))) << to;
    // Taken before the callback, with the upper bound taken after it. With 120 seconds on both
    // sides, the expiry must lie between the two clock readings plus 120, however slow the
    // exchange was.
    const auto before = system_clock::now();
    browser->Get(ws.Base() + "/callback/p?code=c1&state=" + m[1].str());
    EXPECT_EQ(browser->ResponseCode(), r.Status);
    if (r.Status == 200) {
      EXPECT_GE(expires, before + r.AtLeast);
      EXPECT_LE(expires, system_clock::now() + r.AtMost);
    }
    // Holds for the refused row too: the code is exchanged exactly once, and the lifetime is
    // judged from the reply.
    ASSERT_EQ(idp.Bodies().size(), 1u);
    EXPECT_NE(idp.Bodies()[0].find("code=c1"), std::string::npos) << idp.Bodies()[0];
  }
}

// Login and callback are told apart by the exact path, also when the login
// path is a prefix of the callback's (a callback taken for a login loops).
TEST(OAuth2Provider, LoginAndCallbackByExactPath) {
  TjxoHTTPComponentServer_OAuth2_Provider login;
  login.RegisterProvider("p", "c", "s", "https://a/", "https://a/t", "", "/login/x", "http://h/login/x/callback");
  // The query is not part of the comparison, so /login/x?next=%2F still is the login. /login/xy
  // only shares a prefix, and a POST to the login path does not count.
  const struct {
    const char* Line;
    bool Login, Callback;
  } rows[] = {
      {"GET /login/x HTTP/1.1", true, false},
      {"GET /login/x?next=%2F HTTP/1.1", true, false},
      {"GET /login/x/callback?code=a&state=b HTTP/1.1", false, true},
      {"GET /login/xy HTTP/1.1", false, false},
      {"POST /login/x HTTP/1.1", false, false},
  };
  for (const auto& r : rows) {
    jxo::plat::StringList headers;
    headers.Add(r.Line);
    // Names the login path in every row, so a search through all the headers instead of the
    // request line would give false matches.
    headers.Add("Referer: http://h/login/x");
    EXPECT_EQ(login.GetProviderByLoginRequest(headers) != nullptr, r.Login) << r.Line;
    EXPECT_EQ(login.GetProviderByCallbackRequest(headers) != nullptr, r.Callback) << r.Line;
  }
}

// Logins that never come back cannot pile up: they are capped and expire.
TEST(OAuth2Provider, AbandonedLoginsAreCappedAndExpire) {
  TjxoHTTPComponentServer_OAuth2_Provider login;
  login.RegisterProvider("p", "c", "s", "https://a/", "https://a/t", "", "/login", "http://127.0.0.1/cb");
  auto provider = login.GetProvider("p");
  provider->MaxLogins = 3;
  // With true GetClient begins a login when the key is new; with false it only looks one up.
  for (const char* key : {"k0", "k1", "k2"}) ASSERT_TRUE(provider->GetClient(key, true)) << key;
  // At the cap a new login is refused, and the next line shows that no live one is pushed out to
  // make room.
  EXPECT_FALSE(provider->GetClient("k3", true));
  EXPECT_TRUE(provider->GetClient("k0", false));
  provider->LoginLifeTime = 0;
  // With no lifetime left the waiting logins count as expired, and beginning a new one clears them
  // away. It is polled, so the test does not depend on how far the clock has moved.
  EXPECT_TRUE(WaitUntil([&] { return provider->GetClient("k4", true) != nullptr; }, 5000));
  EXPECT_FALSE(provider->GetClient("k0", false)) << "the oldest goes first";
}

// A refused request gets exactly one unknown-token answer, whatever it
// presented; an accepted one gets none.
TEST(OAuth2Provider, UnknownTokenAnsweredOncePerRequest) {
  TjxoHTTPComponentServer_OAuth2_Provider login;
  login.RegisterProvider("p", "c", "s", "https://a/", "https://a/t", "", "/login", "http://127.0.0.1/cb");
  const std::string id =
      login.AddToken(login.GetProvider("p"), "t", "", std::chrono::system_clock::now() + std::chrono::hours(1), "")->ID;
  const std::string wrong(64, 'a');
  // A plain int is enough, as the checks below call the handler on this thread.
  int unknown = 0;
  login.OnOAuth2ProviderTokenUnknown = [&](void*, TjxoWSConnection*, const std::string&,
                                           TjxoHTTPOAuth2ProviderResponse&) { ++unknown; };
  // One good credential is enough, whichever header holds it. In the last two rows the wrong one
  // must not be reported, so the report has to wait until both headers have been tried.
  const struct {
    std::vector<std::string> Lines;
    bool Valid;
  } rows[] = {
      {{}, false},
      {{"Cookie: jxoOAuth2Token=" + wrong}, false},
      {{"Authorization: Bearer " + wrong}, false},
      {{"Cookie: jxoOAuth2Token=" + wrong, "Authorization: Bearer " + wrong}, false},
      {{"Cookie: jxoOAuth2Token=" + wrong, "Authorization: Basic dTpw"}, false},
      {{"Cookie: jxoOAuth2Token=" + wrong, "Authorization: Bearer " + id}, true},
      {{"Cookie: jxoOAuth2Token=" + id, "Authorization: Bearer " + wrong}, true},
  };
  for (const auto& r : rows) {
    jxo::plat::StringList headers;
    headers.Add("GET /private HTTP/1.1");
    for (const auto& l : r.Lines) headers.Add(l);
    unknown = 0;
    EXPECT_EQ(login.IsOAuth2TokenValid(nullptr, headers), r.Valid) << headers.Text();
    EXPECT_EQ(unknown, r.Valid ? 0 : 1) << headers.Text();
  }
}

TEST(OAuth2Provider, APICallsCarryTheStoredTokenAndBody) {
  HttpStub api(TlsFactory());
  api.reply = [](const std::string& aPath) { return HttpStub::Reply(200, "done " + aPath); };
  TjxoHTTPComponentServer_OAuth2_Provider login;
  login.OAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = GetTestCerts().caCert;
  login.RegisterProvider("p", "c", "s", "https://a/", "https://a/t", "", "/login", "http://127.0.0.1/cb");
  auto token = login.AddToken(login.GetProvider("p"), "provider-access", "",
                              std::chrono::system_clock::now() + std::chrono::hours(1), "");
  ASSERT_TRUE(token);
  jxo::plat::StringList headers;
  headers.Add("X-Extra: 1");
  // The first argument is the stored token's id, and the component swaps it for the access token
  // in the Authorization header.
  EXPECT_EQ(login.Put(token->ID, api.Base() + "/items/1", "{\"a\":1}", headers), "done /items/1");
  EXPECT_EQ(login.Delete(token->ID, api.Base() + "/items/2", headers), "done /items/2");
  // Asserted rather than expected, because the lines below index both entries.
  ASSERT_EQ(api.Heads().size(), 2u);
  EXPECT_EQ(api.Heads()[0].rfind("PUT /items/1 ", 0), 0u);
  // The newline closes the match, so nothing may follow the access token in the header.
  EXPECT_NE(api.Heads()[0].find("Authorization: Bearer provider-access\n"), std::string::npos) << api.Heads()[0];
  EXPECT_NE(api.Heads()[0].find("X-Extra: 1\n"), std::string::npos);
  EXPECT_EQ(api.Bodies()[0], "{\"a\":1}");
  EXPECT_EQ(api.Heads()[1].rfind("DELETE /items/2 ", 0), 0u);
}

}  // namespace
