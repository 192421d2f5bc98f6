// Our OAuth2 server's endpoints, driven over plain HTTP on loopback: the
// sign-in page, sign-in, code exchange, refresh and their refusals, the
// limits on pending requests, and token bookkeeping.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "jxoHTTP_OAuth2_Server.h"
#include "jxoJSON.h"
#include "oauth_test_support.h"
#include "test_timing.h"

using namespace jxo::test;

namespace {

// Runs the OAuth2 server's authorization and token endpoints on a loopback server and offers
// helpers that follow the order of the flow. Page asks for the sign-in page and extracts its
// request id, SignIn posts that id with a password and returns the redirect, CodeOf cuts the code
// out of it, and Exchange builds the body that Post sends to the token endpoint. Code chains the
// first three. Tests spoil single values in these bodies to provoke each refusal. The server is
// declared after the service it points to and so is destroyed first.
struct Fixture {
  TjxoHTTPComponentServer_OAuth2 oauth;
  OAuthWSServer ws{{&oauth}, false};
  std::string clientId, secret;
  std::string redirect = "https://app.example/cb?x=1";

  Fixture() {
    oauth.RegisterApp("<b>App</b>", redirect, clientId, secret);
    oauth.OnOAuth2Authentication = [](TjxoWSConnection*, TjxoHTTPOAuth2Request*, const std::string& aUser,
                                      const std::string& aPassword, bool& Authenticated) {
      // The space, & and = in the password match only if the form value is encoded and decoded
      // correctly on the way.
      Authenticated = aUser == "u" && aPassword == "p w&=";
    };
  }
  std::string Auth() { return ws.Base() + "/jxo/oauth2/auth"; }
  std::string Token() { return ws.Base() + "/jxo/oauth2/token"; }
  // The page of an authorization request; its request id in aId.
  std::string Page(int& aStatus, std::string& aId, const std::string& aScope = "read write",
                   const std::string& aClientId = {}, const std::string& aRedirect = {}) {
    auto b = Browser();
    // An empty client id or redirect stands for the registered one. The state is written already
    // encoded, so that tests can see whether it comes back unchanged.
    const std::string page =
        b->Get(Auth() + "?response_type=code&" + jxoFormItem("client_id", aClientId.empty() ? clientId : aClientId) +
               "&" + jxoFormItem("redirect_uri", aRedirect.empty() ? redirect : aRedirect) + "&" +
               jxoFormItem("scope", aScope) + "&state=st%261");
    aStatus = b->ResponseCode();
    std::smatch m;
    // The id stays empty when the reply has no form, as with a 404.
    aId = std::regex_search(page, m, std::regex("name=\"id\" value=\"([0-9a-f]{64})\"")) ? m[1].str() : "";
    return page;
  }
  // Signs in; the status and the Location.
  std::pair<int, std::string> SignIn(const std::string& aId, const std::string& aPassword = "p w&=") {
    auto b = Browser();
    b->Post(Auth(), "request_type=sign-in&username=u&" + jxoFormItem("password", aPassword) + "&id=" + aId);
    return {b->ResponseCode(), b->Response().Header("Location")};
  }
  std::string CodeOf(const std::string& aLocation) {
    std::smatch m;
    return std::regex_search(aLocation, m, std::regex("[?&]code=([0-9a-f]+)")) ? m[1].str() : "";
  }
  // A code, signed in.
  std::string Code(const std::string& aScope = "read write") {
    int status = 0;
    std::string id;
    Page(status, id, aScope);
    return CodeOf(SignIn(id).second);
  }
  std::pair<int, std::string> Post(const std::string& aBody, std::string* aCacheControl = nullptr) {
    auto b = Browser();
    const std::string reply = b->Post(Token(), aBody);
    if (aCacheControl) *aCacheControl = b->Response().Header("Cache-Control");
    return {b->ResponseCode(), reply};
  }
  // The redirect URI is percent-encoded here, so tests that alter it have to replace "x%3D1" and
  // not "x=1".
  std::string Exchange(const std::string& aCode) {
    return "grant_type=authorization_code&code=" + aCode + "&" + jxoFormItem("redirect_uri", redirect) +
           "&client_id=" + clientId + "&client_secret=" + secret;
  }
};

// Separate markers for unreadable JSON and for an absent member keep the two failures apart in a
// comparison.
std::string Member(const std::string& aJSON, const std::string& aName) {
  TjxoJSON json;
  if (!json.Read(aJSON)) return "<not JSON>";
  auto m = json.GetNode(aName);
  return m ? m->AsString() : "<none>";
}

TEST(OAuth2Server, PageAndSignIn) {
  Fixture f;
  int status = 0;
  std::string id;
  // The query's values land on the page escaped; the app name too.
  const std::string page = f.Page(status, id, "read <script>alert('x')</script>");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_NE(page.find("&lt;b&gt;App&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("read &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // No template marker may be left on the page once the values are filled in.
  EXPECT_EQ(page.find("{%"), std::string::npos);

  std::string other;
  f.Page(status, other, "read", "no-such-client");
  EXPECT_EQ(status, 404) << "unknown client";
  f.Page(status, other, "read", {}, "https://evil.example/cb");
  EXPECT_EQ(status, 404) << "unregistered redirect URI";
  std::string cid, sec;
  ASSERT_TRUE(f.oauth.RegisterApp("open", "", cid, sec));
  // App names are unique, so a second registration under the same name fails, even with another
  // redirect URI.
  EXPECT_FALSE(f.oauth.RegisterApp("open", "https://x/", cid, sec));
  f.Page(status, other, "read", cid, "https://anywhere.example/");
  EXPECT_EQ(status, 404) << "an app without a redirect URI gets no code";

  EXPECT_EQ(f.SignIn(std::string(64, 'f')).first, 404) << "no such request";
  EXPECT_EQ(f.SignIn(id, "wrong").first, 404);
  const auto [code, location] = f.SignIn(id);  // a mistyped password does not spoil the request
  EXPECT_EQ(code, 302);
  // The registered redirect already has a query, so the code is joined with & rather than ?. The
  // state returns as st%261; decoded, it would turn into a second parameter.
  EXPECT_TRUE(std::regex_match(location, std::regex(R"(https://app\.example/cb\?x=1&code=[0-9a-f]{32}&state=st%261)")))
      << location;
  // The request has produced its code, so signing in again sends the browser back with an error
  // and no second code.
  const auto again = f.SignIn(id);
  EXPECT_EQ(again.first, 302);
  EXPECT_EQ(again.second, "https://app.example/cb?x=1&error=invalid_request&state=st%261");

  // Wrong passwords use the request up.
  f.Page(status, other);
  for (int i = 0; i < f.oauth.MaxSignInAttempts; ++i) EXPECT_EQ(f.SignIn(other, "guess").first, 404);
  // The right password comes too late: the failed attempts have removed the request.
  EXPECT_EQ(f.SignIn(other).first, 404);
}

TEST(OAuth2Server, TokenEndpoint) {
  Fixture f;
  std::string cache;
  // The grant type in any letter case; values with JSON metacharacters stay JSON.
  const std::string code = f.Code("read \"all\" \\ of it");
  auto [status, reply] = f.Post(jxoReplaceStr(f.Exchange(code), "authorization_code", "AUTHORIZATION_CODE"), &cache);
  EXPECT_EQ(status, 200) << reply;
  EXPECT_EQ(cache, "no-store");
  EXPECT_EQ(Member(reply, "token_type"), "Bearer");
  // The reply gives the whole seconds left, so 3600 turns into 3599 if a moment passes before it
  // is written.
  EXPECT_TRUE(Member(reply, "expires_in") == "3600" || Member(reply, "expires_in") == "3599") << reply;
  EXPECT_EQ(Member(reply, "scope"), "read \"all\" \\ of it");
  const std::string access = Member(reply, "access_token"), refresh = Member(reply, "refresh_token");
  EXPECT_EQ(access.size(), 64u);
  EXPECT_EQ(refresh.size(), 64u);
  EXPECT_TRUE(f.oauth.IsOAuth2TokenValid(nullptr, access));

  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string error, description;
  };
  // Shared by the rows with a wrong redirect and a wrong secret. The first mismatch does not spend
  // it, or the second row would report an unknown code instead.
  const std::string code2 = f.Code();
  // The descriptions are compared word for word. In the redirect row the URI of the authorization
  // request (x=1) comes first and the one sent now (x=2) second.
  const std::vector<Row> rows = {
      {"reused code", f.Exchange(code), 400, "invalid_request", "Invalid request"},
      {"unknown code", f.Exchange("00"), 400, "invalid_request", "Authorization Code not found 00"},
      {"no code", "grant_type=authorization_code", 400, "invalid_request", "The code is missing"},
      {"other redirect", jxoReplaceStr(f.Exchange(code2), "x%3D1", "x%3D2"), 400, "invalid_request",
       "Redirect_URI https://app.example/cb?x=1 is different from previous value https://app.example/cb?x=2"},
      {"wrong secret", jxoReplaceStr(f.Exchange(code2), f.secret, "guess"), 401, "invalid_client",
       "The client secret is different from the registered one"},
      {"unknown grant", "grant_type=password&username=u&password=p", 400, "unsupported_grant_type",
       "The grant type password is not supported"},
      {"other scope on refresh", "grant_type=refresh_token&refresh_token=" + refresh +
       "&scope=admin&client_id=" + f.clientId + "&client_secret=" + f.secret, 400, "invalid_request",
       "Scope read \"all\" \\ of it is different from previous value admin"},
  };
  for (const Row& row : rows) {
    const auto [s, r] = f.Post(row.body);
    EXPECT_EQ(s, row.status) << row.name << ": " << r;
    EXPECT_EQ(Member(r, "error"), row.error) << row.name;
    EXPECT_EQ(Member(r, "error_description"), row.description) << row.name;
    EXPECT_EQ(r.find(f.secret), std::string::npos) << "no reply quotes the secret";
  }

  // A refresh without scope keeps the original one; the old token dies.
  const auto [rs, rr] = f.Post("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + f.clientId +
                               "&client_secret=" + f.secret);
  EXPECT_EQ(rs, 200) << rr;
  // The reply brings only a new access token, without another refresh token.
  EXPECT_EQ(Member(rr, "refresh_token"), "<none>");
  EXPECT_FALSE(f.oauth.IsOAuth2TokenValid(nullptr, access));
  EXPECT_TRUE(f.oauth.IsOAuth2TokenValid(nullptr, Member(rr, "access_token")));
  EXPECT_TRUE(f.oauth.RemoveToken(Member(rr, "access_token")));
  EXPECT_FALSE(f.oauth.IsOAuth2TokenValid(nullptr, Member(rr, "access_token")));

  // With the token endpoint off, its POSTs are not this service's.
  f.oauth.OAuth2Options().Token.Enabled = false;
  // Switched off, the endpoint gives no error reply at all: the request goes unanswered and the
  // client throws.
  EXPECT_THROW(Browser()->Post(f.Token(), f.Exchange(code2)), std::exception);
}

TEST(OAuth2Server, ExpiryLimitsAndAddedTokens) {
  Fixture f;
  // Set before the exchange, since the token gets its lifetime when it is issued.
  f.oauth.GetApp("<b>App</b>")->ExpiresIn = 1;
  const auto [status, reply] = f.Post(f.Exchange(f.Code()));
  ASSERT_EQ(status, 200) << reply;
  const std::string access = Member(reply, "access_token");
  // Once the access token expires the refresh token still works.
  EXPECT_TRUE(WaitUntil([&] { return !f.oauth.IsOAuth2TokenValid(nullptr, access); }, 5000));
  const auto [rs, rr] = f.Post("grant_type=refresh_token&refresh_token=" + Member(reply, "refresh_token") +
                               "&client_id=" + f.clientId + "&client_secret=" + f.secret);
  EXPECT_EQ(rs, 200) << rr;

  // Pending requests are capped and expire.
  f.oauth.MaxPendingRequests = 2;
  // Long enough that the three pages below are asked before the first expires, even on a loaded sanitizer run.
  f.oauth.CodeLifeTime = 1500;
  // The count includes tokens already issued, so the check below measures the increase and not the
  // total.
  const size_t issued = f.oauth.RequestCount();
  int s = 0;
  std::string id;
  f.Page(s, id);
  f.Page(s, id);
  EXPECT_EQ(s, 200);
  f.Page(s, id);
  EXPECT_EQ(s, 404) << "over the cap";
  // The page refused over the cap leaves no entry behind.
  EXPECT_EQ(f.oauth.RequestCount(), issued + 2);
  EXPECT_TRUE(WaitUntil([&] {
    // Refused tries add nothing, so polling cannot fill the list itself. It succeeds once the
    // earlier requests have outlived CodeLifeTime.
    f.Page(s, id);
    return s == 200;
  }, 5000)) << "expired requests make room";
  // Raised again so that the cap does not get in the way of the next code.
  f.oauth.MaxPendingRequests = 100;
  // A code expires unexchanged (asked with another client id, which leaves it usable meanwhile).
  const std::string code = f.Code();
  // While the code lives, the wrong client id draws a different error. The loop ends when the code
  // itself is no longer found.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string r = f.Post(jxoReplaceStr(f.Exchange(code), f.clientId, "other")).second;
    return Member(r, "error_description") == "Authorization Code not found " + code;
  }, 5000)) << code;

  const auto soon = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(f.oauth.AddToken("<b>App</b>", "past", std::chrono::system_clock::now(), ""));
  // A token has to belong to a registered app.
  EXPECT_FALSE(f.oauth.AddToken("no app", "x", soon, ""));
  EXPECT_TRUE(f.oauth.AddToken("<b>App</b>", "made-elsewhere", soon, ""));
  EXPECT_TRUE(f.oauth.IsOAuth2TokenValid(nullptr, "made-elsewhere"));

  // Tokens that expire without ever being checked do not stay for ever.
  const size_t before = f.oauth.RequestCount();
  // All are added before they expire: a run too slow for that (a loaded machine) takes them back and tries with
  // more time.
  auto brief = std::chrono::system_clock::now();
  // The time doubles from 200 ms to 25600 ms, which makes eight tries before the test gives up.
  for (int ms = 200;; ms *= 2) {
    ASSERT_LE(ms, 25600) << "1024 tokens never went in before they expired";
    brief = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    int added = 0;
    // AddToken fails once the expiry has passed, so a sum below 1024 means that this run was too
    // slow.
    for (int i = 0; i < 1024; ++i) added += f.oauth.AddToken("<b>App</b>", "brief" + std::to_string(i), brief, "");
    if (added == 1024) break;
    // Clears the partial run, so the next try can use the same names and the final count is not
    // thrown off.
    for (int i = 0; i < 1024; ++i) f.oauth.RemoveToken("brief" + std::to_string(i));
  }
  // Waits on the clock alone. Checking the tokens here would drop them and hide whether adding
  // does so.
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::system_clock::now() > brief; }, 30000));
  // These additions are the only activity after the expiry, so they must be what clears out the
  // 1024 expired tokens.
  for (int i = 0; i < 1024; ++i) f.oauth.AddToken("<b>App</b>", "lasting" + std::to_string(i), soon, "");
  // With the expired tokens still stored, the count would be before + 2048.
  EXPECT_EQ(f.oauth.RequestCount(), before + 1024);
  EXPECT_TRUE(f.oauth.IsOAuth2TokenValid(nullptr, "lasting7"));
  EXPECT_FALSE(f.oauth.IsOAuth2TokenValid(nullptr, "brief7"));
}

}  // namespace
