/*
 * Implements both sides of OAuth2 for the WebSocket/HTTP server. The first service issues tokens
 * itself: an authorization page registers a request, a sign-in turns it into a code, the token
 * endpoint exchanges the code for tokens, and later requests are checked against those tokens. The
 * second sends the browser to an outside provider, trades the returned code for that provider's
 * token and gives the browser only a local id for it. Each service guards its own lists with
 * FLock, held for lookups and state changes but released before replies are written and event
 * handlers run. Constructors register the callbacks through which the server reaches them.
 */
#include "jxoHTTP_OAuth2_Server.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "jxoBase_Helpers.h"
#include "jxoHTTP_API.h"
#include "jxoJSON.h"
#include "jxoWebSocket_Connection_Server.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoWebSocket_Classes.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Server.h"

namespace {

using Clock = std::chrono::system_clock;

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which a plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string JSONString(std::string_view aText) { return "\"" + jxoEscapeJSONString(aText) + "\""; }

// The redirect URI with the items added ("?" or "&" as its query needs).
std::string AddQuery(const std::string& aURI, const std::string& aItems) {
  // A fragment must stay last in a URI, so it is cut off before the query grows. With
  // "/cb?x=1#top" and "code=a" the result is "/cb?x=1&code=a"; with "/cb" it is "/cb?code=a".
  // Without a '#', find gives npos and substr keeps the whole text.
  const size_t fragment = aURI.find('#');
  const std::string base = aURI.substr(0, fragment);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + aItems;
}

// The checker the WebSocket server's authentication chain calls.
bool ValidateForServer(TjxoHTTPComponentServer_OAuth2* aService, TjxoWSConnection* aConnection,
                       const jxo::plat::StringList& aHeaders) {
  return aService->IsOAuth2TokenValid(aConnection, aHeaders);
}

// Captureless lambdas convert to plain function pointers, so the server can call the service
// through this table without knowing the class. It has static storage because the constructor
// hands out its address.
const TjxoWSOAuth2Endpoints kEndpoints{
    [](TjxoHTTPComponentServer_OAuth2* aService, const jxo::plat::StringList& aHeaders) {
      return aService->IsServiceRequest(aHeaders);
    },
    [](TjxoHTTPComponentServer_OAuth2* aService, TjxoWSConnection* aConnection,
       const jxo::plat::StringList& aHeaders, const std::string& aBody) {
      return aService->DoProcessHTTP(aConnection, aHeaders, aBody);
    }};

}  // namespace

void TjxoHTTPOAuth2Server_Authorization::Assign(const jxo::plat::Persistent& Source) {
  // A source of another type leaves this object unchanged, since the cast then gives null. The
  // other Assign methods here follow the same rule.
  if (auto s = dynamic_cast<const TjxoHTTPOAuth2Server_Authorization*>(&Source)) {
    Enabled = s->Enabled;
    URL = s->URL;
  }
}

void TjxoHTTPOAuth2Server_Token::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth2Server_Token*>(&Source)) {
    Enabled = s->Enabled;
    URL = s->URL;
  }
}

void TjxoHTTPOAuth2Server_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth2Server_Options*>(&Source)) {
    // The nested options are copied through their own Assign, so a field added to one of them has
    // to be added there to be carried over.
    Authorization.Assign(s->Authorization);
    Token.Assign(s->Token);
  }
}

// Gives whole seconds, rounded down, and -1 once the expiry is reached. With 0.6 seconds left the
// result is 0, which IsOAuth2TokenValid already treats as expired, so a token stops working up to
// a second before Expires.
int TjxoHTTPOAuth2AccessToken::ExpiresIn() const {
  const auto now = Clock::now();
  if (now >= Expires) return -1;
  return int(std::chrono::duration_cast<std::chrono::seconds>(Expires - now).count());
}

// Replaces both tokens. The caller must index the request again afterwards, because the lookup
// index is keyed by the access token.
void TjxoHTTPOAuth2AccessToken::NewToken(Clock::time_point aExpires) {
  AccessToken = jxoNewTokenId();
  RefreshToken = jxoNewTokenId();
  Expires = aExpires;
}

// Leaves RefreshToken as it is, so the client goes on using the one from its first reply.
void TjxoHTTPOAuth2AccessToken::Refresh(Clock::time_point aExpires) {
  AccessToken = jxoNewTokenId();
  Expires = aExpires;
}

// Created is a tick count, not a clock time: Purge measures a request's age with it, while token
// expiry uses the system clock. The two must not be compared with each other.
TjxoHTTPOAuth2Request::TjxoHTTPOAuth2Request() : ID(jxoNewTokenId()), Created(jxoGetTickCount()) {}

void TjxoHTTPOAuth2Request::NewToken() {
  // App supplies the token's lifetime, so it has to be set before a token is made or refreshed.
  if (!App) throw jxo::plat::Exception("Application is not Assigned.");
  Token.NewToken(Clock::now() + std::chrono::seconds(App->ExpiresIn));
}

void TjxoHTTPOAuth2Request::RefreshToken() {
  if (!App) throw jxo::plat::Exception("Application is not Assigned.");
  Token.Refresh(Clock::now() + std::chrono::seconds(App->ExpiresIn));
}

TjxoHTTPComponentServer_OAuth2::TjxoHTTPComponentServer_OAuth2(jxo::plat::Component* aOwner)
    : TjxoHTTPComponentServer_OAuth2_Base(aOwner) {
  // Only a function pointer and the address of a static table are registered, nothing of this
  // object. The service arrives as an argument of each call, so a second instance just registers
  // the same values again.
  jxoSetOAuth2Validator(&ValidateForServer);
  jxoSetOAuth2Endpoints(&kEndpoints);
}

TjxoHTTPComponentServer_OAuth2::~TjxoHTTPComponentServer_OAuth2() = default;

size_t TjxoHTTPComponentServer_OAuth2::RequestCount() {
  std::lock_guard g(FLock);
  return FRequests.size();
}

// Drops requests that never reached a token within CodeLifeTime; requests that hold a token are
// left to the expiry checks. The caller must hold FLock. The token index needs no update here,
// because a request is indexed only after its state has become oat2AccessToken.
void TjxoHTTPComponentServer_OAuth2::Purge() {
  const int64_t now = jxoGetTickCount();
  std::erase_if(FRequests, [&](const TjxoHTTPOAuth2RequestPtr& r) {
    return r->CurrentState != oat2AccessToken && now - r->Created > CodeLifeTime;
  });
}

// Searches from the newest request back, so when several match, the latest wins. The caller must
// hold FLock during the search; the returned shared pointer keeps the request alive after the lock
// is released, even if the list drops it.
TjxoHTTPOAuth2RequestPtr TjxoHTTPComponentServer_OAuth2::FindLocked(
    const std::function<bool(const TjxoHTTPOAuth2Request&)>& aMatch) {
  for (auto it = FRequests.rbegin(); it != FRequests.rend(); ++it)
    if (aMatch(**it)) return *it;
  return nullptr;
}

// Takes FLock itself, so it is for callers that do not hold it; EraseLocked is the counterpart for
// those that do. It does not touch the token index, which suits its use on a request that has no
// token yet.
void TjxoHTTPComponentServer_OAuth2::Remove(const TjxoHTTPOAuth2RequestPtr& aRequest) {
  std::lock_guard g(FLock);
  std::erase(FRequests, aRequest);
}

std::string TjxoHTTPComponentServer_OAuth2::TokenKey(const std::string& aToken) {
  // Found by the digest of the token, so that the lookup's timing tells
  // nothing about the token's text.
  TBytes digest;
  jxoHashSHA256Text(aToken, digest);
  // The raw digest bytes serve as the map key, so the key is binary and not printable text.
  return std::string(digest.begin(), digest.end());
}

// Makes the request's current access token findable. The caller must hold FLock and must have set
// the token first. If another request already has the same token text, the entry now points to
// this one.
void TjxoHTTPComponentServer_OAuth2::IndexLocked(const TjxoHTTPOAuth2RequestPtr& aRequest) {
  if (!aRequest->Token.AccessToken.empty()) FTokenIndex[TokenKey(aRequest->Token.AccessToken)] = aRequest;
  // Now and then the tokens that expired unseen go.
  if (++FIssued % 1024 == 0) {
    const auto now = Clock::now();
    std::erase_if(FRequests, [&](const TjxoHTTPOAuth2RequestPtr& r) {
      const bool gone = r->CurrentState == oat2AccessToken && !r->Refreshable && r->Token.Expires <= now;
      // The index entry goes while the list still owns the request, as its key is computed from
      // the request's token text.
      if (gone) UnindexLocked(*r);
      return gone;
    });
  }
}

// Removes a request from both the index and the list; leaving the index entry would keep the
// request alive and its token accepted. The caller must hold FLock.
void TjxoHTTPComponentServer_OAuth2::EraseLocked(const TjxoHTTPOAuth2RequestPtr& aRequest) {
  UnindexLocked(*aRequest);
  std::erase(FRequests, aRequest);
}

void TjxoHTTPComponentServer_OAuth2::UnindexLocked(const TjxoHTTPOAuth2Request& aRequest) {
  if (aRequest.Token.AccessToken.empty()) return;
  auto it = FTokenIndex.find(TokenKey(aRequest.Token.AccessToken));
  // The entry is removed only if it belongs to this very request. If the same token text was added
  // twice, the index points to the later request, and dropping the earlier one must not make that
  // token unknown.
  if (it != FTokenIndex.end() && it->second.get() == &aRequest) FTokenIndex.erase(it);
}

// Returns true when the request was answered here and false when it is left to others. The base
// class goes first. After the paths match, DoBeforeRequest can still take the request over, and
// then nothing more is written.
bool TjxoHTTPComponentServer_OAuth2::DoProcessHTTP(TjxoWSConnection* aConnection,
                                                   const jxo::plat::StringList& aHeaders, const std::string& aBody) {
  if (TjxoHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders, aBody)) return true;
  std::string method, path, query;
  if (!jxoOAuthRequestLine(aHeaders, method, path, query)) return false;
  const auto& o = FOAuth2Options;
  const bool authorization = o.Authorization.Enabled && path == o.Authorization.URL;
  // The token endpoint accepts only POST. If both endpoints share one URL, a POST goes to the
  // token branch, because that one is tested first.
  const bool token = o.Token.Enabled && path == o.Token.URL && method == "POST";
  if (!authorization && !token) return false;
  if (DoBeforeRequest(aConnection, &aHeaders)) return true;
  if (token) {
    DoTokenRequest(aConnection, aHeaders, jxoParseFormItems(aBody));
    return true;
  }
  bool done = false;
  if (method == "GET")
    done = DoAuthorizationRequest(aConnection, jxoParseFormItems(query));
  else if (method == "POST") {
    // The sign-in form posts its fields (the password never rides in a URL).
    const TjxoFormItems form = jxoParseFormItems(aBody);
    done = jxoFormValue(form, "request_type") == "sign-in" && DoSignIn(aConnection, form);
  }
  // The helpers return false without having written anything, so each refused authorization or
  // sign-in gets the same 404 and the reply does not tell which check failed.
  if (!done) jxoOAuthWriteReply(aConnection, 404, "text/plain", "Not Found");
  return true;
}

// Checks the client's query, stores a pending request and serves the sign-in page that carries its
// id. Everything that can be refused is refused before the request is stored, so a bad query
// leaves nothing in the list. The id is what DoSignIn later uses to find the request again.
bool TjxoHTTPComponentServer_OAuth2::DoAuthorizationRequest(TjxoWSConnection* aConnection,
                                                            const TjxoFormItems& aQuery) {
  if (aQuery.empty()) return false;
  auto request = std::make_shared<TjxoHTTPOAuth2Request>();
  request->Response_Type = jxoFormValue(aQuery, "response_type");
  request->Client_Id = jxoFormValue(aQuery, "client_id");
  request->Redirect_URI = jxoFormValue(aQuery, "redirect_uri");
  request->Scope = jxoFormValue(aQuery, "scope");
  request->State = jxoFormValue(aQuery, "state");
  request->CodeChallenge = jxoFormValue(aQuery, "code_challenge");
  request->CodeChallengeMethod = jxoFormValue(aQuery, "code_challenge_method");
  // A challenge sent without a method counts as "plain", the default of the PKCE standard. The
  // check below then accepts only "plain", "S256" or no method at all.
  if (!request->CodeChallenge.empty() && request->CodeChallengeMethod.empty()) request->CodeChallengeMethod = "plain";
  if (request->CodeChallengeMethod != "" && request->CodeChallengeMethod != "plain" &&
      request->CodeChallengeMethod != "S256")
    return false;
  request->App = GetAppByClientId(request->Client_Id);
  // Only an app's registered redirect URI ever receives a code.
  if (!request->App || request->App->RedirectURI.empty() || request->Redirect_URI != request->App->RedirectURI)
    return false;
  {
    std::lock_guard g(FLock);
    // Expired requests go first, so that they do not count against the limit tested next.
    Purge();
    // The cheap size test spares the count while the list is short. Only requests without a token
    // count towards the limit, so many issued tokens do not block new sign-ins. The cast matches
    // the signed type that count_if returns.
    if (FRequests.size() >= MaxPendingRequests &&
        std::count_if(FRequests.begin(), FRequests.end(),
                      [](const auto& r) { return r->CurrentState != oat2AccessToken; }) >= int64_t(MaxPendingRequests))
      return false;
    FRequests.push_back(request);
  }
  std::string html = jxoGetServedResourceString("JXO_HTML_OAUTH2_AUTHORIZATION", "oauth2_authorization.html");
  // The name, scope and id are escaped because they are placed into HTML, and the scope comes
  // straight from the client's query.
  html = jxoReplaceStr(html, "{%app.name%}", jxoEscapeHTML(request->App->AppName));
  html = jxoReplaceStr(html, "{%app.scope%}", jxoEscapeHTML(request->Scope));
  html = jxoReplaceStr(html, "{%request.id%}", jxoEscapeHTML(request->ID));
  // The handler gets the finished page and may change it. Emptying it withdraws the page: the
  // stored request is then removed and the client gets a 404.
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), html);
  if (html.empty()) {
    Remove(request);
    jxoOAuthWriteReply(aConnection, 404, "text/plain", "Not Found");
  } else {
    // The page holds the request id: no cache keeps it, no frame shows it.
    jxoOAuthWriteReply(aConnection, 200, "text/html; charset=utf-8", html,
                       {"Cache-Control: no-store", "X-Frame-Options: DENY"});
  }
  return true;
}

// Handles the posted form in three steps: find the request by its id under the lock, let the
// handler check the user without the lock, then take the lock again to issue the code. Since the
// request may change between the two locks, its state is tested again in the last step.
bool TjxoHTTPComponentServer_OAuth2::DoSignIn(TjxoWSConnection* aConnection, const TjxoFormItems& aForm) {
  const std::string user = jxoFormValue(aForm, "username");
  std::string password = jxoFormValue(aForm, "password");
  const std::string id = jxoFormValue(aForm, "id");
  TjxoHTTPOAuth2RequestPtr request;
  {
    std::lock_guard g(FLock);
    Purge();
    request = FindLocked([&](const TjxoHTTPOAuth2Request& r) { return jxoSecretEquals(r.ID, id); });
  }
  if (!request) return false;
  // The user is authenticated before the request moves on; the request stays
  // alive through the handler (the list may drop it meanwhile).
  bool authenticated = false;
  // Without a handler nobody is authenticated, because the flag starts as false. The handler runs
  // outside FLock, so a slow user check does not hold up other token checks.
  if (OnOAuth2Authentication) OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
  std::fill(password.begin(), password.end(), '\0');
  if (!authenticated) {
    std::lock_guard g(FLock);
    // Failures are counted per request under the lock. At the limit the request is erased, and the
    // user has to start again from the authorization page.
    if (++request->FailedSignIns >= MaxSignInAttempts) EraseLocked(request);
    return false;
  }
  std::string location;
  {
    std::lock_guard g(FLock);
    // While the handler ran, another post of the same form may have finished, or Purge may have
    // dropped the request. Only a request that is still listed and still waiting for its sign-in
    // gets a code.
    const bool pending = request->CurrentState == oat2RequestAuthorization &&
                         std::find(FRequests.begin(), FRequests.end(), request) != FRequests.end();
    if (pending) {
      request->CurrentState = oat2AuthorizationCode;
      request->User = user;
      // The code is the first 32 characters of a new token id.
      request->AuthorizationCode = jxoNewTokenId().substr(0, 32);
      // Purge measures from Created, so this gives the code a full CodeLifeTime however long the
      // user took over the form.
      request->Created = jxoGetTickCount();  // the code's life starts now
      location = AddQuery(request->Redirect_URI, jxoFormItem("code", request->AuthorizationCode) + "&" +
                                                     jxoFormItem("state", request->State));
    } else {
      // A second sign-in on the same request cancels it: its list entry and its index entry go,
      // along with a code or token it already had. The browser is sent back with an error and the
      // client's state.
      EraseLocked(request);
      location = AddQuery(request->Redirect_URI,
                          "error=invalid_request&" + jxoFormItem("state", request->State));
    }
  }
  jxoOAuthWriteRedirect(aConnection, location);
  return true;
}

void TjxoHTTPComponentServer_OAuth2::WriteTokenError(TjxoWSConnection* aConnection, const TokenError& aError) {
  std::string body = "{\"error\":" + JSONString(aError.Error);
  if (!aError.Description.empty()) body += ",\"error_description\":" + JSONString(aError.Description);
  body += "}";
  std::vector<std::string> headers = {"Cache-Control: no-store", "Pragma: no-cache"};
  // A 401 reply has to name an authentication scheme in HTTP, so this header goes only with that
  // status.
  if (aError.Status == 401) headers.push_back("WWW-Authenticate: Basic realm=\"oauth2\"");
  jxoOAuthWriteReply(aConnection, aError.Status, "application/json", body, headers);
}

// Builds the success body by hand, so each text value passes through JSONString. ExpiresIn can be
// -1, which the max turns into 0. The refresh token is included only on request.
std::string TjxoHTTPComponentServer_OAuth2::TokenReply(const TjxoHTTPOAuth2Request& aRequest, bool aWithRefresh) {
  std::string body = "{\"token_type\":\"Bearer\",\"access_token\":" + JSONString(aRequest.Token.AccessToken) +
                     ",\"expires_in\":" + std::to_string(std::max(0, aRequest.Token.ExpiresIn()));
  if (aWithRefresh) body += ",\"refresh_token\":" + JSONString(aRequest.Token.RefreshToken);
  body += ",\"scope\":" + JSONString(aRequest.Scope) + "}";
  return body;
}

// Serves three grants: code exchange, refresh and client credentials. Each branch fills either
// error or request and reply. An empty error.Description is the mark of success, so every refusal
// must set a description. The locks are scoped to the branches, which leaves the reply and the
// events at the end outside them.
void TjxoHTTPComponentServer_OAuth2::DoTokenRequest(TjxoWSConnection* aConnection,
                                                    const jxo::plat::StringList& aHeaders,
                                                    const TjxoFormItems& aForm) {
  const std::string grant = Lower(jxoFormValue(aForm, "grant_type"));
  // The client authenticates by HTTP Basic or by the form's fields.
  std::string clientId = jxoFormValue(aForm, "client_id");
  std::string clientSecret = jxoFormValue(aForm, "client_secret");
  const std::string basic = jxoHasBasicAuthorization(aHeaders) ? jxoGetBasicAuthorization(aHeaders) : std::string();
  // Credentials from the header replace those of the form. The text is split at its first colon
  // before decoding, so "a%3Ab:c:d" gives the id "a:b" and the secret "c:d". Decoding first would
  // split the id in the wrong place.
  if (!basic.empty() && basic.find(':') != std::string::npos) {
    clientId = jxoDecodeFormValue(basic.substr(0, basic.find(':')));
    clientSecret = jxoDecodeFormValue(basic.substr(basic.find(':') + 1));
  }
  const std::vector<std::string> noStore = {"Cache-Control: no-store", "Pragma: no-cache"};
  TokenError error;
  TjxoHTTPOAuth2RequestPtr request;
  std::string reply;
  const bool refresh = grant == "refresh_token";

  if (grant == "authorization_code") {
    const std::string code = jxoFormValue(aForm, "code");
    const std::string redirect = jxoFormValue(aForm, "redirect_uri");
    const std::string verifier = jxoFormValue(aForm, "code_verifier");
    std::lock_guard g(FLock);
    // Runs before the lookup, so that a code past its lifetime is not found any more.
    Purge();
    // Requests that have no code yet are skipped. One whose code was already exchanged is still
    // found, and the state test below then refuses it.
    request = code.empty() ? nullptr : FindLocked([&](const TjxoHTTPOAuth2Request& r) {
      return !r.AuthorizationCode.empty() && jxoSecretEquals(r.AuthorizationCode, code);
    });
    if (code.empty()) {
      error.Description = "The code is missing";
    } else if (!request) {
      error.Description = "Authorization Code not found " + code;
    } else if (request->CurrentState != oat2AuthorizationCode) {
      error.Description = "Invalid request";
    } else if (request->Redirect_URI != redirect) {
      error.Description = "Redirect_URI " + request->Redirect_URI + " is different from previous value " + redirect;
    } else if (request->Client_Id != clientId) {
      error.Description = "Client_Id " + request->Client_Id + " is different from previous value " + clientId;
    } else if (!jxoSecretEquals(request->App->ClientSecret, clientSecret)) {
      error = {401, "invalid_client", "The client secret is different from the registered one"};
    } else if (!request->CodeChallenge.empty()) {
      // With "plain" the verifier itself must equal the stored challenge. With "S256" the
      // Base64URL text of its SHA-256 digest must. An empty verifier fails in both cases once a
      // challenge was given.
      std::string expected = verifier;
      if (request->CodeChallengeMethod == "S256") {
        TBytes digest;
        jxoHashSHA256Text(verifier, digest);
        expected = jxoEncodeBase64URL(std::span<const uint8_t>(digest));
      }
      if (verifier.empty() || !jxoSecretEquals(expected, request->CodeChallenge))
        error = {400, "invalid_grant", "The code verifier does not match"};
    }
    if (error.Description.empty()) {
      // The state changes under the same lock as the lookup, so of two exchanges of one code only
      // the first succeeds; the second fails the state test above.
      request->CurrentState = oat2AccessToken;
      request->NewToken();
      // NewToken makes a refresh token in any case. This flag decides whether the client is told
      // about it and whether the refresh grant accepts it.
      request->Refreshable = request->App->RefreshToken;
      IndexLocked(request);
      reply = TokenReply(*request, request->Refreshable);
    }
  } else if (refresh) {
    const std::string token = jxoFormValue(aForm, "refresh_token");
    const std::string scope = jxoFormValue(aForm, "scope");
    std::lock_guard g(FLock);
    // Only requests that hold a token and may be refreshed are considered. The expiry of the
    // access token is not tested, since refreshing after expiry is the point of this grant.
    request = token.empty() ? nullptr : FindLocked([&](const TjxoHTTPOAuth2Request& r) {
      return r.CurrentState == oat2AccessToken && r.Refreshable && jxoSecretEquals(r.Token.RefreshToken, token);
    });
    if (token.empty()) {
      error.Description = "The refresh token is missing";
    } else if (!request) {
      // A scope is optional here; when given it must equal the original one exactly, so a refresh
      // cannot change what was granted.
      error = {400, "invalid_grant", "Refresh Token not found"};
    } else if (!scope.empty() && request->Scope != scope) {
      error.Description = "Scope " + request->Scope + " is different from previous value " + scope;
    } else if (request->Client_Id != clientId) {
      error.Description = "Client_Id " + request->Client_Id + " is different from previous value " + clientId;
    } else if (!jxoSecretEquals(request->App->ClientSecret, clientSecret)) {
      error = {401, "invalid_client", "The client secret is different from the registered one"};
    }
    if (error.Description.empty()) {
      // The order matters: the index key comes from the current access token, so the old entry
      // must go before RefreshToken replaces that text. Afterwards the key could no longer be
      // computed and the old token would stay in the index.
      UnindexLocked(*request);
      request->RefreshToken();
      IndexLocked(request);
      // The reply leaves out the refresh token, because it has not changed.
      reply = TokenReply(*request, false);
    }
  } else if (grant == "client_credentials") {
    auto app = GetAppByClientId(clientId);
    if (!app || !jxoSecretEquals(app->ClientSecret, clientSecret)) {
      error = {401, "invalid_client", "Unknown client or wrong client secret"};
    } else {
      // This grant has no page and no code, so the request starts in its final state. It is filled
      // in without the lock, since no other thread can see it until it joins the list.
      request = std::make_shared<TjxoHTTPOAuth2Request>();
      request->App = app;
      request->Client_Id = clientId;
      request->Redirect_URI = app->RedirectURI;
      request->Scope = jxoFormValue(aForm, "scope");
      request->CurrentState = oat2AccessToken;
      request->Refreshable = false;  // the client asks again with its credentials
      request->NewToken();
      reply = TokenReply(*request, false);
      std::lock_guard g(FLock);
      FRequests.push_back(request);
      IndexLocked(request);
    }
  } else {
    error = {400, "unsupported_grant_type", "The grant type " + grant + " is not supported"};
  }

  if (!error.Description.empty()) {
    WriteTokenError(aConnection, error);
    return;
  }
  jxoOAuthWriteReply(aConnection, 200, "application/json", reply, noStore);
  // The events run after the reply is written, so a handler can record or follow up the token but
  // not alter what the client received. The request stays alive through the local shared pointer.
  if (refresh) {
    if (OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, request.get(), reply);
  } else if (OnOAuth2AfterAccessToken) {
    OnOAuth2AfterAccessToken(this, aConnection, request.get(), reply);
  }
}

bool TjxoHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TjxoWSConnection* aConnection,
                                                        const jxo::plat::StringList& aHeaders) {
  if (!jxoHasAuthorization(aHeaders)) return false;
  const std::string token = jxoGetBearerToken(aHeaders);
  return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

// Looks the token up by its digest, then confirms state, remaining life and the full text. Expired
// tokens are cleaned up on the way. The event handler runs last, outside the lock, and can still
// turn a valid token down.
bool TjxoHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TjxoWSConnection* aConnection, const std::string& aToken) {
  auto* c = dynamic_cast<TjxoWSConnection_Base_Indy*>(aConnection);
  if (DoBeforeRequest(aConnection, c ? &c->HeadersRequest() : nullptr)) return true;
  TjxoHTTPOAuth2RequestPtr match;
  {
    std::lock_guard g(FLock);
    auto it = FTokenIndex.find(TokenKey(aToken));
    if (it != FTokenIndex.end()) {
      // A copy of the pointer is taken, because erasing the index entry below destroys the one the
      // map holds.
      auto r = it->second;
      if (r->CurrentState == oat2AccessToken && r->Token.ExpiresIn() > 0 &&
          jxoSecretEquals(r->Token.AccessToken, aToken)) {
        match = r;
      } else if (r->Token.ExpiresIn() <= 0) {
        // An expired access token; its refresh token lives on when one was issued.
        FTokenIndex.erase(it);
        // Without a refresh token nothing can revive the request, so it leaves the list as well. A
        // refreshable one stays, and its next refresh indexes a new access token.
        if (!r->Refreshable) std::erase(FRequests, r);
      }
    }
  }
  if (!match) return false;
  bool valid = true;
  if (OnOAuth2AfterValidateAccessToken) OnOAuth2AfterValidateAccessToken(this, aConnection, match.get(), valid);
  return valid;
}

// Registers a token made elsewhere as if this service had issued it. It refuses an unknown app, an
// empty token and an expiry that has passed. An empty refresh token makes the entry
// non-refreshable, so it disappears once it has expired.
bool TjxoHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName, const std::string& aToken,
                                              Clock::time_point aExpires, const std::string& aRefreshToken) {
  auto app = GetApp(aAppName);
  if (!app || aExpires <= Clock::now() || aToken.empty()) return false;
  auto request = std::make_shared<TjxoHTTPOAuth2Request>();
  request->App = app;
  request->Client_Id = app->ClientId;
  request->Redirect_URI = app->RedirectURI;
  request->CurrentState = oat2AccessToken;
  request->Token.AccessToken = aToken;
  request->Token.RefreshToken = aRefreshToken;
  request->Token.Expires = aExpires;
  request->Refreshable = !aRefreshToken.empty();
  std::lock_guard g(FLock);
  FRequests.push_back(request);
  IndexLocked(request);
  return true;
}

// Revokes the whole request, so a refresh token that belongs to it stops working too. Returns
// false if the access token is not indexed, which includes one that was already replaced by a
// refresh.
bool TjxoHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken) {
  std::lock_guard g(FLock);
  auto it = FTokenIndex.find(TokenKey(aToken));
  if (it == FTokenIndex.end()) return false;
  // The copy keeps the request at hand after its map entry is erased, so the list can be searched
  // for it.
  auto r = it->second;
  FTokenIndex.erase(it);
  std::erase(FRequests, r);
  return true;
}

// ---------------------------------------------------------------------------

namespace {

// False for a null connection and for one that is not a TjxoWSConnectionServer, as the cast gives
// null in both cases.
bool UsesTLS(TjxoWSConnection* aConnection) {
  auto* c = dynamic_cast<TjxoWSConnectionServer*>(aConnection);
  return c && c->FServerSSL;
}

// The value of a cookie among the request's Cookie lines ("cookie=" entries of
// an HTTP/2 list); the next line is tried when one lacks it.
std::string CookieValue(const jxo::plat::StringList& aHeaders, const std::string& aName) {
  for (const std::string& line : aHeaders) {
    std::string_view rest;
    if (line.size() > 7 && jxo::plat::SameText(std::string_view(line).substr(0, 7), "cookie:"))
      rest = std::string_view(line).substr(7);
    else if (line.size() > 7 && jxo::plat::SameText(std::string_view(line).substr(0, 7), "cookie="))
      rest = std::string_view(line).substr(7);
    else
      continue;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      const std::string item = jxo::plat::TrimBlanks(rest.substr(0, end));
      const size_t eq = item.find('=');
      // Only the first '=' separates name and value, so looking for "sid" in "Cookie: a=1;
      // sid=x=y" gives "x=y". The cookie name is compared with case, unlike the header name. A
      // cookie with an empty value gives the same result as a missing one.
      if (eq != std::string::npos && item.substr(0, eq) == aName) return item.substr(eq + 1);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return {};
}

bool ValidateProviderForServer(TjxoHTTPComponentServer_OAuth2_Provider* aService, TjxoWSConnection* aConnection,
                               const jxo::plat::StringList& aHeaders) {
  return aService->IsOAuth2TokenValid(aConnection, aHeaders);
}

// The same kind of table as for the token-issuing service, with one entry more: it lets the server
// ask whether a path is private.
const TjxoWSOAuth2ProviderEndpoints kProviderEndpoints{
    [](TjxoHTTPComponentServer_OAuth2_Provider* aService, const jxo::plat::StringList& aHeaders) {
      return aService->IsServiceRequest(aHeaders);
    },
    [](TjxoHTTPComponentServer_OAuth2_Provider* aService, TjxoWSConnection* aConnection,
       const jxo::plat::StringList& aHeaders, const std::string& aBody) {
      return aService->DoProcessHTTP(aConnection, aHeaders, aBody);
    },
    [](TjxoHTTPComponentServer_OAuth2_Provider* aService, const std::string& aPath) {
      return aService->IsPrivateEndpoint(aPath);
    }};

}  // namespace

void TjxoHTTPOAuth2ServerCookies_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth2ServerCookies_Options*>(&Source)) {
    Enabled = s->Enabled;
    CookieName = s->CookieName;
    Domain = s->Domain;
    HttpOnly = s->HttpOnly;
    MaxAge = s->MaxAge;
    SameSite = s->SameSite;
    Secure = s->Secure;
  }
}

void TjxoHTTPOAuth2ServerProvider_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth2ServerProvider_Options*>(&Source)) {
    Cookies.Assign(s->Cookies);
    HTTPClientOptions.Assign(s->HTTPClientOptions);
    DefaultExpiresIn = s->DefaultExpiresIn;
  }
}

// Sends at most one reply, in a fixed order of precedence: a redirect, then an error code, then
// content with status 200. An event handler can therefore override prepared content just by
// setting RedirectURL or ErrorCode. If none of them is set, nothing is written.
void TjxoHTTPOAuth2ProviderResponse::Send() {
  if (!FConnection) return;
  std::vector<std::string> headers(CustomHeaders.begin(), CustomHeaders.end());
  if (!RedirectURL.empty())
    jxoOAuthWriteRedirect(FConnection, RedirectURL, headers);
  else if (ErrorCode > 0)
    jxoOAuthWriteReply(FConnection, ErrorCode, "text/plain", Content, headers);
  else if (!Content.empty())
    jxoOAuthWriteReply(FConnection, 200, ContentType, Content, headers);
}

// Only tells whether the path belongs to an enabled endpoint; it does not look at the HTTP method
// and changes nothing.
bool TjxoHTTPComponentServer_OAuth2::IsServiceRequest(const jxo::plat::StringList& aHeaders) {
  std::string method, path, query;
  if (!jxoOAuthRequestLine(aHeaders, method, path, query)) return false;
  const auto& o = FOAuth2Options;
  return (o.Authorization.Enabled && path == o.Authorization.URL) || (o.Token.Enabled && path == o.Token.URL);
}

bool TjxoHTTPComponentServer_OAuth2_Provider::IsServiceRequest(const jxo::plat::StringList& aHeaders) {
  return GetProviderByLoginRequest(aHeaders) || GetProviderByCallbackRequest(aHeaders);
}

TjxoHTTPComponentServer_OAuth2_Provider::TjxoHTTPComponentServer_OAuth2_Provider(jxo::plat::Component* aOwner)
    : TjxoHTTPComponentServer_OAuth2_Base(aOwner) {
  jxoSetOAuth2ProviderValidator(&ValidateProviderForServer);
  jxoSetOAuth2ProviderEndpoints(&kProviderEndpoints);
}

TjxoHTTPComponentServer_OAuth2_Provider::~TjxoHTTPComponentServer_OAuth2_Provider() = default;

bool TjxoHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(TjxoWSConnection* aConnection,
                                                            const jxo::plat::StringList& aHeaders,
                                                            const std::string& aBody) {
  if (TjxoHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders, aBody)) return true;
  // The login path is tried before the callback path, so a provider's login wins if a request
  // should match both.
  if (auto p = GetProviderByLoginRequest(aHeaders)) return DoLogin(aConnection, p);
  if (auto p = GetProviderByCallbackRequest(aHeaders)) return DoCallback(aConnection, aHeaders, p);
  return false;
}

// Starts a sign-in at the outside provider. The connection's Guid names the login and also travels
// as the OAuth2 state, which is how DoCallback finds the login again. A nonce in a cookie ties the
// login to this browser, and the redirect carries both away.
bool TjxoHTTPComponentServer_OAuth2_Provider::DoLogin(TjxoWSConnection* aConnection,
                                                      const std::shared_ptr<TjxoHTTPOAuthProvider>& aProvider) {
  if (!aConnection) return false;
  const std::string key = aConnection->Guid();
  auto item = aProvider->GetClient(key, true);
  if (!item) return false;
  // Must come before GetAuthorizationURL, because the state is meant to be part of the URL the
  // browser is sent to.
  item->Client().OAuth2Options().SetState(key);
  // Without it an attacker's own code and state, replayed in a victim's
  // browser, would sign the victim in as the attacker.
  std::string cookie = std::string("Set-Cookie: ") + kLoginCookieName + "=" + item->Nonce +
                       "; Path=" + aProvider->CallbackPath() + "; HttpOnly; SameSite=Lax; Max-Age=" +
                       std::to_string(std::max(aProvider->LoginLifeTime / 1000, 1));
  // The flag is added only on a TLS connection, since browsers do not return a Secure cookie over
  // plain HTTP and the callback would then lack its nonce. Max-Age is at least 1: a LoginLifeTime
  // of 500 would divide to 0, which tells the browser to delete the cookie at once.
  if (UsesTLS(aConnection)) cookie += "; Secure";
  jxoOAuthWriteRedirect(aConnection, item->Client().GetAuthorizationURL(), {cookie});
  return true;
}

// Finishes a sign-in: takes the stored login by its state, compares the browser's nonce, trades
// the code for a token and stores that token. Once the login has been taken, each path writes an
// answer or hands it to DoTokenValid, and returns true.
bool TjxoHTTPComponentServer_OAuth2_Provider::DoCallback(TjxoWSConnection* aConnection,
                                                         const jxo::plat::StringList& aHeaders,
                                                         const std::shared_ptr<TjxoHTTPOAuthProvider>& aProvider) {
  std::string method, path, query;
  jxoOAuthRequestLine(aHeaders, method, path, query);
  const TjxoFormItems items = jxoParseFormItems(query);
  // Gives the first item of that name, or an empty text if there is none, so a missing code or
  // state is handled like an empty one.
  auto item = [&](std::string_view aName) {
    for (const auto& [name, value] : items)
      if (name == aName) return value;
    return std::string();
  };
  const std::string code = item("code"), state = item("state");
  // A login serves one callback, whatever its outcome: it is taken before the
  // reply goes, or a browser could send the same callback again in time.
  auto login = state.empty() ? nullptr : aProvider->TakeClient(state);
  if (!login) return false;  // no login of ours: not answered here
  if (!jxoSecretEquals(CookieValue(aHeaders, kLoginCookieName), login->Nonce)) {
    jxoOAuthWriteReply(aConnection, 401, "text/plain", kUnauthorized);
    return true;
  }
  auto& client = login->Client();
  client.SetHTTPClientOptions(FOAuth2Options.HTTPClientOptions);
  std::string text, response;
  // A provider that refuses the user can come back with a state but no code; that gets the same
  // 401 as a failed exchange.
  if (code.empty() || !client.RequestAccessToken(code, text, response)) {
    jxoOAuthWriteReply(aConnection, 401, "text/plain", kUnauthorized);
    return true;
  }
  TjxoJSON json;
  json.Read(response);
  auto member = [&](std::string_view aName) {
    auto m = json.GetNode(aName);
    return m ? m->AsString() : std::string();
  };
  // The default applies only if the provider sends no expires_in. With 3600 the token lasts an
  // hour from now. A value of zero or less creates no token, and the browser gets a 401.
  int64_t expiresIn = FOAuth2Options.DefaultExpiresIn;
  // Bounded (to 68 years) so that the expiry stays within the clock's range.
  if (auto m = json.GetNode("expires_in")) expiresIn = std::min<int64_t>(m->AsInt64(0), INT32_MAX);
  auto token = expiresIn > 0 ? AddToken(aProvider, member("access_token"), member("scope"),
                                        std::chrono::system_clock::now() + std::chrono::seconds(expiresIn),
                                        member("refresh_token"))
                             : nullptr;
  if (!token) {
    jxoOAuthWriteReply(aConnection, 401, "text/plain", kUnauthorized);
    return true;
  }
  std::vector<std::string> headers;
  const auto& c = FOAuth2Options.Cookies;
  if (c.Enabled) {
    // The cookie holds the id of the stored token, not the provider's access token, which stays on
    // the server. Later requests present this id and AccessTokenOf turns it back into the token.
    std::string cookie = "Set-Cookie: " + c.CookieName + "=" + token->ID + "; Path=/";
    // Secure needs both the option and a TLS connection, so the option alone does not make the
    // cookie unusable over plain HTTP.
    if (c.Secure && UsesTLS(aConnection)) cookie += "; Secure";
    if (c.HttpOnly) cookie += "; HttpOnly";
    if (c.MaxAge > 0) cookie += "; Max-Age=" + std::to_string(c.MaxAge);
    if (!c.Domain.empty()) cookie += "; Domain=" + c.Domain;
    if (!c.SameSite.empty()) cookie += "; SameSite=" + c.SameSite;
    headers.push_back(cookie);
  }
  headers.push_back("Cache-Control: no-store");
  DoTokenValid(aConnection, token.get(), TjxoHTTPComponentClient_OAuth2::kSuccessText, headers);
  return true;
}

void TjxoHTTPComponentServer_OAuth2_Provider::DoTokenValid(TjxoWSConnection* aConnection,
                                                           TjxoHTTPOAuth2ProviderToken* aToken,
                                                           const std::string& aContent,
                                                           const std::vector<std::string>& aHeaders) {
  // Without a handler the browser still gets the page and its cookie.
  TjxoHTTPOAuth2ProviderResponse response(aConnection);
  response.Content = aContent;
  response.ContentType = "text/html";
  for (const auto& h : aHeaders) response.CustomHeaders.Add(h);
  // The handler sees the prepared success page and headers and may replace them, for example with
  // a redirect to the application; the headers, cookie included, go along with whichever reply
  // Send picks.
  if (OnOAuth2ProviderTokenValid) OnOAuth2ProviderTokenValid(this, aConnection, aToken, response);
  response.Send();
}

// Without a handler nothing is written here and the refusal is left to the caller's false result.
// With one, the reply is whatever the handler put into the response.
void TjxoHTTPComponentServer_OAuth2_Provider::DoTokenUnknown(TjxoWSConnection* aConnection) {
  if (!OnOAuth2ProviderTokenUnknown) return;
  TjxoHTTPOAuth2ProviderResponse response(aConnection);
  auto* c = dynamic_cast<TjxoWSConnection_Base_Indy*>(aConnection);
  const std::string endpoint = c ? jxoGetRequestPath(c->HeadersRequest()) : std::string();
  OnOAuth2ProviderTokenUnknown(this, aConnection, endpoint, response);
  response.Send();
}

std::string TjxoHTTPComponentServer_OAuth2_Provider::GetTokenFromRequest(const jxo::plat::StringList& aHeaders) {
  return FOAuth2Options.Cookies.Enabled ? CookieValue(aHeaders, FOAuth2Options.Cookies.CookieName) : std::string();
}

// Accepts a token id from the cookie or from the bearer header, the cookie first. If the cookie's
// id is unknown or expired, the bearer id still gets its turn.
bool TjxoHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TjxoWSConnection* aConnection,
                                                                 const jxo::plat::StringList& aHeaders) {
  const std::string cookie = GetTokenFromRequest(aHeaders);
  const std::string id = jxoHasAuthorization(aHeaders) ? jxoGetBearerToken(aHeaders) : std::string();
  auto* c = dynamic_cast<TjxoWSConnection_Base_Indy*>(aConnection);
  if ((!cookie.empty() || !id.empty()) && DoBeforeRequest(aConnection, c ? &c->HeadersRequest() : nullptr))
    return true;
  if (!cookie.empty() && !AccessTokenOf(cookie).empty()) return true;
  if (!id.empty() && !AccessTokenOf(id).empty()) return true;
  // One answer per request, whether it presented a cookie, a bearer id or both.
  DoTokenUnknown(aConnection);
  return false;
}

bool TjxoHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TjxoWSConnection* aConnection,
                                                                 const std::string& aToken) {
  auto* c = dynamic_cast<TjxoWSConnection_Base_Indy*>(aConnection);
  if (DoBeforeRequest(aConnection, c ? &c->HeadersRequest() : nullptr)) return true;
  if (!AccessTokenOf(aToken).empty()) return true;
  DoTokenUnknown(aConnection);
  return false;
}

// Without a handler every path is public, as the flag starts as false.
bool TjxoHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint) {
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
  return isPrivate;
}

bool TjxoHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(const jxo::plat::StringList& aHeaders) {
  // Nothing counts as private while no provider is set up, because nobody could then sign in.
  return IsPrivateEndpoint(jxoGetRequestPath(aHeaders)) && ProviderCount() > 0;
}

// Stores a provider's token and returns the entry whose ID is given to the browser. Returns null
// for an empty token or one already expired; the rule against empty tokens lets AccessTokenOf use
// an empty text to mean "not found".
std::shared_ptr<TjxoHTTPOAuth2ProviderToken> TjxoHTTPComponentServer_OAuth2_Provider::AddToken(
    const std::shared_ptr<TjxoHTTPOAuthProvider>& aProvider, const std::string& aToken, const std::string& aScope,
    std::chrono::system_clock::time_point aExpires, const std::string& aRefreshToken) {
  if (aToken.empty() || aExpires <= std::chrono::system_clock::now()) return nullptr;
  auto token = std::make_shared<TjxoHTTPOAuth2ProviderToken>();
  token->Provider = aProvider;
  token->AccessToken = aToken;
  token->Scope = aScope;
  token->RefreshToken = aRefreshToken;
  token->Expires = aExpires;
  std::lock_guard g(FLock);
  FTokens.push_back(token);
  return token;
}

void TjxoHTTPComponentServer_OAuth2_Provider::RemoveToken(const std::string& aID) {
  std::lock_guard g(FLock);
  std::erase_if(FTokens, [&](const auto& t) { return t->ID == aID; });
}

// Does not look at the expiry: an expired token is returned until AccessTokenOf has swept it away.
// The shared pointer stays usable after the entry leaves the list.
std::shared_ptr<TjxoHTTPOAuth2ProviderToken> TjxoHTTPComponentServer_OAuth2_Provider::GetTokenByID(
    const std::string& aID) {
  std::lock_guard g(FLock);
  for (const auto& t : FTokens)
    if (jxoSecretEquals(t->ID, aID)) return t;
  return nullptr;
}

// Turns an id into the provider's access token, or gives an empty text if the id is unknown or
// expired. Expired entries are erased on each call, so the list is cleaned by ordinary use. The
// text is returned as a copy, which stays good after the lock is released.
std::string TjxoHTTPComponentServer_OAuth2_Provider::AccessTokenOf(const std::string& aID) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard g(FLock);
  std::erase_if(FTokens, [&](const auto& t) { return t->Expires <= now; });
  for (auto it = FTokens.rbegin(); it != FTokens.rend(); ++it)
    if (jxoSecretEquals((*it)->ID, aID)) return (*it)->AccessToken;
  return {};
}

// Calls the provider's API for the holder of a token id: aToken is the id handed to the browser,
// which is replaced by the real access token in the header. POST, PUT and PATCH read through aBody
// and need it to be non-null. A method not named in the tests is sent as DELETE.
std::string TjxoHTTPComponentServer_OAuth2_Provider::CallAPI(const std::string& aMethod, const std::string& aToken,
                                                             const std::string& aURL, const std::string* aBody,
                                                             const jxo::plat::StringList& aHeaders) {
  TjxoHTTPAPI_client api;
  api.SetTLSOptions(FOAuth2Options.HTTPClientOptions.TLSOptions);
  jxo::plat::StringList headers;
  // The headers are copied into a list of their own, so the bearer token is not added to the
  // caller's list.
  for (const auto& h : aHeaders) headers.Add(h);
  headers.Add("Authorization: Bearer " + AccessTokenOf(aToken));
  if (aMethod == "GET") return api.Get(aURL, &headers);
  if (aMethod == "POST") return api.Post(aURL, *aBody, &headers);
  if (aMethod == "PUT") return api.Put(aURL, *aBody, &headers);
  if (aMethod == "PATCH") return api.Patch(aURL, *aBody, &headers);
  return api.Delete(aURL, &headers, aBody ? *aBody : std::string());
}

std::string TjxoHTTPComponentServer_OAuth2_Provider::Get(const std::string& aToken, const std::string& aURL,
                                                         const jxo::plat::StringList& aHeaders) {
  // GET passes no body; the other wrappers pass the address of their argument, which lives until
  // the call returns.
  return CallAPI("GET", aToken, aURL, nullptr, aHeaders);
}
std::string TjxoHTTPComponentServer_OAuth2_Provider::Post(const std::string& aToken, const std::string& aURL,
                                                          const std::string& aBody,
                                                          const jxo::plat::StringList& aHeaders) {
  return CallAPI("POST", aToken, aURL, &aBody, aHeaders);
}
std::string TjxoHTTPComponentServer_OAuth2_Provider::Put(const std::string& aToken, const std::string& aURL,
                                                         const std::string& aBody,
                                                         const jxo::plat::StringList& aHeaders) {
  return CallAPI("PUT", aToken, aURL, &aBody, aHeaders);
}
std::string TjxoHTTPComponentServer_OAuth2_Provider::Patch(const std::string& aToken, const std::string& aURL,
                                                           const std::string& aBody,
                                                           const jxo::plat::StringList& aHeaders) {
  return CallAPI("PATCH", aToken, aURL, &aBody, aHeaders);
}
std::string TjxoHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aToken, const std::string& aURL,
                                                            const jxo::plat::StringList& aHeaders,
                                                            const std::string& aBody) {
  return CallAPI("DELETE", aToken, aURL, &aBody, aHeaders);
}
