#pragma once
// Roots of the HTTP area's components, the common face of the token sources
// (the OAuth2 and JWT clients) and the text routines that the OAuth
// components and the HTTP server share.
//
// Token sources report on whatever thread makes the token (the caller of
// Start, a listener or a timer thread); the handlers are bound and read under
// the component's own lock, so a requester may bind them while a refresh fires.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jxoBase_Components.h"
#include "jxoPlatform_StringList.h"

class TjxoHTTPComponent_Base : public TjxoComponent_Base {
 public:
  using TjxoComponent_Base::TjxoComponent_Base;
};

class TjxoHTTPComponentServer_Base : public TjxoHTTPComponent_Base {
 public:
  using TjxoHTTPComponent_Base::TjxoHTTPComponent_Base;
};

class TjxoHTTPComponentServerAuthToken_Base : public TjxoHTTPComponentServer_Base {
 public:
  using TjxoHTTPComponentServer_Base::TjxoHTTPComponentServer_Base;
};

class TjxoHTTPComponentClient_Base : public TjxoHTTPComponent_Base {
 public:
  using TjxoHTTPComponent_Base::TjxoHTTPComponent_Base;
};

using TjxoOnAuthToken = std::function<void(jxo::plat::Component* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
using TjxoOnAuthTokenError = std::function<void(jxo::plat::Component* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

class TjxoHTTPComponentClientAuthToken_Base : public TjxoHTTPComponentClient_Base {
 public:
  using TjxoHTTPComponentClient_Base::TjxoHTTPComponentClient_Base;

  void SetOnAuthToken(TjxoOnAuthToken aValue);
  void SetOnAuthTokenError(TjxoOnAuthTokenError aValue);
  // Fire the events when assigned.
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token, const std::string& Data);
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription, const std::string& Data);

  // Asks for a token; it arrives through the events, now or later.
  virtual void Start() = 0;
  virtual void Stop() {}
  // Seconds after which a token it gave is renewed before use; 0: at once.
  // Only the JWT client's tokens are renewed this way (its RefreshTokenAfter).
  virtual int RefreshTokenAfter() const { return 0; }

 private:
  std::mutex FEventLock;
  TjxoOnAuthToken FOnAuthToken;
  TjxoOnAuthTokenError FOnAuthTokenError;
};

// Points a token source's events at an owner that may go before the source:
// once the binding is gone (or Detach ran), later reports reach nobody.
// Detach waits for a report that is being delivered.
class TjxoAuthTokenBinding {
 public:
  TjxoAuthTokenBinding(TjxoOnAuthToken aOnToken, TjxoOnAuthTokenError aOnError);
  ~TjxoAuthTokenBinding() { Detach(); }
  TjxoAuthTokenBinding(const TjxoAuthTokenBinding&) = delete;
  TjxoAuthTokenBinding& operator=(const TjxoAuthTokenBinding&) = delete;
  void Bind(TjxoHTTPComponentClientAuthToken_Base& aSource);
  void Detach();

 private:
  struct Target {
    std::recursive_mutex Lock;  // the owner may act on the source from inside a report
    TjxoOnAuthToken OnToken;
    TjxoOnAuthTokenError OnError;
  };
  std::shared_ptr<Target> FTarget;
};

// The query of a request's header lines: after the first "?" of the request
// line (HTTP/1) or of ":path" (an HTTP/2 list), up to the first blank.
std::string jxoGetQueryText(const jxo::plat::StringList& aHeaders);
// A value for a URL query: every byte but letters, digits and "-._~" as %XX.
std::string jxoEncodeQueryValue(std::string_view aText);
// The "boundary" parameter of a Content-Type value (quotes removed).
std::string jxoGetBoundary(std::string_view aContentType);

// application/x-www-form-urlencoded, the way OAuth2 queries and form bodies
// carry their values: "+" is a blank and %XX a byte. A "%" not followed by two
// hexadecimal digits stays as it is.
std::string jxoDecodeFormValue(std::string_view aText);
// The name=value items of a query or form body, decoded, in their order; an
// item without "=" has an empty value, empty items are skipped.
using TjxoFormItems = std::vector<std::pair<std::string, std::string>>;
TjxoFormItems jxoParseFormItems(std::string_view aText);
// The value of the first item of that name (letter case ignored); empty when none.
std::string jxoFormValue(const TjxoFormItems& aItems, std::string_view aName);
// "name=value", both encoded (jxoEncodeQueryValue).
std::string jxoFormItem(std::string_view aName, std::string_view aValue);
