#pragma once
// TjxoHTTPComponentServer_OAuth2: an OAuth2 authorization server inside the
// WebSocket server. The authorization endpoint shows a sign-in page and, once
// the user is signed in, sends the browser back to the app's registered
// redirect URI with a code; the token endpoint exchanges codes (with PKCE when
// the authorization asked for it), refreshes tokens and serves the
// client-credentials grant; IsOAuth2TokenValid lets the server's
// authentication chain accept bearer tokens.
//
// The sign-in form posts its password; the password is wiped once the user is
// authenticated. Pending authorizations and unexchanged codes expire
// (CodeLifeTime) and are capped (MaxPendingRequests). Token replies carry
// Cache-Control: no-store; errors are 400 (401 for a client that fails to
// authenticate) with a JSON body.
//
// Threads: the endpoints and the checks run on the server's connection
// threads, several at once; the request list is locked, and a request's
// fields change only under that lock. Bearer checks find their token through
// an index, whatever the number of tokens issued.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jxoHTTP_OAuth2_Client.h"
#include "jxoHTTP_OAuth_Server.h"

enum TjxoOAuth2CurrentState { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

class TjxoHTTPOAuth2Server_Authorization : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
  std::string URL = "/jxo/oauth2/auth";
};

class TjxoHTTPOAuth2Server_Token : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
  std::string URL = "/jxo/oauth2/token";
};

class TjxoHTTPOAuth2Server_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPOAuth2Server_Authorization Authorization;
  TjxoHTTPOAuth2Server_Token Token;
};

class TjxoHTTPOAuth2AccessToken {
 public:
  std::string AccessToken;
  std::string RefreshToken;
  std::chrono::system_clock::time_point Expires{};
  // Whole seconds until Expires; -1 once it passed.
  int ExpiresIn() const;
  // New access and refresh token.
  void NewToken(std::chrono::system_clock::time_point aExpires);
  // A new access token; the refresh token stays.
  void Refresh(std::chrono::system_clock::time_point aExpires);
};

class TjxoHTTPOAuth2Request {
 public:
  TjxoHTTPOAuth2Request();
  const std::string ID;  // the id of the sign-in page
  std::shared_ptr<TjxoHTTPOAuthApp> App;
  std::string Client_Id, Redirect_URI, Response_Type, Scope, State;
  std::string CodeChallenge, CodeChallengeMethod;
  std::string AuthorizationCode;  // issued at sign-in
  TjxoOAuth2CurrentState CurrentState = oat2RequestAuthorization;
  std::string User;  // who signed in (the password is not kept)
  int FailedSignIns = 0;
  bool Refreshable = true;  // a refresh token was handed out
  TjxoHTTPOAuth2AccessToken Token;
  int64_t Created;  // tick of the authorization request or the code
  // Raise "Application is not Assigned." without an app.
  void NewToken();
  void RefreshToken();
};

using TjxoHTTPOAuth2RequestPtr = std::shared_ptr<TjxoHTTPOAuth2Request>;

using TjxoHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(void* Sender, TjxoHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TjxoHTTPOAuth2AuthenticationEvent =
    std::function<void(TjxoWSConnection* Connection, TjxoHTTPOAuth2Request* OAuth2, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TjxoHTTPOAuth2AfterTokenEvent = std::function<void(void* Sender, TjxoWSConnection* Connection,
                                                         TjxoHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TjxoHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(void* Sender, TjxoWSConnection* Connection, TjxoHTTPOAuth2Request* OAuth2, bool& IsValid)>;

class TjxoHTTPComponentServer_OAuth2 : public TjxoHTTPComponentServer_OAuth2_Base {
 public:
  explicit TjxoHTTPComponentServer_OAuth2(jxo::plat::Component* aOwner = nullptr);
  ~TjxoHTTPComponentServer_OAuth2() override;

  TjxoHTTPOAuth2Server_Options& OAuth2Options() { return FOAuth2Options; }
  void SetOAuth2Options(const TjxoHTTPOAuth2Server_Options& aValue) { FOAuth2Options.Assign(aValue); }

  bool DoProcessHTTP(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders,
                     const std::string& aBody) override;
  bool IsOAuth2TokenValid(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders) override;
  bool IsOAuth2TokenValid(TjxoWSConnection* aConnection, const std::string& aToken) override;
  bool IsServiceRequest(const jxo::plat::StringList& aHeaders) override;

  // Registers a token made elsewhere; False for an unknown app or a past expiry.
  bool AddToken(const std::string& aAppName, const std::string& aToken,
                std::chrono::system_clock::time_point aExpires, const std::string& aRefreshToken);
  // Revokes an access token (and its refresh token).
  bool RemoveToken(const std::string& aToken);
  size_t RequestCount();

  // Milliseconds a pending authorization or an unexchanged code lives.
  int CodeLifeTime = 600000;
  // Pending authorizations and codes held at most; more are refused.
  size_t MaxPendingRequests = 10000;
  // Wrong passwords one authorization takes before it is dropped.
  int MaxSignInAttempts = 5;

  TjxoHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TjxoHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TjxoHTTPOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
  TjxoHTTPOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
  TjxoHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

 protected:
  virtual bool DoAuthorizationRequest(TjxoWSConnection* aConnection, const TjxoFormItems& aQuery);
  virtual bool DoSignIn(TjxoWSConnection* aConnection, const TjxoFormItems& aForm);
  virtual void DoTokenRequest(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders,
                              const TjxoFormItems& aForm);

 private:
  struct TokenError {
    int Status = 400;
    std::string Error = "invalid_request";
    std::string Description;
  };
  // Drops expired pending requests and codes (under FLock).
  void Purge();
  TjxoHTTPOAuth2RequestPtr FindLocked(const std::function<bool(const TjxoHTTPOAuth2Request&)>& aMatch);
  void Remove(const TjxoHTTPOAuth2RequestPtr& aRequest);
  void WriteTokenError(TjxoWSConnection* aConnection, const TokenError& aError);
  std::string TokenReply(const TjxoHTTPOAuth2Request& aRequest, bool aWithRefresh);

  // The access-token index (under FLock): IndexLocked after a token is set,
  // UnindexLocked before it changes or goes.
  static std::string TokenKey(const std::string& aToken);
  void IndexLocked(const TjxoHTTPOAuth2RequestPtr& aRequest);
  void UnindexLocked(const TjxoHTTPOAuth2Request& aRequest);
  // Drops a request from the list and the index.
  void EraseLocked(const TjxoHTTPOAuth2RequestPtr& aRequest);

  TjxoHTTPOAuth2Server_Options FOAuth2Options;
  std::mutex FLock;
  std::vector<TjxoHTTPOAuth2RequestPtr> FRequests;
  std::unordered_map<std::string, TjxoHTTPOAuth2RequestPtr> FTokenIndex;
  uint64_t FIssued = 0;
};

// ---------------------------------------------------------------------------
// TjxoHTTPComponentServer_OAuth2_Provider: sign-in through an external OAuth2
// provider. A GET to a provider's login path sends the browser to the
// provider; its redirect back to the callback path brings a code, which an
// OAuth2 client exchanges for the provider's token. The token is kept under a
// new random id, which the browser gets in a cookie (HttpOnly, SameSite, and
// Secure on TLS connections) and presents from then on (cookie or bearer).

class TjxoHTTPOAuth2ServerCookies_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
  std::string CookieName = "jxoOAuth2Token";
  std::string Domain;
  bool HttpOnly = true;
  int MaxAge = 0;  // seconds; 0: a session cookie
  std::string SameSite = "Lax";
  // Secure is sent on TLS connections (a browser drops a Secure cookie that
  // arrives over plain HTTP).
  bool Secure = true;
};

class TjxoHTTPOAuth2ServerProvider_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPOAuth2ServerCookies_Options Cookies;
  TjxoHTTPClient_Options HTTPClientOptions;
  // Seconds a provider token lives when the provider's reply names no expiry.
  int DefaultExpiresIn = 3600;
};

class TjxoHTTPOAuth2ProviderToken {
 public:
  TjxoHTTPOAuth2ProviderToken() : ID(jxoNewTokenId()) {}
  const std::string ID;  // what the browser presents
  std::shared_ptr<TjxoHTTPOAuthProvider> Provider;
  std::string AccessToken, RefreshToken, Scope;
  std::chrono::system_clock::time_point Expires{};
};

// What the application answers to the browser through the events.
class TjxoHTTPOAuth2ProviderResponse {
 public:
  explicit TjxoHTTPOAuth2ProviderResponse(TjxoWSConnection* aConnection) : FConnection(aConnection) {}
  int ErrorCode = 0;
  std::string ContentType = "text/html";
  std::string Content;
  std::string RedirectURL;
  jxo::plat::StringList CustomHeaders;
  // A redirect when RedirectURL is set; else ErrorCode with Content as text;
  // else Content when there is some; else nothing.
  void Send();

 private:
  TjxoWSConnection* FConnection;
};

using TjxoHTTPOAuth2ProviderTokenValidEvent =
    std::function<void(void* Sender, TjxoWSConnection* Connection, TjxoHTTPOAuth2ProviderToken* Token,
                       TjxoHTTPOAuth2ProviderResponse& Response)>;
using TjxoHTTPOAuth2IsPrivateEndpointEvent =
    std::function<void(void* Sender, const std::string& aEndpoint, bool& IsPrivate)>;
using TjxoHTTPOAuth2ProviderTokenUnknownEvent =
    std::function<void(void* Sender, TjxoWSConnection* Connection, const std::string& Endpoint,
                       TjxoHTTPOAuth2ProviderResponse& Response)>;

class TjxoHTTPComponentServer_OAuth2_Provider : public TjxoHTTPComponentServer_OAuth2_Base {
 public:
  static constexpr const char* kUnauthorized = "Unauthorized";
  // The cookie that ties a login's callback to the browser that started it
  // (scoped to the callback's path): login and callback must reach the
  // browser under one host name, or the callback is refused.
  static constexpr const char* kLoginCookieName = "jxoOAuth2Login";

  explicit TjxoHTTPComponentServer_OAuth2_Provider(jxo::plat::Component* aOwner = nullptr);
  ~TjxoHTTPComponentServer_OAuth2_Provider() override;

  TjxoHTTPOAuth2ServerProvider_Options& OAuth2Options() { return FOAuth2Options; }
  void SetOAuth2Options(const TjxoHTTPOAuth2ServerProvider_Options& aValue) { FOAuth2Options.Assign(aValue); }

  bool DoProcessHTTP(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders,
                     const std::string& aBody) override;
  bool IsOAuth2TokenValid(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders) override;
  bool IsOAuth2TokenValid(TjxoWSConnection* aConnection, const std::string& aToken) override;
  bool IsServiceRequest(const jxo::plat::StringList& aHeaders) override;
  // What OnOAuth2IsPrivateEndpoint decides; without a handler no path is
  // private, and the provider's token guards nothing.
  bool IsPrivateEndpoint(const std::string& aEndpoint);
  // True when the request's path is private and some provider is registered.
  virtual bool IsPrivateRequest(const jxo::plat::StringList& aHeaders);

  // A new token (returned) unless aExpires has passed (null then).
  std::shared_ptr<TjxoHTTPOAuth2ProviderToken> AddToken(const std::shared_ptr<TjxoHTTPOAuthProvider>& aProvider,
                                                        const std::string& aToken, const std::string& aScope,
                                                        std::chrono::system_clock::time_point aExpires,
                                                        const std::string& aRefreshToken);
  void RemoveToken(const std::string& aID);
  std::shared_ptr<TjxoHTTPOAuth2ProviderToken> GetTokenByID(const std::string& aID);
  // The token id a request presents in its cookie; empty when none.
  std::string GetTokenFromRequest(const jxo::plat::StringList& aHeaders);

  // The provider's API with the token stored under aToken (a token id); the
  // reply body. Failures raise as the REST client does.
  std::string Get(const std::string& aToken, const std::string& aURL, const jxo::plat::StringList& aHeaders);
  std::string Post(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                   const jxo::plat::StringList& aHeaders);
  std::string Put(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                  const jxo::plat::StringList& aHeaders);
  std::string Patch(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                    const jxo::plat::StringList& aHeaders);
  std::string Delete(const std::string& aToken, const std::string& aURL, const jxo::plat::StringList& aHeaders,
                     const std::string& aBody = {});

  TjxoHTTPOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
  TjxoHTTPOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
  TjxoHTTPOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

 protected:
  virtual bool DoLogin(TjxoWSConnection* aConnection, const std::shared_ptr<TjxoHTTPOAuthProvider>& aProvider);
  virtual bool DoCallback(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders,
                          const std::shared_ptr<TjxoHTTPOAuthProvider>& aProvider);
  virtual void DoTokenUnknown(TjxoWSConnection* aConnection);
  virtual void DoTokenValid(TjxoWSConnection* aConnection, TjxoHTTPOAuth2ProviderToken* aToken,
                            const std::string& aContent, const std::vector<std::string>& aHeaders);

 private:
  // The stored access token of a live token id; empty when none.
  std::string AccessTokenOf(const std::string& aID);
  std::string CallAPI(const std::string& aMethod, const std::string& aToken, const std::string& aURL,
                      const std::string* aBody, const jxo::plat::StringList& aHeaders);

  TjxoHTTPOAuth2ServerProvider_Options FOAuth2Options;
  std::mutex FLock;
  std::vector<std::shared_ptr<TjxoHTTPOAuth2ProviderToken>> FTokens;
};
