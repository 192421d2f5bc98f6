#pragma once
// TjxoHTTPComponentClient_OAuth2: OAuth2 bearer tokens from an authorization
// server, by the authorization-code grant (the user's browser and the local
// redirect listener, with PKCE) or the client-credentials grant, refreshed by
// a timer before they expire. Each token goes out through OnAuthToken.
//
// Every query and form value is encoded as application/x-www-form-urlencoded.
// The token URL must be https (a plain one is refused with an error event),
// its certificate is verified by HTTPClientOptions.TLSOptions, and neither
// the client secret nor a token is ever put in an error text.
//
// Threads: Start and Refresh run on the caller's thread, the redirect on the
// listener's connection thread, refreshes on the "OAuth2 Timer" thread; the
// events fire on those threads.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jxoHTTP_Client.h"
#include "jxoHTTP_OAuth_Client.h"

class TjxoTimer;

enum TjxoOAuth2GrantTypes { auth2Code, auth2ClientCredentials };

class TjxoHTTPOAuth2_Options : public jxo::plat::Persistent {
 public:
  // Copies everything but State.
  void Assign(const jxo::plat::Persistent& Source) override;
  // The state the authorization URL carries: a new random GUID on first read.
  std::string GetState();
  void SetState(const std::string& aValue);

  std::string ClientId;
  std::string ClientSecret;
  TjxoOAuth2GrantTypes GrantType = auth2Code;
  // HTTP Basic credentials sent with the token requests, when set.
  std::string Username;
  std::string Password;

 private:
  std::mutex FLock;
  std::string FState;
};

class TjxoHTTPClient_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoIdHTTPTLS_Options TLSOptions;
  TjxoHttpLogFile LogOptions;  // the log is on while FileName is set
};

using TjxoOnAuth2BeforeAuthorizeCode = std::function<void(void* Sender, std::string& URL, bool& Handled)>;
using TjxoOnAuth2AfterAuthorizeCode =
    std::function<void(void* Sender, const std::string& Code, const std::string& State, const std::string& Scope,
                       const std::string& RawParams, bool& Handled)>;
using TjxoOnAuth2ErrorAuthorizeCode =
    std::function<void(void* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& State, const std::string& RawParams)>;
using TjxoOnAuth2BeforeAccessToken =
    std::function<void(void* Sender, std::string& URL, std::string& Parameters, bool& Handled)>;
using TjxoOnAuth2AfterAccessToken = std::function<void(
    void* Sender, const std::string& Access_Token, const std::string& Token_Type, const std::string& Expires_In,
    const std::string& Refresh_Token, const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TjxoOnAuth2ErrorAccessToken =
    std::function<void(void* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& RawParams)>;
using TjxoOnAuth2BeforeRefreshToken = TjxoOnAuth2BeforeAccessToken;
using TjxoOnAuth2AfterRefreshToken = TjxoOnAuth2AfterAccessToken;
using TjxoOnAuth2ErrorRefreshToken = TjxoOnAuth2ErrorAccessToken;
using TjxoOnAuth2HTTPResponse = std::function<void(void* Sender, int& Code, std::string& Text)>;

class TjxoHTTPComponentClient_OAuth2 : public TjxoHTTPComponentClient_OAuth {
 public:
  static constexpr const char* kSuccessText = "The operation was successful, you can close your browser now.";

  explicit TjxoHTTPComponentClient_OAuth2(jxo::plat::Component* aOwner = nullptr);
  ~TjxoHTTPComponentClient_OAuth2() override;

  TjxoHTTPOAuth2_Options& OAuth2Options() { return FOAuth2Options; }
  void SetOAuth2Options(const TjxoHTTPOAuth2_Options& aValue) { FOAuth2Options.Assign(aValue); }
  TjxoHTTPClient_Options& HTTPClientOptions() { return FHTTPClientOptions; }
  void SetHTTPClientOptions(const TjxoHTTPClient_Options& aValue) { FHTTPClientOptions.Assign(aValue); }

  // Begins a flow by GrantType. Raises the configuration errors and
  // "WebBrowser cannot be opened.".
  void Start() override;
  // Stops the listener and the refresh timer.
  void Stop() override;
  // The refresh request with that refresh token.
  void Refresh(const std::string& aRefreshToken);
  // The token request with a code; True for a 2xx reply with an access
  // token. aText: the success or error text; aResponse: the reply body.
  virtual bool RequestAccessToken(const std::string& aCode, std::string& aText, std::string& aResponse);
  virtual std::string GetAuthorizationURL();

  // Milliseconds until the timer refreshes the current token; -1 when off.
  int RefreshTimerInterval();

  TjxoOnAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
  TjxoOnAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
  TjxoOnAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
  TjxoOnAuth2BeforeAccessToken OnBeforeAccessToken;
  TjxoOnAuth2AfterAccessToken OnAfterAccessToken;
  TjxoOnAuth2ErrorAccessToken OnErrorAccessToken;
  TjxoOnAuth2BeforeRefreshToken OnBeforeRefreshToken;
  TjxoOnAuth2AfterRefreshToken OnAfterRefreshToken;
  TjxoOnAuth2ErrorRefreshToken OnErrorRefreshToken;
  TjxoOnAuth2HTTPResponse OnHTTPResponse;

 protected:
  void DoLocalServerRequest(TjxoHTTPOAuthLocalRequest& aRequest) override;
  virtual void DoRefreshTimer();
  virtual void DoRefreshTimerException(const std::exception& E);
  virtual void DoAuthorize();
  virtual void DoStart();
  virtual void DoBeforeAuthorizeCode(std::string& aURL, bool& aHandled);
  virtual void DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState, const std::string& aScope,
                                    const std::string& aRawParams, bool& aHandled);
  virtual void DoErrorAuthorizeCode(const std::string& aError, const std::string& aDescription,
                                    const std::string& aURI, const std::string& aState, const std::string& aRawParams);
  virtual void DoBeforeAccessToken(std::string& aURL, std::string& aParameters, bool& aHandled);
  virtual void DoAfterAccessToken(const std::string& aAccessToken, const std::string& aTokenType,
                                  const std::string& aExpiresIn, const std::string& aRefreshToken,
                                  const std::string& aScope, const std::string& aRawParams, bool& aHandled);
  virtual void DoErrorAccessToken(const std::string& aError, const std::string& aDescription, const std::string& aURI,
                                  const std::string& aRawParams);
  virtual void DoBeforeRefreshToken(std::string& aURL, std::string& aParameters, bool& aHandled);
  virtual void DoAfterRefreshToken(const std::string& aAccessToken, const std::string& aTokenType,
                                   const std::string& aExpiresIn, const std::string& aRefreshToken,
                                   const std::string& aScope, const std::string& aRawParams, bool& aHandled);
  virtual void DoErrorRefreshToken(const std::string& aError, const std::string& aDescription,
                                   const std::string& aURI, const std::string& aRawParams);
  virtual void DoHTTPResponse(int& aCode, std::string& aText);
  // The HTTP client of one token request (TLS, log, Basic credentials).
  virtual std::unique_ptr<TjxoIdHTTP> NewHTTPClient();

 private:
  enum class Grant { Code, ClientCredentials, Refresh };
  // Posts a token or refresh request; fills the status and text; True on a
  // usable token (then the token reply was handled).
  bool TokenRequest(Grant aGrant, const std::string& aCodeOrToken, int& aStatus, std::string& aText,
                    std::string& aResponse);
  void ErrorEvent(bool aRefresh, const std::string& aError, const std::string& aDescription,
                  const std::string& aURI, const std::string& aRawParams);
  // Schedules the refresh before a token of that many seconds expires.
  void SetRefreshTimer(int64_t aExpiresIn);

  TjxoHTTPOAuth2_Options FOAuth2Options;
  TjxoHTTPClient_Options FHTTPClientOptions;
  std::mutex FLock;  // the fields below
  std::string FRefreshToken;
  int FExpiresIn = 0;
  std::string FCodeVerifier;  // PKCE, one per authorization
  std::mutex FTimerLock;
  std::unique_ptr<TjxoTimer> FTimer;
  int FTimerInterval = -1;
};
