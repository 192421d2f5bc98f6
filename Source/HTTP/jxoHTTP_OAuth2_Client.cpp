/*
 * Obtains OAuth 2.0 tokens by authorization code with PKCE or by client credentials, and refreshes
 * them by timer. DoStart opens a local listener and the browser; the redirect reaches
 * DoLocalServerRequest, which checks the state and passes the code to TokenRequest. The three
 * grants meet there: it builds and posts the body, reads the JSON reply, raises the events and,
 * given a positive lifetime, sets the timer, whose DoRefreshTimer leads back through Refresh.
 * FLock guards the refresh token, verifier and lifetime, FTimerLock the timer and its interval;
 * the token events are raised with neither held.
 */
#include "jxoHTTP_OAuth2_Client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "jxoBase_Classes.h"
#include "jxoBase_Helpers.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoJSON.h"

namespace {

bool StartsWithNoCase(const std::string& aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() && jxo::plat::SameText(std::string_view(aText).substr(0, aPrefix.size()), aPrefix);
}

// An absent member and an empty one both come back as "", so callers test only for emptiness.
std::string Member(TjxoJSON& aJSON, std::string_view aName) {
  auto m = aJSON.GetNode(aName);
  return m ? m->AsString() : std::string();
}

// Accepts an optional "-" and digits, nothing else: "3600" passes, while "+5", "3600.0" and "-"
// fail. aValue is left alone on failure. The limit of 18 characters keeps std::stoll from
// overflowing, as the largest int64_t has 19 digits.
bool ParseInt(const std::string& aText, int64_t& aValue) {
  if (aText.empty() || aText.size() > 18) return false;
  size_t i = aText[0] == '-' ? 1 : 0;
  if (i == aText.size()) return false;
  for (size_t j = i; j < aText.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(aText[j]))) return false;
  aValue = std::stoll(aText);
  return true;
}

// The 32 bytes asked for by DoAuthorize make 43 base64url characters before any padding, the
// shortest verifier PKCE allows. Without random bytes it raises, so no authorization starts with a
// predictable verifier.
std::string RandomURLText(size_t aBytes) {
  TBytes bytes(aBytes);
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) throw jxo::plat::Exception("No random bytes for PKCE");
  return jxoEncodeBase64URL(std::span<const uint8_t>(bytes));
}

// The members of a token reply.
struct TokenReply {
  std::string AccessToken, TokenType, ExpiresIn, RefreshToken, Scope;
  std::string Error, ErrorDescription, ErrorURI;
  explicit TokenReply(const std::string& aBody) {
    TjxoJSON json;
    // A body that is not JSON leaves each member empty; TokenRequest then sees no access token and
    // takes the error path.
    if (!json.Read(aBody)) return;
    AccessToken = Member(json, "access_token");
    TokenType = Member(json, "token_type");
    ExpiresIn = Member(json, "expires_in");
    RefreshToken = Member(json, "refresh_token");
    Scope = Member(json, "scope");
    Error = Member(json, "error");
    ErrorDescription = Member(json, "error_description");
    ErrorURI = Member(json, "error_uri");
  }
};

}  // namespace

// The state is not copied, so each options object goes on with its own. A source of another type
// is ignored without an error.
void TjxoHTTPOAuth2_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth2_Options*>(&Source)) {
    ClientId = s->ClientId;
    ClientSecret = s->ClientSecret;
    GrantType = s->GrantType;
    Username = s->Username;
    Password = s->Password;
  }
}

// Creates the state on first use. After SetState with an empty text the next call makes a new
// GUID, which is how a new authorization gets its own value. The lock makes simultaneous first
// calls return the same one.
std::string TjxoHTTPOAuth2_Options::GetState() {
  std::lock_guard g(FLock);
  if (FState.empty()) FState = jxoNewGuid();
  return FState;
}

void TjxoHTTPOAuth2_Options::SetState(const std::string& aValue) {
  std::lock_guard g(FLock);
  FState = aValue;
}

void TjxoHTTPClient_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPClient_Options*>(&Source)) {
    TLSOptions.Assign(s->TLSOptions);
    LogOptions.Assign(s->LogOptions);
  }
}

TjxoHTTPComponentClient_OAuth2::TjxoHTTPComponentClient_OAuth2(jxo::plat::Component* aOwner)
    : TjxoHTTPComponentClient_OAuth(aOwner) {}

TjxoHTTPComponentClient_OAuth2::~TjxoHTTPComponentClient_OAuth2() {
  // The listener and the timer call into this object: both end first.
  StopLocalServer();
  std::unique_ptr<TjxoTimer> timer;
  {
    // Only the move happens under the lock. DoRefreshTimer takes FTimerLock too, so holding it
    // while the timer is freed could block against a handler still running.
    std::lock_guard g(FTimerLock);
    timer = std::move(FTimer);
  }
  jxoFreeTimer(timer);
}

void TjxoHTTPComponentClient_OAuth2::Start() { DoStart(); }

// The timer is switched off but kept; the next SetRefreshTimer or the destructor frees it. An
// interval of -1 means that no refresh is due.
void TjxoHTTPComponentClient_OAuth2::Stop() {
  StopLocalServer();
  std::lock_guard g(FTimerLock);
  if (FTimer) FTimer->SetEnabled(false);
  FTimerInterval = -1;
}

void TjxoHTTPComponentClient_OAuth2::DoStart() {
  {
    std::lock_guard g(FLock);
    // A timer left over from an earlier start finds no token and does nothing.
    FRefreshToken.clear();
  }
  // Client credentials need no browser, so no listener either.
  if (FOAuth2Options.GrantType == auth2ClientCredentials) {
    int status = 0;
    std::string text, response;
    // The outcome reaches the caller through the events; the status and texts are not used here.
    TokenRequest(Grant::ClientCredentials, {}, status, text, response);
    return;
  }
  try {
    // The listener must be up before the browser opens, or the redirect could arrive with nobody
    // to take it. It stays up after a successful return, and a failure on the way to the browser
    // closes it again.
    StartLocalServer();
    DoAuthorize();
  } catch (...) {
    StopLocalServer();
    throw;
  }
}

// Checks the settings, then makes a new state and verifier before the URL is built, because
// GetAuthorizationURL puts both into it.
void TjxoHTTPComponentClient_OAuth2::DoAuthorize() {
  if (AuthorizationServerOptions().AuthURL.empty())
    throw jxo::plat::Exception("Authentication URL must not be empty.");
  if (AuthorizationServerOptions().TokenURL.empty()) throw jxo::plat::Exception("Token URL must not be empty.");
  if (FOAuth2Options.ClientId.empty()) throw jxo::plat::Exception("Client ID must not be empty.");
  FOAuth2Options.SetState({});  // a new state for every authorization
  {
    std::lock_guard g(FLock);
    FCodeVerifier = RandomURLText(32);
  }
  std::string url = GetAuthorizationURL();
  bool handled = false;
  DoBeforeAuthorizeCode(url, handled);
  // The handler has taken over showing the URL. The listener stays open for the redirect.
  if (handled) return;
  if (!OpenBrowser(url)) throw jxo::plat::Exception("WebBrowser cannot be opened.");
}

// Builds the address for the browser. The verifier itself is not in it, only its hash;
// TokenRequest sends the verifier later with the code, which lets the server match the two.
std::string TjxoHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  std::string query = "response_type=code";
  if (!FOAuth2Options.ClientId.empty()) query += "&" + jxoFormItem("client_id", FOAuth2Options.ClientId);
  // TokenRequest takes redirect_uri from the same call, as the server expects the same value in
  // both requests.
  const std::string redirect = LocalServerOptions().GetURL();
  if (!redirect.empty()) query += "&" + jxoFormItem("redirect_uri", redirect);
  query += "&" + jxoFormItem("scope", AuthorizationServerOptions().GetScopeUnEncoded());
  query += "&" + jxoFormItem("state", FOAuth2Options.GetState());
  std::string verifier;
  {
    std::lock_guard g(FLock);
    verifier = FCodeVerifier;
  }
  // Before the first DoAuthorize there may be no verifier. The challenge is then left out here,
  // and TokenRequest leaves out code_verifier on the same test.
  if (!verifier.empty()) {
    TBytes digest;
    jxoHashSHA256Text(verifier, digest);
    query += "&" + jxoFormItem("code_challenge", jxoEncodeBase64URL(std::span<const uint8_t>(digest)));
    query += "&code_challenge_method=S256";
  }
  const std::string& auth = AuthorizationServerOptions().AuthURL;
  // An AuthURL that already has a query is extended: "/auth?x=1" goes on with "&", "/auth" with
  // "?".
  return auth + (auth.find('?') == std::string::npos ? "?" : "&") + query;
}

// Takes the redirect from the browser and fills in the page it gets back. The state is checked
// before anything else in the query is acted on; then come a reported error and finally the
// exchange of the code.
void TjxoHTTPComponentClient_OAuth2::DoLocalServerRequest(TjxoHTTPOAuthLocalRequest& aRequest) {
  // Browsers ask for this icon on their own. Treated as a redirect it would fail the state check
  // and end the listener before the real one came.
  if (aRequest.Document == "/favicon.ico") {
    aRequest.ResponseCode = 404;
    aRequest.ResponseText = "Not Found";
    return;
  }
  const TjxoFormItems items = jxoParseFormItems(aRequest.Query);
  // The first item of a name wins; a missing one gives "".
  auto item = [&](std::string_view aName) {
    for (const auto& [name, value] : items)
      if (name == aName) return value;
    return std::string();
  };
  const std::string code = item("code"), state = item("state"), scope = item("scope"), error = item("error"),
                    description = item("error_description"), uri = item("error_uri");
  std::string raw;
  for (const auto& [name, value] : items) raw += name + "=" + value + "\r\n";
  // Never empty after a redeemed redirect: GetState then makes a new GUID, so a repeated redirect
  // no longer matches. The lengths are compared first because CRYPTO_memcmp reads the same number
  // of octets from both sides, in a time that does not depend on their content.
  const std::string expected = FOAuth2Options.GetState();
  // The state ties the redirect to the authorization this client began.
  if (state.size() != expected.size() || CRYPTO_memcmp(state.data(), expected.data(), state.size()) != 0) {
    const std::string text = "State Value " + state + " is different from request " + expected;
    DoErrorAuthorizeCode(error, text, uri, state, raw);
    DoAuthTokenError(error, text, raw);
    FinishLocalServer();
    aRequest.ResponseCode = 500;
    aRequest.ResponseText = "State Value is different from request";
    return;
  }
  FOAuth2Options.SetState({});  // a state redeems one redirect
  if (!error.empty()) {
    DoErrorAuthorizeCode(error, description, uri, state, raw);
    DoAuthTokenError(error, description, raw);
    FinishLocalServer();
    aRequest.ResponseCode = 400;
    aRequest.ResponseText = "Authorization failed: " + error;
    return;
  }
  bool handled = false;
  DoAfterAuthorizeCode(code, state, scope, raw, handled);
  FinishLocalServer();
  // The handler has the code and can call RequestAccessToken itself. The response fields stay as
  // they were.
  if (handled) return;
  int status = 0;
  std::string text, response;
  TokenRequest(Grant::Code, code, status, text, response);
  // Both arguments are passed by reference, so the handler can replace the status and the page
  // before they are sent.
  DoHTTPResponse(status, text);
  // The status is still 0 when a handler took over the token request or the URL was refused; the
  // browser then gets 500.
  aRequest.ResponseCode = status > 0 ? status : 500;
  aRequest.ResponseText = text;
}

bool TjxoHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& aCode, std::string& aText,
                                                        std::string& aResponse) {
  int status = 0;
  return TokenRequest(Grant::Code, aCode, status, aText, aResponse);
}

void TjxoHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  {
    std::lock_guard g(FLock);
    // Stored before the request, because a reply without a new refresh token leaves FRefreshToken
    // as it is.
    FRefreshToken = aRefreshToken;
  }
  int status = 0;
  std::string text, response;
  TokenRequest(Grant::Refresh, aRefreshToken, status, text, response);
}

// Makes a new client for each token request from the current options.
std::unique_ptr<TjxoIdHTTP> TjxoHTTPComponentClient_OAuth2::NewHTTPClient() {
  auto http = std::make_unique<TjxoIdHTTP>();
  http->SetTLSOptions(FHTTPClientOptions.TLSOptions);
  http->Request.Accept = "application/json";
  http->Request.ContentType = "application/x-www-form-urlencoded";
  http->HandleRedirects = false;  // a token reply is never a redirect
  if (!FHTTPClientOptions.LogOptions.FileName.empty()) {
    http->SetLogOptions(FHTTPClientOptions.LogOptions);
    http->SetLog(true);
  }
  // The Basic header depends on Username alone. ClientId and ClientSecret travel in the body that
  // TokenRequest builds.
  if (!FOAuth2Options.Username.empty())
    http->Request.CustomHeaders.Add(
        "Authorization: Basic " + jxoEncodeBase64(FOAuth2Options.Username + ":" + FOAuth2Options.Password, true));
  return http;
}

// Sends one failure to the event pair of the grant in progress: code and client credentials share
// the access token event, refresh has its own.
void TjxoHTTPComponentClient_OAuth2::ErrorEvent(bool aRefresh, const std::string& aError,
                                                const std::string& aDescription, const std::string& aURI,
                                                const std::string& aRawParams) {
  if (aRefresh)
    DoErrorRefreshToken(aError, aDescription, aURI, aRawParams);
  else
    DoErrorAccessToken(aError, aDescription, aURI, aRawParams);
}

// Runs one grant from body to events. True means that the server returned an access token, even if
// a handler then took over; false covers a handler that took over beforehand, a refused URL, a
// failed post and an error reply. aStatus stays 0 when nothing was posted.
bool TjxoHTTPComponentClient_OAuth2::TokenRequest(Grant aGrant, const std::string& aCodeOrToken, int& aStatus,
                                                  std::string& aText, std::string& aResponse) {
  const bool refresh = aGrant == Grant::Refresh;
  aStatus = 0;
  aText.clear();
  aResponse.clear();
  std::string body;
  switch (aGrant) {
    case Grant::Code:
      body = "grant_type=authorization_code&" + jxoFormItem("code", aCodeOrToken);
      break;
    case Grant::ClientCredentials:
      body = "grant_type=client_credentials&" + jxoFormItem("scope", AuthorizationServerOptions().GetScopeUnEncoded());
      break;
    case Grant::Refresh:
      body = "grant_type=refresh_token&" + jxoFormItem("refresh_token", aCodeOrToken);
      if (!AuthorizationServerOptions().GetScopeUnEncoded().empty())
        body += "&" + jxoFormItem("scope", AuthorizationServerOptions().GetScopeUnEncoded());
      break;
  }
  if (aGrant == Grant::Code) {
    const std::string redirect = LocalServerOptions().GetURL();
    if (!redirect.empty()) body += "&" + jxoFormItem("redirect_uri", redirect);
    // Held only to the end of this block, so the handlers called below can use methods that take
    // FLock.
    std::lock_guard g(FLock);
    if (!FCodeVerifier.empty()) body += "&" + jxoFormItem("code_verifier", FCodeVerifier);
  }
  if (!FOAuth2Options.ClientId.empty()) body += "&" + jxoFormItem("client_id", FOAuth2Options.ClientId);
  if (!FOAuth2Options.ClientSecret.empty()) body += "&" + jxoFormItem("client_secret", FOAuth2Options.ClientSecret);

  // The handler may rewrite both URL and body, so the https test has to come after it. If it sets
  // handled, the request ends here without an error event.
  std::string url = AuthorizationServerOptions().TokenURL;
  bool handled = false;
  if (refresh)
    DoBeforeRefreshToken(url, body, handled);
  else
    DoBeforeAccessToken(url, body, handled);
  if (handled) return false;
  // The body carries the client secret and the code: never over plain HTTP.
  if (!StartsWithNoCase(url, "https://")) {
    aText = "Token URL must use https";
    ErrorEvent(refresh, "invalid_request", aText, {}, {});
    return false;
  }
  auto http = NewHTTPClient();
  // Error replies must come back as a body, not as an exception: the server's "error" members are
  // read from it.
  http->RaiseProtocolErrors = false;
  try {
    aResponse = http->Post(url, body);
    aStatus = http->ResponseCode();
  } catch (const std::exception& e) {
    // No HTTP status is available after an exception, so 500 stands for it and the message becomes
    // the text.
    aStatus = 500;
    aText = e.what();
    ErrorEvent(refresh, "invalid_request", aText, {}, {});
    return false;
  }
  const TokenReply reply(aResponse);
  // A 2xx status alone is not enough: a 200 reply without access_token is a failure too. The
  // server's own error is reported if it sent one, otherwise "invalid_request".
  if (aStatus < 200 || aStatus > 299 || reply.AccessToken.empty()) {
    aText = aResponse;
    if (!reply.Error.empty())
      ErrorEvent(refresh, reply.Error, reply.ErrorDescription, reply.ErrorURI, aResponse);
    else
      ErrorEvent(refresh, "invalid_request",
                 aStatus >= 200 && aStatus <= 299 ? "The token reply carries no access_token" : aResponse, {},
                 aResponse);
    return false;
  }
  aText = kSuccessText;
  handled = false;
  if (refresh)
    DoAfterRefreshToken(reply.AccessToken, reply.TokenType, reply.ExpiresIn, reply.RefreshToken, reply.Scope,
                        aResponse, handled);
  else
    DoAfterAccessToken(reply.AccessToken, reply.TokenType, reply.ExpiresIn, reply.RefreshToken, reply.Scope,
                       aResponse, handled);
  // The handler has taken the tokens: they are not stored, DoAuthToken is not called and no
  // refresh is scheduled.
  if (handled) return true;
  int64_t expiresIn = 0;
  // A missing or non-numeric expires_in keeps the previous FExpiresIn and sets no timer.
  const bool timed = ParseInt(reply.ExpiresIn, expiresIn);
  {
    std::lock_guard g(FLock);
    // A refresh reply without a refresh token keeps the one in use.
    if (!refresh || !reply.RefreshToken.empty()) FRefreshToken = reply.RefreshToken;
    if (timed) FExpiresIn = int(std::clamp<int64_t>(expiresIn, INT32_MIN, INT32_MAX));
  }
  DoAuthToken(reply.TokenType, reply.AccessToken, aResponse);
  // Zero or a negative lifetime sets no timer. One is set even without a refresh token;
  // DoRefreshTimer then finds nothing to send.
  if (timed && expiresIn > 0) SetRefreshTimer(expiresIn);
  return true;
}

void TjxoHTTPComponentClient_OAuth2::SetRefreshTimer(int64_t aExpiresIn) {
  // Before expiry: a tenth of the lifetime early, at most a minute, at least
  // 1 s after now; a lifetime past the timer's range is refreshed at its end.
  constexpr int64_t kLongest = INT32_MAX;
  // 3600 s gives 3600000 - 60000 = 3540000 ms and 300 s gives 300000 - 30000 = 270000 ms. From
  // 2147484 s upwards kLongest is used, about 24.8 days. Testing that first also keeps the
  // multiplication from overflowing.
  int64_t ms = aExpiresIn > kLongest / 1000 ? kLongest : aExpiresIn * 1000 - std::min<int64_t>(60000, aExpiresIn * 100);
  // A lifetime of 1 s gives 900 ms, raised to 1000.
  ms = std::max<int64_t>(ms, 1000);
  // A timer that was switched off cannot run again: each period gets a new
  // one. The old one may be the caller (a refresh from its own event), which
  // jxoFreeTimer allows for.
  std::unique_ptr<TjxoTimer> old;
  {
    std::lock_guard g(FTimerLock);
    old = std::move(FTimer);
    if (old) old->SetEnabled(false);
    FTimerInterval = int(ms);
    // The callbacks capture this, so the timer must not outlive the object; the destructor sees to
    // that.
    FTimer = std::make_unique<TjxoTimer>(int(ms), neNoSync, [this](TjxoTimer*) { DoRefreshTimer(); }, "OAuth2 Timer");
    FTimer->SetOnException([this](TjxoTimer*, const std::exception& e) { DoRefreshTimerException(e); });
  }
  // Freed after the lock is released, as a handler of the old timer may itself be waiting for
  // FTimerLock.
  jxoFreeTimer(old);
}

// The period in milliseconds of the refresh that is due, or -1 after Stop or once the timer has
// fired.
int TjxoHTTPComponentClient_OAuth2::RefreshTimerInterval() {
  std::lock_guard g(FTimerLock);
  return FTimerInterval;
}

// Switches the timer off first, so each one fires once. Only a successful reply sets the next,
// through SetRefreshTimer; a failed refresh is reported but not repeated.
void TjxoHTTPComponentClient_OAuth2::DoRefreshTimer() {
  {
    std::lock_guard g(FTimerLock);
    if (FTimer) FTimer->SetEnabled(false);
    FTimerInterval = -1;
  }
  std::string token;
  {
    std::lock_guard g(FLock);
    // Copied out, so FLock is not held during the network request and Refresh can take it.
    token = FRefreshToken;
  }
  if (!token.empty()) Refresh(token);
}

// TokenRequest turns exceptions of the post into error events itself, so what arrives here comes
// from elsewhere in the refresh, such as an event handler that throws.
void TjxoHTTPComponentClient_OAuth2::DoRefreshTimerException(const std::exception& E) {
  DoAuthTokenError("TimerException", E.what(), {});
}

// With no handler set aHandled keeps the caller's false and the built-in flow goes on; the other
// events with aHandled work the same way.
void TjxoHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL, bool& aHandled) {
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, aURL, aHandled);
}
void TjxoHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                                          const std::string& aScope, const std::string& aRawParams,
                                                          bool& aHandled) {
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, aCode, aState, aScope, aRawParams, aHandled);
}
// Raises only its own event. DoLocalServerRequest calls DoAuthTokenError separately, unlike the
// token error methods below, which do so themselves.
void TjxoHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError, const std::string& aDescription,
                                                          const std::string& aURI, const std::string& aState,
                                                          const std::string& aRawParams) {
  if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, aError, aDescription, aURI, aState, aRawParams);
}
void TjxoHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL, std::string& aParameters, bool& aHandled) {
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, aURL, aParameters, aHandled);
}
void TjxoHTTPComponentClient_OAuth2::DoAfterAccessToken(const std::string& aAccessToken, const std::string& aTokenType,
                                                        const std::string& aExpiresIn, const std::string& aRefreshToken,
                                                        const std::string& aScope, const std::string& aRawParams,
                                                        bool& aHandled) {
  if (OnAfterAccessToken)
    OnAfterAccessToken(this, aAccessToken, aTokenType, aExpiresIn, aRefreshToken, aScope, aRawParams, aHandled);
}
// Adds the general DoAuthTokenError, so a listener to that alone also learns of failed token
// requests.
void TjxoHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError, const std::string& aDescription,
                                                        const std::string& aURI, const std::string& aRawParams) {
  if (OnErrorAccessToken) OnErrorAccessToken(this, aError, aDescription, aURI, aRawParams);
  DoAuthTokenError(aError, aDescription, aRawParams);
}
void TjxoHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL, std::string& aParameters,
                                                          bool& aHandled) {
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, aURL, aParameters, aHandled);
}
void TjxoHTTPComponentClient_OAuth2::DoAfterRefreshToken(const std::string& aAccessToken,
                                                         const std::string& aTokenType, const std::string& aExpiresIn,
                                                         const std::string& aRefreshToken, const std::string& aScope,
                                                         const std::string& aRawParams, bool& aHandled) {
  if (OnAfterRefreshToken)
    OnAfterRefreshToken(this, aAccessToken, aTokenType, aExpiresIn, aRefreshToken, aScope, aRawParams, aHandled);
}
void TjxoHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& aError, const std::string& aDescription,
                                                         const std::string& aURI, const std::string& aRawParams) {
  if (OnErrorRefreshToken) OnErrorRefreshToken(this, aError, aDescription, aURI, aRawParams);
  DoAuthTokenError(aError, aDescription, aRawParams);
}
void TjxoHTTPComponentClient_OAuth2::DoHTTPResponse(int& aCode, std::string& aText) {
  if (OnHTTPResponse) OnHTTPResponse(this, aCode, aText);
}
