#pragma once
// The OAuth services of the server side: the registry of client apps and of
// external providers (TjxoHTTPComponentServer_OAuth) and the base of the
// services that the WebSocket server asks (TjxoHTTPComponentServer_OAuth2_Base).
//
// Every list is locked; lookups, walks, adds and removes hold its lock. Ids,
// client ids and secrets are random (RAND_bytes) and secrets are compared in
// constant time.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jxoHTTP_Classes.h"
#include "jxoPlatform_StringList.h"

class TjxoWSConnection;
class TjxoHTTPComponentClient_OAuth2;

// Equal texts, compared in constant time for texts of one length.
bool jxoSecretEquals(std::string_view a, std::string_view b);
// Two new GUIDs joined and lower-cased (64 hexadecimal digits).
std::string jxoNewTokenId();

class TjxoHTTPOAuthApp {
 public:
  std::string AppName;
  std::string ClientId;
  std::string ClientSecret;
  int ExpiresIn = 3600;  // seconds an access token lives
  std::string RedirectURI;
  bool RefreshToken = true;  // refresh tokens are issued
};

class TjxoHTTPOAuthProviderClient {
 public:
  TjxoHTTPOAuthProviderClient(std::string aId, std::unique_ptr<TjxoHTTPComponentClient_OAuth2> aClient);
  ~TjxoHTTPOAuthProviderClient();
  const std::string ID;
  // Given to the browser that started the login (a cookie) and asked back at
  // the callback: a callback that another browser brings is refused.
  const std::string Nonce = jxoNewTokenId();
  TjxoHTTPComponentClient_OAuth2& Client() { return *FClient; }

 private:
  std::unique_ptr<TjxoHTTPComponentClient_OAuth2> FClient;
};

class TjxoHTTPOAuthProvider {
 public:
  ~TjxoHTTPOAuthProvider();
  std::string ProviderName;
  std::string AuthorizeURL, TokenURL, ClientId, ClientSecret, Scope;
  std::string URL;          // the local login path
  std::string CallbackURL;  // where the provider sends the browser back
  // The path of CallbackURL (without scheme, host and query).
  std::string CallbackPath() const;

  // The OAuth2 client of a login under way, by key (the login's id). Logins
  // that never come back are dropped after LoginLifeTime ms; at most
  // MaxLogins are under way.
  std::shared_ptr<TjxoHTTPOAuthProviderClient> GetClient(const std::string& aName, bool aCreateIfNotExists);
  void DeleteProviderClient(const std::string& aName);
  // Removes and returns the login under way by that key (null when there is
  // none), so that only one callback can ever take it.
  std::shared_ptr<TjxoHTTPOAuthProviderClient> TakeClient(const std::string& aName);
  int LoginLifeTime = 600000;
  size_t MaxLogins = 10000;

 private:
  struct Login {
    std::shared_ptr<TjxoHTTPOAuthProviderClient> Item;
    int64_t Created;
  };
  std::mutex FLock;
  std::vector<Login> FClients;
};

using TjxoHTTPOAuth2BeforeRequestEvent =
    std::function<void(void* Sender, TjxoWSConnection* aConnection, const jxo::plat::StringList* aHeaders,
                       bool& Cancel)>;

class TjxoHTTPComponentServer_OAuth : public TjxoHTTPComponentServerAuthToken_Base {
 public:
  using TjxoHTTPComponentServerAuthToken_Base::TjxoHTTPComponentServerAuthToken_Base;

  // False when an app of that name exists; else new random ClientId and
  // ClientSecret. An app needs its redirect URI: authorization requests of
  // an app without one are refused.
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  void UnRegisterApp(const std::string& aName);
  std::shared_ptr<TjxoHTTPOAuthApp> GetApp(const std::string& aName);
  std::shared_ptr<TjxoHTTPOAuthApp> GetAppByClientId(const std::string& aClientId);

  bool RegisterProvider(const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
                        const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
                        const std::string& aURL, const std::string& aCallbackURL);
  void UnRegisterProvider(const std::string& aName);
  void ClearProviders();
  size_t ProviderCount();
  std::shared_ptr<TjxoHTTPOAuthProvider> GetProvider(const std::string& aName);
  // The provider whose login path (GET) or callback path (GET) the request asks for.
  std::shared_ptr<TjxoHTTPOAuthProvider> GetProviderByLoginRequest(const jxo::plat::StringList& aHeaders);
  std::shared_ptr<TjxoHTTPOAuthProvider> GetProviderByCallbackRequest(const jxo::plat::StringList& aHeaders);

  // Before each token check and endpoint request. Cancel set grants the
  // request without any token, and leaves an endpoint request unanswered.
  TjxoHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

 protected:
  bool DoBeforeRequest(TjxoWSConnection* aConnection, const jxo::plat::StringList* aHeaders);

 private:
  std::mutex FAppsLock;
  std::vector<std::shared_ptr<TjxoHTTPOAuthApp>> FApps;
  std::mutex FProvidersLock;
  std::vector<std::shared_ptr<TjxoHTTPOAuthProvider>> FProviders;
};

class TjxoHTTPComponentServer_OAuth2_Base : public TjxoHTTPComponentServer_OAuth {
 public:
  using TjxoHTTPComponentServer_OAuth::TjxoHTTPComponentServer_OAuth;

  // A plain HTTP request (its head lines and its body); True when this
  // service answered it (or it asked for favicon.ico, which is left alone).
  virtual bool DoProcessHTTP(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders,
                             const std::string& aBody);
  virtual bool IsOAuth2TokenValid(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(TjxoWSConnection* aConnection, const std::string& aToken) = 0;
  // Whether the head asks for one of this service's endpoints (so that a
  // server reads its body for DoProcessHTTP).
  virtual bool IsServiceRequest(const jxo::plat::StringList& aHeaders) {
    (void)aHeaders;
    return false;
  }
};

// Replies of the services: into the thread's capture when there is one, else
// straight onto the connection as HTTP/1 (the reply closes the exchange).
void jxoOAuthWriteReply(TjxoWSConnection* aConnection, int aCode, const std::string& aContentType,
                        const std::string& aBody, const std::vector<std::string>& aHeaders = {});
void jxoOAuthWriteRedirect(TjxoWSConnection* aConnection, const std::string& aURL,
                           const std::vector<std::string>& aHeaders = {});
// The method, path and query (not decoded) of the first header line, the
// HTTP/1 request line; False when it is none.
bool jxoOAuthRequestLine(const jxo::plat::StringList& aHeaders, std::string& aMethod, std::string& aPath,
                         std::string& aQuery);
// HTML with & < > " ' escaped.
std::string jxoEscapeHTML(std::string_view aText);

// Hands a plain HTTP request that reached a WebSocket server (from its
// OnUnknownProtocol event) to a service: the body is read by its
// Content-Length (at most aMaxBody bytes, within aTimeOutMs). True when the
// service answered it.
bool jxoOAuthServeRequest(TjxoHTTPComponentServer_OAuth2_Base& aService, TjxoWSConnection* aConnection,
                          size_t aMaxBody = 65536, int aTimeOutMs = 10000);
